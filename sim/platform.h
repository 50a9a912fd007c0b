// The simulated platform a driver runs on: one per process at a time. It owns the scheduler and clock, the
// kernel's and the framework's objects, the verifier, the fault plan and the debug output, and stands behind
// every service the driver imports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "platform/sensors_clx.h"
#include "sim/faults.h"
#include "sim/kernel/scheduler.h"
#include "sim/time.h"
#include "sim/verifier/verifier.h"

namespace sim {

class KernelObjects;
class Framework;

struct PlatformOptions {
  SchedulerOptions scheduler;
};

// One line of the driver's debug output.
struct DebugRecord {
  Ticks time = 0;
  std::string thread;
  ULONG component = 0;
  ULONG level = 0;
  std::string text;
};

class Platform {
 public:
  explicit Platform(PlatformOptions options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform standing behind the driver's imports. Aborts with a message when there is none.
  static Platform& current();
  static Platform* current_or_null();

  Scheduler& scheduler() { return scheduler_; }
  Verifier& verifier() { return verifier_; }
  FaultPlan& faults() { return faults_; }
  KernelObjects& kernel() { return *kernel_; }
  Framework& framework() { return *framework_; }
  Ticks now() const { return scheduler_.now(); }

  // Entry into a platform service: takes the platform lock and lets an exploring scheduler switch threads.
  Scheduler::Lock enter();
  // A finding at the driver's call site, stamped with the current time.
  void report(std::string rule, std::string message, const PLATFORM_SITE& site, Severity severity = Severity::error);
  void report(std::string rule, std::string message, Severity severity = Severity::error);
  // Consults the fault plan for one call of a fallible service.
  std::optional<NTSTATUS> inject(Service service) { return faults_.next_call(service); }

  // The driver's debug output, in the order it was printed.
  void append_debug(DebugRecord record);
  std::vector<DebugRecord> debug_records() const;
  std::string debug_text() const;  // every line, as printed
  void clear_debug();

  // End-of-life checks: everything the driver still holds is reported as a finding.
  void check_teardown();

  // The class extension's function table handed out when a driver binds "SensorsClx". By default a table whose
  // functions report that no class extension is present.
  void set_class_extension(const SENSOR_CLX_FUNCTIONS& functions);
  const SENSOR_CLX_FUNCTIONS& class_extension() const;

 private:
  Scheduler scheduler_;
  Verifier verifier_;
  FaultPlan faults_;
  std::unique_ptr<KernelObjects> kernel_;
  std::unique_ptr<Framework> framework_;
  mutable std::mutex debug_mutex_;
  std::vector<DebugRecord> debug_;
  std::unique_ptr<SENSOR_CLX_FUNCTIONS> class_extension_;
};

}  // namespace sim
