// Failures injected into the platform services the driver calls, by service and call count.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"

namespace sim {

// Every platform service that can fail.
enum class Service {
  pool_allocate,
  request_create,
  io_target_create,
  io_target_open,
  wait_lock_create,
  thread_create,
  object_reference,
  bus_transfer,
  acpi_evaluate,
  sample_ready,
  driver_create,
  device_create,
  client_register,
  device_pre_create,
  device_post_create,
  delay,
  count_,
};

constexpr std::size_t kServiceCount = static_cast<std::size_t>(Service::count_);
std::string_view service_name(Service service);
std::optional<Service> service_from_name(std::string_view name);

// What the service returns when it fails by default (its most natural failure).
NTSTATUS default_failure(Service service);

struct FaultRule {
  Service service;
  std::uint64_t first_call = 1;  // 1-based number of the call of this service that fails first
  std::uint64_t count = 1;       // how many calls fail from there on; 0: every call from there on
  NTSTATUS status = 0;           // 0: the service's default failure
};

class FaultPlan {
 public:
  void add(FaultRule rule);
  void fail_call(Service service, std::uint64_t call, NTSTATUS status = 0) { add({service, call, 1, status}); }
  void fail_always(Service service, NTSTATUS status = 0) { add({service, 1, 0, status}); }
  void clear();

  // Counts one call of the service and says whether it fails, with which status.
  std::optional<NTSTATUS> next_call(Service service);
  std::uint64_t calls(Service service) const;
  std::uint64_t injected() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::array<std::uint64_t, kServiceCount> calls_{};
  std::uint64_t injected_ = 0;
};

}  // namespace sim
