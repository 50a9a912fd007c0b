#include "sim/faults.h"

namespace sim {

namespace {
constexpr std::array<std::string_view, kServiceCount> kServiceNames = {
    "pool_allocate",    "request_create",    "io_target_create",   "io_target_open",
    "wait_lock_create", "thread_create",     "object_reference",   "bus_transfer",
    "acpi_evaluate",    "sample_ready",      "driver_create",      "device_create",
    "client_register",  "device_pre_create", "device_post_create", "delay",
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
    case Service::client_register:
    case Service::device_pre_create:
    case Service::device_post_create:
      return STATUS_UNSUCCESSFUL;
    default:
      return STATUS_INSUFFICIENT_RESOURCES;
  }
}

void FaultPlan::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(rule);
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::optional<NTSTATUS> FaultPlan::next_call(Service service) {
  std::lock_guard lock(mutex_);
  std::uint64_t call = ++calls_[static_cast<std::size_t>(service)];
  for (const auto& rule : rules_) {
    if (rule.service != service || call < rule.first_call) continue;
    if (rule.count != 0 && call >= rule.first_call + rule.count) continue;
    ++injected_;
    return rule.status != 0 ? rule.status : default_failure(service);
  }
  return std::nullopt;
}

std::uint64_t FaultPlan::calls(Service service) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(service)];
}

std::uint64_t FaultPlan::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

}  // namespace sim
