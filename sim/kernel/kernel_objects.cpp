/*
 * Holds the bookkeeping behind the simulated kernel services: which addresses are initialized
 * events, threads, handles or pool blocks, and where each came from. Methods answer with a
 * pointer, a flag or an outcome, and the service that called them words most findings. Events live
 * in the driver's own memory, so freeing a pool block also forgets the events inside it. Thread
 * objects stay for the life of this class, whatever happens to their handles and references. At
 * teardown the remaining records become findings.
 */
#include "sim/kernel/kernel_objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "sim/platform.h"

namespace sim {

std::string pool_tag_text(ULONG tag) {
  std::string text;
  for (int index = 0; index < 4; ++index) {
    // The lowest byte is the first character: 0x784C5455 yields 0x55, 0x54, 0x4C and 0x78, hence
    // "UTLx". A byte outside printable ASCII becomes '?', so the text can go into a message.
    char c = static_cast<char>((tag >> (8 * index)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

EventObject& KernelObjects::initialize_event(PRKEVENT event, bool synchronization, bool signalled,
                                             const CallSite& site) {
  event->Header.Type = synchronization ? DISPATCHER_TYPE_SYNCHRONIZATION_EVENT : DISPATCHER_TYPE_NOTIFICATION_EVENT;
  event->Header.Size = sizeof(KEVENT) / 4;
  event->Header.SignalState = signalled ? 1 : 0;
  // A first initialization creates the entry with a null waitable, which is how the test below
  // tells it from a repeat at the same address.
  auto& entry = events_[event];
  std::string name = fmt::format("{} event at {}", synchronization ? "synchronization" : "notification",
                                 static_cast<const void*>(event));
  if (entry.waitable) {
    if (entry.waitable->has_waiters()) {
      platform_.report("event.reinitialized_while_waited", "an event was initialized again while threads wait on it",
                       PLATFORM_SITE{site.function.c_str(), site.file.c_str(), site.line});
    }
    // The Waitable is reused, not replaced, because threads waiting on the event hold a pointer to
    // it.
    entry.waitable->reinitialize(synchronization, signalled);
  } else {
    entry.waitable = std::make_unique<Waitable>(name, synchronization, signalled);
  }
  entry.initialized_at = site;
  return entry;
}

EventObject* KernelObjects::find_event(const void* address) {
  auto found = events_.find(address);
  return found == events_.end() ? nullptr : &found->second;
}

void KernelObjects::forget_events_in(const void* begin, std::size_t size) {
  auto low = static_cast<const unsigned char*>(begin);
  for (auto it = events_.begin(); it != events_.end();) {
    auto address = static_cast<const unsigned char*>(it->first);
    // The range is half open: a block at 0x1000 of 0x40 bytes covers 0x1000 to 0x103F. An event
    // with waiters keeps its entry, since erasing it would destroy the Waitable those threads
    // still wait on.
    if (address >= low && address < low + size && !it->second.waitable->has_waiters()) {
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
}

ThreadObject& KernelObjects::add_thread(SimThread* thread, std::string name, const CallSite& site) {
  auto object = std::make_unique<ThreadObject>();
  object->header.Header.Type = DISPATCHER_TYPE_THREAD;
  object->thread = thread;
  object->name = std::move(name);
  object->end_name = "end of " + object->name;
  object->created_at = site;
  // The driver is given the header's address, so that address must not move. Each object has its
  // own heap allocation, and growth of the vector moves only the pointers.
  thread_by_header_.emplace(&object->header, object.get());
  threads_.push_back(std::move(object));
  return *threads_.back();
}

ThreadObject* KernelObjects::find_thread(const void* address) {
  auto found = thread_by_header_.find(address);
  return found == thread_by_header_.end() ? nullptr : found->second;
}

HANDLE KernelObjects::open_handle(ThreadObject& object) {
  // Values run 0x80, 0x84, 0x88 and are not reused, so a closed handle stays unknown and cannot
  // come to name a later thread.
  std::uintptr_t value = next_handle_;
  next_handle_ += 4;
  handles_[value] = &object;
  ++object.open_handles;
  return reinterpret_cast<HANDLE>(value);
}

ThreadObject* KernelObjects::find_handle(HANDLE handle) {
  auto found = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
  return found == handles_.end() ? nullptr : found->second;
}

bool KernelObjects::close_handle(HANDLE handle) {
  auto found = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == handles_.end()) return false;
  // Only the count and the table entry go; the thread object can still be found by its address.
  --found->second->open_handles;
  handles_.erase(found);
  return true;
}

Waitable* KernelObjects::find_waitable(const void* address, std::string& name) {
  const std::string* kept = nullptr;
  Waitable* waitable = find_waitable(address, kept);
  // The caller's string is written only when an object was found.
  if (waitable != nullptr) name = *kept;
  return waitable;
}

Waitable* KernelObjects::find_waitable(const void* address, const std::string*& name) {
  if (EventObject* event = find_event(address)) {
    name = &event->waitable->name();
    return event->waitable.get();
  }
  // A thread is waited on through the scheduler's exit object for it, so the wait ends when the
  // thread does.
  if (ThreadObject* thread = find_thread(address)) {
    name = &thread->end_name;
    return &platform_.scheduler().exit_object(*thread->thread);
  }
  return nullptr;
}

void* KernelObjects::allocate(std::size_t size, ULONG tag, const CallSite& site) {
  // A request for zero bytes still gets a distinct address, though it is recorded as size 0. The
  // alignment given here must match the one in each delete of a block.
  void* block = ::operator new (size == 0 ? 1 : size, std::align_val_t{16});
  // Fresh pool is not zeroed: a pattern makes reads of unwritten bytes visible.
  std::memset(block, 0xBD, size);
  pool_[block] = PoolBlock{size, tag, site, next_serial_++};
  pool_bytes_ += size;
  // The address is live again, so the earlier free of it must no longer count towards a double
  // free.
  freed_.erase(block);
  ++allocations_;
  return block;
}

KernelObjects::FreeOutcome KernelObjects::free(void* block, ULONG tag, const CallSite& site) {
  auto found = pool_.find(block);
  if (found == pool_.end()) {
    auto freed = freed_.find(block);
    if (freed == freed_.end()) return FreeOutcome{FreeResult::unknown_block, 0, {}};
    return FreeOutcome{FreeResult::double_free, 0, freed->second};
  }
  // A wrong tag changes nothing: the block stays allocated and can still be freed with its own
  // tag.
  if (found->second.tag != tag) return FreeOutcome{FreeResult::tag_mismatch, found->second.tag, {}};
  forget_events_in(block, found->second.size);
  // Must come before the delete; the fill makes use of stale contents stand out.
  std::memset(block, 0xDF, found->second.size);
  pool_bytes_ -= found->second.size;
  pool_.erase(found);
  freed_[block] = site;
  ::operator delete (block, std::align_val_t{16});
  return FreeOutcome{FreeResult::freed, tag, {}};
}

ULONG KernelObjects::set_timer_resolution(ULONG desired, bool set, const CallSite& site) {
  if (set) {
    ++timer_requests_;
    unreleased_requests_.push_back(site);
  } else {
    ++timer_releases_;
    if (!unreleased_requests_.empty()) {
      // Releases pair with the latest request. After requests at A and B, one release removes B
      // and leaves A to be named at teardown.
      unreleased_requests_.pop_back();
    } else if (!first_excess_release_) {
      first_excess_release_ = site;
    }
  }
  // With one request of 10000 outstanding the result is 10000; once its release brings the count
  // to zero it is 156250. A desired value above the default is capped to it.
  return timer_resolution_outstanding() > 0 ? std::min(desired, kDefaultTimerResolution) : kDefaultTimerResolution;
}

void KernelObjects::check_teardown(Verifier& verifier, Ticks now) const {
  float_states_.check_teardown(verifier, now);
  // In the order they were allocated, so the findings do not depend on where the blocks happen to lie.
  std::vector<const PoolBlock*> blocks;
  for (const auto& [block, info] : pool_) blocks.push_back(&info);
  std::sort(blocks.begin(), blocks.end(), [](const PoolBlock* a, const PoolBlock* b) { return a->serial < b->serial; });
  struct TagTotal {
    int blocks = 0;
    std::size_t bytes = 0;
    const PoolBlock* first = nullptr;
  };
  std::map<ULONG, TagTotal> by_tag;
  // The blocks are sorted by serial, so the first one met for a tag is its earliest allocation.
  for (const PoolBlock* info : blocks) {
    auto& entry = by_tag[info->tag];
    ++entry.blocks;
    entry.bytes += info->size;
    if (entry.first == nullptr) entry.first = info;
    verifier.report(
        "pool.leak",
        fmt::format("pool block of {} bytes with tag \"{}\" was never freed", info->size, pool_tag_text(info->tag)),
        info->allocated_at, now);
  }
  for (const auto& [tag, entry] : by_tag) {
    verifier.report("pool.outstanding_by_tag",
                    fmt::format("tag \"{}\": {} blocks, {} bytes still allocated, the first at {}", pool_tag_text(tag),
                                entry.blocks, entry.bytes, entry.first->allocated_at.to_string()),
                    entry.first->allocated_at, now, Severity::note);
  }
  // The three checks are independent, so one thread can yield several findings. Handles give one
  // finding per thread however many are open.
  for (const auto& object : threads_) {
    if (object->driver_references > 0) {
      verifier.report("thread.reference_leak",
                      fmt::format("{} reference(s) to {} never released", object->driver_references, object->name),
                      object->referenced_at, now);
    }
    if (object->open_handles > 0) {
      verifier.report("thread.handle_leak", fmt::format("a handle to {} was never closed", object->name),
                      object->created_at, now);
    }
    if (!platform_.scheduler().finished(*object->thread)) {
      verifier.report("thread.still_running", fmt::format("{} is still running", object->name), object->created_at,
                      now);
    }
  }
  if (timer_resolution_outstanding() != 0) {
    // Named by the earliest request never released, or else the first release with no request to pair with.
    const CallSite site =
        !unreleased_requests_.empty() ? unreleased_requests_.front() : first_excess_release_.value_or(CallSite{});
    verifier.report("timer.unbalanced",
                    fmt::format("timer resolution: {} requests, {} releases", timer_requests_, timer_releases_), site,
                    now, Severity::note);
  }
}

}  // namespace sim
