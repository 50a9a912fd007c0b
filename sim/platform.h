// The simulated platform a driver runs on: one per process at a time. It owns the scheduler and clock, the
// kernel's and the framework's objects, the verifier, the fault plan and the debug output, and stands behind
// every service the driver imports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "platform/sensors_clx.h"
#include "sim/events.h"
#include "sim/faults.h"
#include "sim/kernel/scheduler.h"
#include "sim/run_facts.h"
#include "sim/time.h"
#include "sim/verifier/verifier.h"

namespace sim {

class KernelObjects;
class Framework;
class ClassExtension;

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
  // The waits and client calls of the run, for those who judge it (sim/run_facts.h).
  RunFacts& run_facts() { return run_facts_; }
  KernelObjects& kernel() { return *kernel_; }
  Framework& framework() { return *framework_; }
  Ticks now() const { return scheduler_.now(); }

  // Entry into a platform service: takes the platform lock and lets an exploring scheduler switch threads. A
  // service that names itself and its caller's site also stops at a matching breakpoint.
  Scheduler::Lock enter();
  Scheduler::Lock enter(const char* service, const PLATFORM_SITE& site);

  // A place where a thread stops, inside a platform service called from a given driver function, until a test
  // releases it: a way to force one interleaving exactly. Only the first `skip` matching calls pass.
  struct Breakpoint {
    std::string service;
    std::string caller;
    int skip = 0;
    bool hit = false;
    Waitable reached{"breakpoint reached", false, false};
    Waitable released{"breakpoint released", false, false};
  };
  Breakpoint& break_at(std::string service, std::string caller, int skip = 0);
  // On a simulated thread: waits until the breakpoint is reached, or lets it go.
  void wait_for(Breakpoint& breakpoint);
  void release(Breakpoint& breakpoint);
  // A finding at the driver's call site, stamped with the current time. Without a site: the site of the driver's
  // request being served on this thread (see RequestSiteScope), so what a target or the device behind it finds
  // names the driver's send; none outside a request.
  void report(std::string rule, std::string message, const PLATFORM_SITE& site, Severity severity = Severity::error);
  void report(std::string rule, std::string message, Severity severity = Severity::error);
  // Consults the fault plan for one call of a fallible service, made from the driver's call site (unknown: the
  // site of the driver's request the call serves, when there is one).
  std::optional<NTSTATUS> inject(Service service, const PLATFORM_SITE& site = {});

  // What the platform is doing, for the record of fallible calls: the script runner names the call it makes.
  void set_phase(std::string phase);
  // The driver's call site of the request being served on this thread (a framework send sets it while the target
  // executes the request), so a service below it can name the driver's site.
  struct RequestSiteScope {
    explicit RequestSiteScope(const PLATFORM_SITE& site);
    ~RequestSiteScope();
    RequestSiteScope(const RequestSiteScope&) = delete;
    RequestSiteScope& operator=(const RequestSiteScope&) = delete;
    const PLATFORM_SITE* previous;
  };

  // Every sequence an I2C connection target executed, with the thread that sent it: for tools that check what the
  // driver does on the bus as it happens. Published with the platform lock held; a subscriber must not take it.
  struct TransferObservation {
    Ticks start = 0;
    Ticks duration = 0;  // how long the controller held the bus
    std::uint16_t address = 0;
    std::vector<std::uint8_t> written;
    std::vector<std::uint8_t> read;
    NTSTATUS status = STATUS_SUCCESS;
    SimThread* thread = nullptr;
  };
  // Where the transfers and the debug lines are published (the simulation's lists of subscribers); none: nowhere.
  void publish_transfers_to(Subscribers<TransferObservation>* subscribers) { transfer_subscribers_ = subscribers; }
  void publish_debug_lines_to(Subscribers<DebugRecord>* subscribers);
  // None, or a list with nobody on it, when nobody watches the transfers: a target need not describe them then.
  Subscribers<TransferObservation>* transfer_subscribers() const { return transfer_subscribers_; }

  // The driver's debug output, in the order it was printed.
  void append_debug(DebugRecord record);
  std::vector<DebugRecord> debug_records() const;
  std::string debug_text() const;  // every line, as printed
  void clear_debug();
  // Each line is published as it is printed, under the debug lock (a subscriber must not print); with keeping off
  // the lines go only to the subscribers (long runs).
  void keep_debug(bool keep);

  // End-of-life checks: everything the driver still holds is reported as a finding.
  void check_teardown();

  // The class extension's function table handed out when a driver binds "SensorsClx". By default a table whose
  // functions report that no class extension is present.
  void set_class_extension(const SENSOR_CLX_FUNCTIONS& functions);
  const SENSOR_CLX_FUNCTIONS& class_extension() const;
  // The class extension standing behind that table, which its plain functions find here; none by default.
  void set_class_extension_instance(ClassExtension* instance) { class_extension_instance_ = instance; }
  ClassExtension* class_extension_instance() const { return class_extension_instance_; }

 private:
  Scheduler scheduler_;
  Verifier verifier_;
  FaultPlan faults_;
  std::unique_ptr<KernelObjects> kernel_;
  std::unique_ptr<Framework> framework_;
  mutable std::mutex debug_mutex_;
  std::vector<DebugRecord> debug_;
  Subscribers<DebugRecord>* debug_subscribers_ = nullptr;
  bool keep_debug_ = true;
  std::unique_ptr<SENSOR_CLX_FUNCTIONS> class_extension_;
  ClassExtension* class_extension_instance_ = nullptr;
  std::vector<std::unique_ptr<Breakpoint>> breakpoints_;
  RunFacts run_facts_;
  std::string phase_;
  Subscribers<TransferObservation>* transfer_subscribers_ = nullptr;
};

}  // namespace sim
