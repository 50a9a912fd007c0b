// Failures injected into the platform services the driver calls, by service and call count.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"
#include "sim/time.h"
#include "sim/verifier/verifier.h"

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
  wait,        // KeWaitForMultipleObjects: fails before waiting
  float_save,  // KeSaveFloatingPointState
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

// Failures by chance: each call of an included service fails with the rate, decided by a random stream of its
// own per service, so that the calls of one service do not shift the choices for another. Only calls made while
// the plan is armed and before `until` are candidates.
struct RandomFaults {
  double rate = 0.06;
  std::uint64_t seed = 0;
  std::optional<Ticks> until;
  std::vector<Service> services;  // empty: every service but the wait
};

// One call of a fallible service, as the plan saw it.
struct ServiceCall {
  Service service = Service::pool_allocate;
  std::uint64_t call = 0;  // 1-based number among the calls of this service
  CallSite site;           // the driver's call site, when the service knows it
  std::string phase;       // what the platform was doing: the class-extension call in progress, or a thread
  Ticks time = 0;
  std::optional<NTSTATUS> failed;  // the status injected, when the call failed
};

class FaultPlan {
 public:
  void add(FaultRule rule);
  void fail_call(Service service, std::uint64_t call, NTSTATUS status = 0) { add({service, call, 1, status}); }
  void fail_always(Service service, NTSTATUS status = 0) { add({service, 1, 0, status}); }
  void set_random(RandomFaults random);
  // Random failures apply only while armed (a tool arms them once the driver is loaded).
  void arm_random(bool armed);
  void clear();
  // Keep a record of every call (off by default: a long run makes many).
  void record_calls(bool on);
  bool recording() const { return recording_.load(std::memory_order_relaxed); }

  // Counts one call of the service and says whether it fails, with which status.
  std::optional<NTSTATUS> next_call(Service service, Ticks now = 0, const CallSite* site = nullptr,
                                    std::string_view phase = {});
  std::uint64_t calls(Service service) const;
  std::uint64_t injected() const;
  std::uint64_t injected(Service service) const;
  std::vector<ServiceCall> call_records() const;

  // A plan with no rules, no armed random failures and no record fails no call and keeps nothing but the count:
  // counts the call and says true, without the plan's lock. False: the call is for next_call.
  bool count_if_quiet(Service service) {
    if (!quiet_.load(std::memory_order_acquire)) return false;
    calls_[static_cast<std::size_t>(service)].fetch_add(1, std::memory_order_relaxed);
    return true;
  }

 private:
  // Called with the lock held whenever what makes the plan quiet changes.
  void update_quiet();

  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::array<std::atomic<std::uint64_t>, kServiceCount> calls_{};  // counted with or without the lock
  std::array<std::uint64_t, kServiceCount> injected_by_service_{};
  std::uint64_t injected_ = 0;
  std::optional<RandomFaults> random_;
  bool random_armed_ = false;
  std::array<std::mt19937_64, kServiceCount> streams_{};
  std::atomic<bool> recording_ = false;
  std::vector<ServiceCall> records_;
  std::atomic<bool> quiet_ = true;
};

}  // namespace sim
