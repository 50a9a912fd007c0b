/*
 * Decides for each call of a fallible service whether it is made to fail, and with which status.
 * next_call() counts the call, tries the rules, then the random draw, and records the outcome if
 * asked to. One mutex guards the rules, settings and records, while the call counters are atomic
 * so that count_if_quiet() can count without it. Every method that changes the rules, the random
 * faults or the recording ends in update_quiet(), which keeps that shortcut shut while a call
 * could fail or must be recorded.
 */
#include "sim/faults.h"

#include <algorithm>

namespace sim {

namespace {
// Indexed by the value of Service, so the order must match the enumeration. A name missing at the
// end would still compile and leave an empty entry.
constexpr std::array<std::string_view, kServiceCount> kServiceNames = {
    "pool_allocate",
    "request_create",
    "io_target_create",
    "io_target_open",
    "wait_lock_create",
    "thread_create",
    "object_reference",
    "bus_transfer",
    "acpi_evaluate",
    "sample_ready",
    "driver_create",
    "device_create",
    "client_register",
    "device_pre_create",
    "device_post_create",
    "delay",
    "wait",
    "float_save",
};
}  // namespace

std::string_view service_name(Service service) {
  return kServiceNames[static_cast<std::size_t>(service)];
}

std::optional<Service> service_from_name(std::string_view name) {
  for (std::size_t index = 0; index < kServiceCount; ++index) {
    if (kServiceNames[index] == name) return static_cast<Service>(index);
  }
  return std::nullopt;
}

NTSTATUS default_failure(Service service) {
  switch (service) {
    case Service::bus_transfer:
      return STATUS_IO_TIMEOUT;
    case Service::io_target_open:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case Service::acpi_evaluate:
    case Service::sample_ready:
    case Service::wait:
    case Service::client_register:
    case Service::device_pre_create:
    case Service::device_post_create:
      return STATUS_UNSUCCESSFUL;
    default:
      return STATUS_INSUFFICIENT_RESOURCES;
  }
}

// Random settings that are not armed, or arming without settings, still count as quiet. The
// release store pairs with the acquire load in count_if_quiet().
void FaultPlan::update_quiet() {
  quiet_.store(rules_.empty() && !(random_ && random_armed_) && !recording_.load(std::memory_order_relaxed),
               std::memory_order_release);
}

void FaultPlan::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(rule);
  update_quiet();
}

// Reseeds every stream, so setting the same seed again repeats the same draws. The call counters
// run on.
void FaultPlan::set_random(RandomFaults random) {
  std::lock_guard lock(mutex_);
  for (std::size_t index = 0; index < kServiceCount; ++index) {
    // Distinct, fixed streams per service: seed and service mixed through a seed sequence.
    std::seed_seq seq{static_cast<std::uint32_t>(random.seed), static_cast<std::uint32_t>(random.seed >> 32),
                      static_cast<std::uint32_t>(index)};
    streams_[index].seed(seq);
  }
  random_ = std::move(random);
  update_quiet();
}

void FaultPlan::arm_random(bool armed) {
  std::lock_guard lock(mutex_);
  random_armed_ = armed;
  update_quiet();
}

// Counters, records and arming stay. After five calls of a service, a new rule for its call 1
// alone never fires, because the next call is number 6.
void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  random_.reset();
  update_quiet();
}

void FaultPlan::record_calls(bool on) {
  std::lock_guard lock(mutex_);
  recording_.store(on, std::memory_order_relaxed);
  update_quiet();
}

std::optional<NTSTATUS> FaultPlan::next_call(Service service, Ticks now, const CallSite* site, std::string_view phase) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<std::size_t>(service);
  const std::uint64_t call = calls_[index].fetch_add(1, std::memory_order_relaxed) + 1;
  std::optional<NTSTATUS> failure;
  for (const auto& rule : rules_) {
    if (rule.service != service || call < rule.first_call) continue;
    // With first_call 3 and count 2, calls 3 and 4 fail and call 5 is past the rule. The first
    // rule that matches decides, in the order they were added.
    if (rule.count != 0 && call >= rule.first_call + rule.count) continue;
    failure = rule.status != 0 ? rule.status : default_failure(service);
    break;
  }
  // A call that a rule has failed takes no draw from the stream. The end time is exclusive: a call
  // at exactly that tick is no candidate.
  if (!failure && random_ && random_armed_ && (!random_->until || now < *random_->until)) {
    const auto& only = random_->services;
    // A failed wait moves the worker's next reading off its grid, which random runs judge: waits fail at random
    // only when listed.
    const bool candidate =
        only.empty() ? service != Service::wait : std::find(only.begin(), only.end(), service) != only.end();
    if (candidate) {
      // One draw per candidate call, whatever the rate, so a rate change does not reorder the stream.
      const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(streams_[index]);
      if (draw < random_->rate) failure = default_failure(service);
    }
  }
  if (failure) {
    ++injected_;
    ++injected_by_service_[index];
  }
  if (recording_) {
    // Recorded after the decision so that the entry holds the injected status. The phase is copied
    // because the view may not outlive the call.
    records_.push_back(
        ServiceCall{service, call, site != nullptr ? *site : CallSite{}, std::string(phase), now, failure});
  }
  return failure;
}

std::uint64_t FaultPlan::calls(Service service) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(service)].load(std::memory_order_relaxed);
}

std::uint64_t FaultPlan::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

std::uint64_t FaultPlan::injected(Service service) const {
  std::lock_guard lock(mutex_);
  return injected_by_service_[static_cast<std::size_t>(service)];
}

std::vector<ServiceCall> FaultPlan::call_records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace sim
