/*
 * Joins the simulated scheduler, kernel objects, framework, fault injection and verifier into one
 * object that service code reaches through Platform::current(). A service call takes the
 * scheduler's lock through enter, where it may be preempted or held at a breakpoint, and can ask
 * inject for a failure status. Problems go to the verifier through report, with the calling site
 * or, failing that, the site of the request being served on that thread. Debug records are kept
 * apart under their own mutex.
 */
#include "sim/platform.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "sim/framework/framework.h"
#include "sim/kernel/kernel_objects.h"

namespace sim {

namespace {

// Set by the constructor and cleared by the destructor; it does not own the platform.
Platform* current_platform = nullptr;

// The class extension a driver binds when the simulation provides none: every function reports its absence.
NTSTATUS NTAPI absent_register(WDFDRIVER, PCLIENT_REGISTRATION, PCUNICODE_STRING) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform::current().report("class_extension.absent", "SENSOR_CLX_RegisterClient with no class extension", site);
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS NTAPI absent_unregister(WDFDRIVER) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform::current().report("class_extension.absent", "SENSOR_CLX_UnregisterClient with no class extension", site);
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS NTAPI absent_pre_create(WDFDRIVER, PWDFDEVICE_INIT, PWDF_OBJECT_ATTRIBUTES) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform::current().report("class_extension.absent", "device add with no class extension", site);
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS NTAPI absent_post_create(WDFDRIVER, WDFDEVICE, ULONG) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform::current().report("class_extension.absent", "device add with no class extension", site);
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS NTAPI absent_sample_ready(WDFDEVICE, PMAG_SAMPLE) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform::current().report("class_extension.absent", "SENSOR_CLX_SampleReady with no class extension", site);
  return STATUS_NOT_IMPLEMENTED;
}
PDEVICE_CONTEXT NTAPI absent_client_context(WDFDEVICE) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform::current().report("class_extension.absent", "SENSOR_CLX_GetClientContext with no class extension", site);
  // This function has no status to return, so null is how the caller learns of the absence.
  return nullptr;
}

}  // namespace

// The kernel and framework are built before the body registers this object, so their constructors
// must use the reference passed to them and not Platform::current(). The class extension table
// starts with the absent functions, so its entries can be called before set_class_extension.
Platform::Platform(PlatformOptions options)
    : scheduler_(options.scheduler),
      kernel_(std::make_unique<KernelObjects>(*this)),
      framework_(std::make_unique<Framework>(*this)),
      class_extension_(std::make_unique<SENSOR_CLX_FUNCTIONS>(
          SENSOR_CLX_FUNCTIONS{absent_register, absent_unregister, absent_pre_create, absent_post_create,
                               absent_sample_ready, absent_client_context})) {
  if (current_platform != nullptr) {
    std::fprintf(stderr, "sim: a second simulated platform was created while one exists\n");
    std::abort();
  }
  current_platform = this;
  // A run stopped at one of its bounds is a failure of whatever ran: the verifier says so, and why.
  scheduler_.set_stop_observer([this](const std::string& reason) {
    verifier_.report("run.stopped", "the run was stopped: " + reason, CallSite{}, now());
  });
}

Platform::~Platform() {
  // Runs before the members are destroyed, so a member's destructor that called current() would
  // abort.
  current_platform = nullptr;
}

Platform& Platform::current() {
  if (current_platform == nullptr) {
    std::fprintf(stderr, "sim: a platform service was called with no simulated platform\n");
    std::abort();
  }
  return *current_platform;
}

Platform* Platform::current_or_null() {
  return current_platform;
}

namespace {
// The site of the request being served on the calling simulated thread.
const PLATFORM_SITE* request_site() {
  return static_cast<const PLATFORM_SITE*>(Scheduler::thread_locals().served_request_site);
}
}  // namespace

// Keeps a pointer to the site, not a copy, so the site must outlive the scope. The earlier pointer
// is saved, which lets nested scopes unwind to the outer request.
Platform::RequestSiteScope::RequestSiteScope(const PLATFORM_SITE& site) : previous(request_site()) {
  Scheduler::thread_locals().served_request_site = &site;
}
Platform::RequestSiteScope::~RequestSiteScope() {
  // Writes to the calling thread's locals, so a scope must end on the simulated thread that opened
  // it.
  Scheduler::thread_locals().served_request_site = previous;
}

void Platform::set_phase(std::string phase) {
  phase_ = std::move(phase);
}

std::optional<NTSTATUS> Platform::inject(Service service, const PLATFORM_SITE& site) {
  // The site and phase are worked out only on the recording path below, which spares other calls
  // the string building.
  if (faults_.count_if_quiet(service)) return std::nullopt;
  if (!faults_.recording()) return faults_.next_call(service, now());
  const PLATFORM_SITE* known = site.Function != nullptr ? &site : request_site();
  const CallSite call_site = known != nullptr ? CallSite::from(*known) : CallSite{};
  SimThread* thread = Scheduler::current_thread();
  // The phase names what a call belongs to: the current phase_ on the thread named "class
  // extension" if one is set, otherwise the thread's own name, or "platform" outside a simulated
  // thread.
  std::string phase = thread != nullptr && !phase_.empty() && scheduler_.thread_name(*thread) == "class extension"
                          ? phase_
                          : (thread != nullptr ? scheduler_.thread_name(*thread) : std::string("platform"));
  return faults_.next_call(service, now(), &call_site, phase);
}

// Returns with the lock held, so the service's work runs under it. The preemption point comes
// first, before the service has changed anything.
Scheduler::Lock Platform::enter() {
  auto lock = scheduler_.lock();
  scheduler_.preemption_point(lock);
  return lock;
}

Scheduler::Lock Platform::enter(const char* service, const PLATFORM_SITE& site) {
  auto lock = enter();
  for (auto& breakpoint : breakpoints_) {
    // The null test must precede the comparison with site.Function, which reads it as a string.
    if (breakpoint->hit || breakpoint->service != service || site.Function == nullptr ||
        breakpoint->caller != site.Function) {
      continue;
    }
    // Passes over that many matching calls first: a skip of 2 stops the third.
    if (breakpoint->skip > 0) {
      --breakpoint->skip;
      continue;
    }
    // Marked before waiting, so later matching calls go through and the breakpoint stops one call.
    // Signalling reached then wakes the thread in wait_for, and this one waits without a timeout
    // for release.
    breakpoint->hit = true;
    scheduler_.signal(lock, breakpoint->reached);
    Waitable* objects[] = {&breakpoint->released};
    scheduler_.wait(lock, objects, std::nullopt,
                    "a breakpoint in " + breakpoint->service + " from " + breakpoint->caller);
  }
  return lock;
}

Platform::Breakpoint& Platform::break_at(std::string service, std::string caller, int skip) {
  auto lock = scheduler_.lock();
  auto breakpoint = std::make_unique<Breakpoint>();
  breakpoint->service = std::move(service);
  breakpoint->caller = std::move(caller);
  breakpoint->skip = skip;
  breakpoints_.push_back(std::move(breakpoint));
  // The breakpoint is held by pointer, so this reference stays valid when the vector grows.
  return *breakpoints_.back();
}

void Platform::wait_for(Breakpoint& breakpoint) {
  // Takes the lock directly instead of through enter, so controlling a breakpoint adds no
  // preemption point.
  auto lock = scheduler_.lock();
  Waitable* objects[] = {&breakpoint.reached};
  scheduler_.wait(lock, objects, std::nullopt, "a breakpoint to be reached");
}

void Platform::release(Breakpoint& breakpoint) {
  auto lock = scheduler_.lock();
  scheduler_.signal(lock, breakpoint.released);
}

void Platform::report(std::string rule, std::string message, const PLATFORM_SITE& site, Severity severity) {
  verifier_.report(std::move(rule), std::move(message), CallSite::from(site), now(), severity);
}

void Platform::report(std::string rule, std::string message, Severity severity) {
  const PLATFORM_SITE* served = request_site();
  verifier_.report(std::move(rule), std::move(message), served != nullptr ? CallSite::from(*served) : CallSite{}, now(),
                   severity);
}

void Platform::append_debug(DebugRecord record) {
  std::lock_guard guard(debug_mutex_);
  // Published under the mutex, so subscribers see records in the order they are kept, and before
  // the move below empties the record.
  if (debug_subscribers_ != nullptr) debug_subscribers_->publish(record);
  if (keep_debug_) debug_.push_back(std::move(record));
}

void Platform::publish_debug_lines_to(Subscribers<DebugRecord>* subscribers) {
  // Null stops publishing. The pointer is not owned, so it must stay valid until it is replaced.
  std::lock_guard guard(debug_mutex_);
  debug_subscribers_ = subscribers;
}

void Platform::keep_debug(bool keep) {
  std::lock_guard guard(debug_mutex_);
  // Turning this off leaves the records already kept in place; clear_debug removes them.
  keep_debug_ = keep;
}

std::vector<DebugRecord> Platform::debug_records() const {
  std::lock_guard guard(debug_mutex_);
  return debug_;
}

std::string Platform::debug_text() const {
  std::lock_guard guard(debug_mutex_);
  std::string text;
  for (const auto& record : debug_) text += record.text;
  return text;
}

void Platform::clear_debug() {
  std::lock_guard guard(debug_mutex_);
  debug_.clear();
}

void Platform::check_teardown() {
  // Both checks run under one hold of the scheduler's lock.
  auto lock = scheduler_.lock();
  kernel_->check_teardown(verifier_, now());
  framework_->check_teardown(verifier_, now());
}

void Platform::set_class_extension(const SENSOR_CLX_FUNCTIONS& functions) {
  *class_extension_ = functions;
}
const SENSOR_CLX_FUNCTIONS& Platform::class_extension() const {
  return *class_extension_;
}

}  // namespace sim
