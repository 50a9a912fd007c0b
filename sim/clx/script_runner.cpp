/*
 * Plays a script against the class extension on a scheduler thread and collects a result for each
 * step played. run_script checks the whole script first, so one with an error makes no calls at
 * all; then execute_script waits until each step is due, makes the call through execute and
 * appends its result. A failed step does not end the script, it only marks its result. The results
 * pass between the threads under the scheduler's lock.
 */
#include "sim/clx/script_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "sim/platform.h"

namespace sim {

bool ScriptRun::ok() const {
  if (!error.empty() || run.outcome != RunOutcome::completed) return false;
  // Judges only the steps that have a result; one that a stop request kept from running left none.
  for (const auto& step : steps) {
    if (!step.ok) return false;
  }
  return true;
}

ScriptRunner::ScriptRunner(Platform& platform, ClassExtension& class_extension)
    : platform_(platform), class_extension_(class_extension) {}

void ScriptRunner::set_sites(SiteProvider provider) {
  auto lock = platform_.scheduler().lock();
  sites_ = std::move(provider);
}

void ScriptRunner::set_unloader(std::function<NTSTATUS()> unloader) {
  auto lock = platform_.scheduler().lock();
  unloader_ = std::move(unloader);
}

std::vector<StepResult> ScriptRunner::step_results() const {
  auto lock = platform_.scheduler().lock();
  return history_;
}

std::optional<DeviceSite> ScriptRunner::site_of(std::size_t slot) const {
  // With no provider, any slot is accepted and gets a default site. With one, nullopt means the
  // board has no such device, and check_script refuses the script.
  if (!sites_) return DeviceSite{};
  return sites_(slot);
}

std::string ScriptRunner::check_script(const Script& script) const {
  std::optional<Ticks> last_at;
  for (std::size_t index = 0; index < script.size(); ++index) {
    const Step& step = script[index];
    // Has to come before call_name below, which indexes its table with the call unchecked.
    if (static_cast<std::size_t>(step.call) >= kCallCount) return fmt::format("step {}: no such call", index);
    const std::string name = fmt::format("step {} ({})", index, call_name(step.call));
    if (step.timing == Step::Timing::after && step.time < 0) {
      return fmt::format("{}: a negative delay of {} ticks", name, step.time);
    }
    if (step.timing == Step::Timing::at) {
      // Compares absolute times only with each other, as the time a relative step will run is not
      // known yet. Equal times pass: 100 then 100 is accepted, 100 then 99 is refused.
      if (last_at && step.time < *last_at) {
        return fmt::format("{}: due at {}, before an earlier step due at {}; steps run in order", name, step.time,
                           *last_at);
      }
      last_at = step.time;
    }
    if (step.call == Call::power_enable && step.argument > 1) {
      return fmt::format("{}: power_enable takes 0 or 1, not {}", name, step.argument);
    }
    if (!site_of(step.device)) return fmt::format("{}: the board has no device {}", name, step.device);
  }
  return {};
}

ScriptRun ScriptRunner::run_script(const Script& script) {
  ScriptRun result;
  result.error = check_script(script);
  if (!result.error.empty()) return result;
  // Shared with the thread, which may outlive this call when the run hangs. The thread is named for the class
  // extension, whose thread the client's callbacks run on.
  auto steps = std::make_shared<std::vector<StepResult>>();
  // The script is captured by value, so the thread does not depend on the caller's copy. The
  // runner is captured by pointer and has to outlive the thread.
  result.run = platform_.scheduler().run("class extension", [this, script, steps] { execute_script(script, *steps); });
  auto lock = platform_.scheduler().lock();
  // Copied under the lock because a thread that hung may still append. The copy then holds the
  // steps finished so far.
  result.steps = *steps;
  history_.insert(history_.end(), steps->begin(), steps->end());
  return result;
}

void ScriptRunner::execute_script(const Script& script, std::vector<StepResult>& results) {
  for (std::size_t index = 0; index < script.size(); ++index) {
    const Step& step = script[index];
    if (stop_ && stop_()) return;
    Ticks due = 0;
    Ticks late = 0;  // how long past its time a step due at an absolute time came up
    {
      // The block gives this lock up before execute, which takes the scheduler's lock itself.
      auto lock = platform_.enter();
      const Ticks now = platform_.now();
      // A relative step counts from now, after the previous one returned, and check_script refuses
      // negative delays, so only an absolute step can be late: due at 500 with now at 620, it is
      // 120 ticks late.
      due = step.timing == Step::Timing::at ? step.time : now + step.time;
      const auto what = [&] { return fmt::format("step {} ({}) of the run script", index, call_name(step.call)); };
      if (due > now && stop_ && platform_.scheduler().mode() == TimeMode::real_time) {
        // In slices, so a stop request ends the wait within a tenth of a second.
        constexpr Ticks kSlice = kTicksPerSecond / 10;
        // Reads the time anew for each slice, so a sleep that overruns shortens the rest instead
        // of adding up. A wait of 0.25 s is cut into 0.1, 0.1 and 0.05 s.
        for (Ticks at = platform_.now(); at < due; at = platform_.now()) {
          if (stop_()) return;
          platform_.scheduler().sleep(lock, std::min(kSlice, due - at), sim::WaitReason::lazy(what));
        }
      } else if (due > now) {
        platform_.scheduler().sleep(lock, due - now, sim::WaitReason::lazy(what));
      } else {
        late = now - due;
      }
    }
    StepResult result = execute(step);
    if (late > 0) {
      // Run all the same, so nothing of the script is lost, but not ok.
      result.ok = false;
      result.note =
          fmt::format("due at {}, ran {} ticks late{}{}", due, late, result.note.empty() ? "" : "; ", result.note);
    }
    auto lock = platform_.scheduler().lock();
    results.push_back(std::move(result));
  }
}

CallOutcome ScriptRunner::unload() {
  std::function<NTSTATUS()> unloader;
  {
    auto lock = platform_.scheduler().lock();
    // Copied so that the unloader runs with the lock released; a set_unloader made meanwhile
    // affects only later unloads.
    unloader = unloader_;
  }
  CallOutcome outcome;
  if (!unloader) {
    // A failure status, so the step is not ok unless the script expects exactly this one.
    outcome.status = STATUS_NOT_IMPLEMENTED;
    outcome.note = "there is no loader to unload the driver";
    return outcome;
  }
  outcome.status = unloader();
  // The class extension hears of the unload only once it has succeeded.
  if (NT_SUCCESS(outcome.status)) class_extension_.image_unloaded();
  return outcome;
}

CallOutcome ScriptRunner::call(const Step& step) {
  const std::size_t slot = step.device;
  switch (step.call) {
    case Call::add_device:
      return class_extension_.add_device(slot, site_of(slot));
    case Call::initialize_device:
      return class_extension_.initialize_device(slot, site_of(slot));
    case Call::initialize_hardware:
      return class_extension_.initialize_hardware(slot);
    case Call::query_device_information:
      return class_extension_.query_device_information(slot);
    case Call::get_sensor_timing:
      return class_extension_.get_sensor_timing(slot);
    case Call::power_enable:
      return class_extension_.power_enable(slot, step.argument != 0 ? TRUE : FALSE);
    case Call::start_acquisition:
      return class_extension_.start_acquisition(slot, step.argument);
    case Call::stop_acquisition:
      return class_extension_.stop_acquisition(slot);
    case Call::interrupt_enable:
      return class_extension_.interrupt_enable(slot, step.argument);
    case Call::uninitialize_device:
      return class_extension_.uninitialize_device(slot);
    case Call::remove_device:
      return class_extension_.remove_device(slot);
    case Call::unload:
      return unload();
  }
  // Reached only by a value outside Call, which check_script has already refused.
  return CallOutcome{};
}

StepResult ScriptRunner::execute(const Step& step) {
  StepResult result;
  result.call = step.call;
  result.device = step.device;
  result.expected = step.expected;
  result.time = platform_.now();
  {
    auto lock = platform_.scheduler().lock();
    // The lock covers just the phase change and is released before call, as unload takes it again.
    platform_.set_phase(std::string(call_name(step.call)));
  }
  CallOutcome outcome = call(step);

  result.status = outcome.status;
  result.end = platform_.now();
  // An expected status must match exactly: an expected failure passes, and a success other than
  // the expected one does not.
  const bool status_ok = step.expected ? outcome.status == *step.expected : NT_SUCCESS(outcome.status);
  result.ok = status_ok && outcome.checks_passed;
  std::string note = std::move(outcome.note);
  // A note from the call itself is kept, and one is written here only when it is empty. When both
  // the status and the checks are bad, the status is the one described.
  if (!status_ok && note.empty()) {
    note = step.expected ? fmt::format("status {:#010x}, expected {:#010x}", static_cast<ULONG>(outcome.status),
                                       static_cast<ULONG>(*step.expected))
                         : fmt::format("status {:#010x}", static_cast<ULONG>(outcome.status));
  } else if (!outcome.checks_passed && note.empty()) {
    note = "the record it returned is wrong (see the findings)";
  }
  result.note = std::move(note);
  return result;
}

}  // namespace sim
