// The simulated kernel's objects: events and threads as waitable dispatcher objects, the handle table, thread
// references, non-paged pool and timer-resolution requests. Guarded by the platform lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"
#include "sim/kernel/float_state.h"
#include "sim/kernel/scheduler.h"
#include "sim/verifier/verifier.h"

struct _KTHREAD {
  DISPATCHER_HEADER Header;
};

namespace sim {

class Platform;

struct ThreadObject {
  _KTHREAD header{};  // the address the driver holds
  SimThread* thread = nullptr;
  std::string name;
  std::string end_name;  // "end of " + name: what a wait for it waits for
  CallSite created_at;
  int open_handles = 0;
  int driver_references = 0;  // references taken with ObReferenceObjectByHandle and not yet released
  CallSite referenced_at;     // where the latest of them was taken
};

struct EventObject {
  std::unique_ptr<Waitable> waitable;
  CallSite initialized_at;
};

struct PoolBlock {
  std::size_t size = 0;
  ULONG tag = 0;
  CallSite allocated_at;
  std::uint64_t serial = 0;  // allocations in the order they were made
};

// One wait with a time-out that a driver thread made, as the kernel saw it: when it asked to be woken and when it
// ran again. What benchmarks read to measure wake-up lateness.
struct TimedWait {
  const SimThread* thread = nullptr;
  Ticks deadline = 0;  // the time of the call plus the relative time-out
  Ticks woke = 0;      // when the wait returned
  bool timed_out = false;
};

std::string pool_tag_text(ULONG tag);  // "UTLx" for 0x784C5455

class KernelObjects {
 public:
  explicit KernelObjects(Platform& platform) : platform_(platform) {}
  // Pool blocks the driver never freed (findings of check_teardown) go back to the host with the platform.
  ~KernelObjects() {
    for (const auto& entry : pool_) ::operator delete (entry.first, std::align_val_t{16});
  }
  KernelObjects(const KernelObjects&) = delete;
  KernelObjects& operator=(const KernelObjects&) = delete;

  // Events, keyed by the address of the driver's KEVENT.
  EventObject& initialize_event(PRKEVENT event, bool synchronization, bool signalled, const CallSite& site);
  EventObject* find_event(const void* address);
  void forget_events_in(const void* begin, std::size_t size);

  // The floating-point states the driver saved and has not restored.
  FloatStates& float_states() { return float_states_; }

  // Threads.
  ThreadObject& add_thread(SimThread* thread, std::string name, const CallSite& site);
  ThreadObject* find_thread(const void* address);
  HANDLE open_handle(ThreadObject& object);
  ThreadObject* find_handle(HANDLE handle);
  bool close_handle(HANDLE handle);
  // A dispatcher object by address: an initialized event or a thread object.
  Waitable* find_waitable(const void* address, std::string& name);
  // The same, with the name where the object keeps it (valid while the object is).
  Waitable* find_waitable(const void* address, const std::string*& name);

  // Pool. A freed block's address is remembered, with where it was freed, until an allocation reuses it, so that
  // a second free of it is told from a free of something that never was a block. Events initialized in a block
  // go with it.
  void* allocate(std::size_t size, ULONG tag, const CallSite& site);
  enum class FreeResult { freed, unknown_block, double_free, tag_mismatch };
  struct FreeOutcome {
    FreeResult result = FreeResult::freed;
    ULONG allocated_tag = 0;  // tag_mismatch: the block's own tag
    CallSite freed_at;        // double_free: where it was freed first
  };
  FreeOutcome free(void* block, ULONG tag, const CallSite& site);
  const std::map<void*, PoolBlock>& pool() const { return pool_; }
  std::uint64_t pool_bytes() const { return pool_bytes_; }  // held now, in all blocks
  // Blocks allocated since the platform was made, freed or not.
  std::uint64_t allocations() const { return allocations_; }

  // Timed waits, recorded only while asked to (a run at 100 Hz makes 360,000 an hour).
  void record_timed_waits(bool record) { record_timed_waits_ = record; }
  bool recording_timed_waits() const { return record_timed_waits_; }
  void add_timed_wait(const TimedWait& wait) { timed_waits_.push_back(wait); }
  const std::vector<TimedWait>& timed_waits() const { return timed_waits_; }

  // Timer resolution. Each request is remembered with its site until a release pairs with it, the latest first.
  ULONG set_timer_resolution(ULONG desired, bool set, const CallSite& site = {});
  int timer_resolution_requests() const { return timer_requests_; }
  int timer_resolution_releases() const { return timer_releases_; }
  int timer_resolution_outstanding() const { return timer_requests_ - timer_releases_; }

  // Everything still held, as findings: pool blocks by tag, thread references and handles, running threads.
  void check_teardown(Verifier& verifier, Ticks now) const;

  static constexpr ULONG kDefaultTimerResolution = 156250;  // 15.625 ms

 private:
  Platform& platform_;
  std::map<const void*, EventObject> events_;
  std::vector<std::unique_ptr<ThreadObject>> threads_;
  // Each thread object by the address of its header: every wait looks up each of its objects here.
  std::unordered_map<const void*, ThreadObject*> thread_by_header_;
  std::map<std::uintptr_t, ThreadObject*> handles_;
  std::uintptr_t next_handle_ = 0x80;
  std::map<void*, PoolBlock> pool_;
  std::uint64_t pool_bytes_ = 0;
  std::uint64_t allocations_ = 0;
  bool record_timed_waits_ = false;
  std::vector<TimedWait> timed_waits_;
  int timer_requests_ = 0;
  int timer_releases_ = 0;
  std::vector<CallSite> unreleased_requests_;
  std::optional<CallSite> first_excess_release_;
  std::map<void*, CallSite> freed_;
  FloatStates float_states_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace sim
