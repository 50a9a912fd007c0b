#include "sim/kernel/kernel_objects.h"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "sim/platform.h"

namespace sim {

std::string pool_tag_text(ULONG tag) {
  std::string text;
  for (int index = 0; index < 4; ++index) {
    char c = static_cast<char>((tag >> (8 * index)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

EventObject& KernelObjects::initialise_event(PRKEVENT event, bool synchronization, bool signalled,
                                             const CallSite& site) {
  event->Header.Type = synchronization ? DISPATCHER_TYPE_SYNCHRONIZATION_EVENT : DISPATCHER_TYPE_NOTIFICATION_EVENT;
  event->Header.Size = sizeof(KEVENT) / 4;
  event->Header.SignalState = signalled ? 1 : 0;
  auto& entry = events_[event];
  std::string name = fmt::format("{} event at {}", synchronization ? "synchronization" : "notification",
                                 static_cast<const void*>(event));
  if (entry.waitable) {
    if (entry.waitable->has_waiters()) {
      platform_.report("event.reinitialised_while_waited", "an event was initialised again while threads wait on it",
                       PLATFORM_SITE{site.function.c_str(), site.file.c_str(), site.line});
    }
    entry.waitable->reinitialize(synchronization, signalled);
  } else {
    entry.waitable = std::make_unique<Waitable>(name, synchronization, signalled);
  }
  entry.initialised_at = site;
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
  threads_.push_back(std::move(object));
  return *threads_.back();
}

ThreadObject* KernelObjects::find_thread(const void* address) {
  for (auto& object : threads_) {
    if (&object->header == address) return object.get();
  }
  return nullptr;
}

HANDLE KernelObjects::open_handle(ThreadObject& object) {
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
  --found->second->open_handles;
  handles_.erase(found);
  return true;
}

Waitable* KernelObjects::find_waitable(const void* address, std::string& name) {
  const std::string* kept = nullptr;
  Waitable* waitable = find_waitable(address, kept);
  if (waitable != nullptr) name = *kept;
  return waitable;
}

Waitable* KernelObjects::find_waitable(const void* address, const std::string*& name) {
  if (EventObject* event = find_event(address)) {
    name = &event->waitable->name();
    return event->waitable.get();
  }
  if (ThreadObject* thread = find_thread(address)) {
    name = &thread->end_name;
    return &platform_.scheduler().exit_object(*thread->thread);
  }
  return nullptr;
}

void* KernelObjects::allocate(std::size_t size, ULONG tag, const CallSite& site) {
  void* block = ::operator new (size == 0 ? 1 : size, std::align_val_t{16});
  // Fresh pool is not zeroed: a pattern makes reads of unwritten bytes visible.
  std::memset(block, 0xBD, size);
  pool_[block] = PoolBlock{size, tag, site};
  ++allocations_;
  return block;
}

KernelObjects::FreeResult KernelObjects::free(void* block, ULONG tag, ULONG& actual_tag) {
  auto found = pool_.find(block);
  if (found == pool_.end()) return FreeResult::unknown_block;
  actual_tag = found->second.tag;
  if (found->second.tag != tag) return FreeResult::tag_mismatch;
  std::memset(block, 0xDF, found->second.size);
  pool_.erase(found);
  ::operator delete (block, std::align_val_t{16});
  return FreeResult::freed;
}

ULONG KernelObjects::set_timer_resolution(ULONG desired, bool set) {
  if (set) {
    ++timer_requests_;
  } else {
    ++timer_releases_;
  }
  return timer_resolution_outstanding() > 0 ? std::min(desired, kDefaultTimerResolution) : kDefaultTimerResolution;
}

void KernelObjects::check_teardown(Verifier& verifier, Ticks now) const {
  std::map<ULONG, std::pair<int, std::size_t>> by_tag;
  for (const auto& [block, info] : pool_) {
    auto& entry = by_tag[info.tag];
    ++entry.first;
    entry.second += info.size;
  }
  for (const auto& [block, info] : pool_) {
    verifier.report(
        "pool.leak",
        fmt::format("pool block of {} bytes with tag \"{}\" was never freed", info.size, pool_tag_text(info.tag)),
        info.allocated_at, now);
  }
  for (const auto& [tag, entry] : by_tag) {
    verifier.report(
        "pool.outstanding_by_tag",
        fmt::format("tag \"{}\": {} blocks, {} bytes still allocated", pool_tag_text(tag), entry.first, entry.second),
        CallSite{}, now, Severity::note);
  }
  for (const auto& object : threads_) {
    if (object->driver_references > 0) {
      verifier.report("thread.reference_leak",
                      fmt::format("{} reference(s) to {} never released", object->driver_references, object->name),
                      object->created_at, now);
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
    verifier.report("timer.unbalanced",
                    fmt::format("timer resolution: {} requests, {} releases", timer_requests_, timer_releases_),
                    CallSite{}, now, Severity::note);
  }
}

}  // namespace sim
