// The script runner: it plays the plug-and-play manager and the sensor service for a driver. From its own
// simulated thread it has the class extension call the client's callbacks in the order, and at the times, a run
// script gives, and records each step's status. It knows where each device slot sits (the resources and the
// firmware the plug-and-play manager hands over) and how to unload the driver.
//
// One runner drives one class extension; the runner must not outlive it. Its state is guarded by the platform
// lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "sim/clx/class_extension.h"
#include "sim/clx/script.h"
#include "sim/kernel/scheduler.h"
#include "sim/time.h"

namespace sim {

class Platform;

struct StepResult {
  Call call = Call::add_device;
  std::size_t device = 0;
  Ticks time = 0;  // when the call began
  Ticks end = 0;   // when it returned
  NTSTATUS status = STATUS_SUCCESS;
  std::optional<NTSTATUS> expected;
  // The status was the expected one (or a success when none was given), the step ran on time and the records it
  // checked were right.
  bool ok = false;
  std::string note;  // why the step is not ok, when the status alone does not say
};

struct ScriptRun {
  std::string error;  // the script was refused and nothing ran
  RunResult run;      // how the runner's thread ended; a hang names every thread and what it waits for
  std::vector<StepResult> steps;

  bool ok() const;  // no error, the run completed and every step is ok
};

class ScriptRunner {
 public:
  ScriptRunner(Platform& platform, ClassExtension& class_extension);
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Where each device slot sits; without a provider every slot has an empty site. The provider may be called
  // with the platform lock held and must not take it.
  using SiteProvider = std::function<std::optional<DeviceSite>(std::size_t slot)>;
  void set_sites(SiteProvider provider);
  // What the unload step runs, on the runner's thread: disposing of the driver object, DriverUnload and closing
  // the image (DriverLoader::unload_here).
  void set_unloader(std::function<NTSTATUS()> unloader);

  // Asked before each step, and in real time every tenth of a second of a step's wait: when it answers true, the
  // script ends there and its remaining steps are not run. For a program that stops on a signal; none by default.
  // Called on the runner's thread; it must not take the platform lock.
  void set_stop_request(std::function<bool()> stop) { stop_ = std::move(stop); }

  // From the controller: checks the script, then runs it on the runner's own simulated thread.
  ScriptRun run_script(const Script& script);
  // What is wrong with a script, or empty.
  std::string check_script(const Script& script) const;

  std::vector<StepResult> step_results() const;  // every step of every run, in order

 private:
  // On the runner's thread, without the platform lock.
  void execute_script(const Script& script, std::vector<StepResult>& results);
  StepResult execute(const Step& step);
  CallOutcome call(const Step& step);
  CallOutcome unload();

  std::optional<DeviceSite> site_of(std::size_t slot) const;

  Platform& platform_;
  ClassExtension& class_extension_;
  SiteProvider sites_;
  std::function<NTSTATUS()> unloader_;
  std::function<bool()> stop_;
  std::vector<StepResult> history_;
};

}  // namespace sim
