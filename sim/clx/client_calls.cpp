// The calls the class extension makes of its client, each for the device in one slot: from a simulated thread,
// without the platform lock while the client runs, checking what the client returned and left behind.
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "sim/clx/class_extension.h"
#include "sim/clx/record_checks.h"
#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace sim {

// Counts the system threads of the whole simulation, not those of one slot, so call_client
// compares two readings to learn what one callback started. The caller holds the platform lock.
std::size_t ClassExtension::live_system_threads() const {
  return platform_.scheduler().live_threads(true).size();
}

// Runs one client callback between two locked sections: the first takes readings, the second
// compares them with the state afterwards and books new threads and wait locks to the slot. The
// callback's status is returned unchanged, whatever the checks find. Call it without the platform
// lock, as it takes the lock itself.
template <typename Callback>
NTSTATUS ClassExtension::call_client(std::size_t slot, std::string_view name, Callback&& callback,
                                     std::uint32_t argument) {
  std::size_t before = 0;
  std::uint64_t objects_before = 0;
  Ticks start = 0;
  {
    auto lock = platform_.scheduler().lock();
    before = live_system_threads();
    objects_before = platform_.framework().objects_created();
    start = platform_.now();
  }
  // The block above ends before this call so that the lock is free while the client runs: the
  // services the client calls back into take the platform lock themselves.
  NTSTATUS status = callback();
  auto lock = platform_.scheduler().lock();
  if (platform_.run_facts().watched()) {
    platform_.run_facts().client_call_returned(ClientCallFact{slot, name, argument, start, platform_.now(), status});
  }
  // The callback ran on this same thread, so this is also the thread whose held locks are checked
  // and the creator looked for below.
  const SimThread* self = Scheduler::current_thread();
  platform_.framework().check_no_wait_lock_held(self, name);
  std::size_t after = live_system_threads();
  // Only growth is booked: with 2 live before and 3 after, the slot gains 1, while a drop leaves
  // its count as it was. The first growth for a slot creates its entry at 0.
  if (after > before) threads_by_slot_[slot] += after - before;
  // The wait locks this callback made on this thread are the device's.
  auto device = devices_.find(slot);
  // Looked up after the callback because EvtDriverDeviceAdd is what brings the slot's record into
  // being. Comparing the creation counter first spares the walk over live objects when the
  // callback created nothing.
  if (device != devices_.end() && platform_.framework().objects_created() > objects_before) {
    for (FrameworkObject* object : platform_.framework().live_objects(ObjectKind::wait_lock)) {
      // With 10 objects created before the call, ids from 11 up count as new. The creator test
      // leaves out locks that other threads made while the callback ran.
      if (object->id > objects_before && object->creator == self) {
        device->second.wait_locks.push_back(platform_.framework().handle_of(*object));
      }
    }
  }
  return status;
}

// Hands out copies of the registration and handles, so the caller can use them once the lock is
// released on return. The status and note are written only when none is returned.
std::optional<ClassExtension::Target> ClassExtension::target(std::size_t slot, NTSTATUS& status, std::string& note) {
  auto lock = platform_.scheduler().lock();
  if (!registered_) {
    status = STATUS_INVALID_DEVICE_STATE;
    note = "no client is registered";
    return std::nullopt;
  }
  auto found = devices_.find(slot);
  if (found == devices_.end()) {
    status = STATUS_NO_SUCH_DEVICE;
    note = fmt::format("there is no device {}", slot);
    return std::nullopt;
  }
  // The context is null when the device's own was too small, and it is passed on that way.
  return Target{client_, found->second.handle, reinterpret_cast<PDEVICE_CONTEXT>(found->second.context)};
}

// When target refuses, the body is skipped and the outcome carries the refusal's status and note,
// with checks_passed still true. The body starts without the platform lock, so it can use
// call_client directly.
template <typename Body>
CallOutcome ClassExtension::on_target(std::size_t slot, Body&& body) {
  CallOutcome outcome;
  if (std::optional<Target> found = target(slot, outcome.status, outcome.note)) body(*found, outcome);
  return outcome;
}

// Works in three steps: check and prepare under the lock, call the driver without it, then take it
// again to judge the result. A refusal in the first step leaves no add in progress and never
// reaches the driver.
CallOutcome ClassExtension::add_device(std::size_t slot, const std::optional<DeviceSite>& site) {
  CallOutcome outcome;
  PFN_WDF_DRIVER_DEVICE_ADD device_add = nullptr;
  PWDFDEVICE_INIT init = nullptr;
  WDFDRIVER driver = nullptr;
  {
    auto lock = platform_.scheduler().lock();
    auto refuse = [&](NTSTATUS status, std::string note) {
      outcome.status = status;
      outcome.note = std::move(note);
      return outcome;
    };
    if (!registered_) return refuse(STATUS_INVALID_DEVICE_STATE, "no client is registered");
    if (devices_.count(slot) != 0) {
      return refuse(STATUS_INVALID_DEVICE_STATE, fmt::format("device {} is already added", slot));
    }
    if (!site) return refuse(STATUS_NO_SUCH_DEVICE, fmt::format("the board has no device {}", slot));
    device_add = platform_.framework().device_add_callback();
    if (device_add == nullptr)
      return refuse(STATUS_INVALID_DEVICE_STATE, "the driver object has no EvtDriverDeviceAdd");
    driver = driver_;
    init = platform_.framework().create_device_init();
    // Must be set before the driver is called, because the device created during the add is noted
    // here and the failure path below needs it.
    adding_ = Adding{slot, init, site->lower_device, nullptr};
  }
  outcome.status = call_client(slot, "EvtDriverDeviceAdd", [&] { return device_add(driver, init); });
  auto lock = platform_.scheduler().lock();
  // Copied before the reset, so no add stays in progress whatever the result, while the device
  // handle remains at hand for the cleanup.
  Adding adding = *adding_;
  adding_.reset();
  // A success status is not enough: the slot must have a record and post-create must have marked
  // it. If not, the status stays a success and checks_passed tells the failure.
  if (NT_SUCCESS(outcome.status)) {
    auto found = devices_.find(slot);
    if (found == devices_.end()) {
      platform_.report("class_extension.add_without_device", "EvtDriverDeviceAdd succeeded without creating a device");
      outcome.checks_passed = false;
      outcome.note = "no device was created";
    } else if (!found->second.post_created) {
      platform_.report("class_extension.post_create_missing",
                       "EvtDriverDeviceAdd succeeded without SENSOR_CLX_ProcessAddDevicePostDeviceCreate");
      outcome.checks_passed = false;
      outcome.note = "post-create was not called";
    }
  } else if (adding.device != nullptr) {
    // The device of a failed add is deleted, as the plug-and-play manager does.
    platform_.framework().remove_device(lock, adding.device);
    // Empties the slot again; a record left here would make the next add be refused as already
    // added.
    devices_.erase(slot);
  }
  return outcome;
}

CallOutcome ClassExtension::initialize_device(std::size_t slot, const std::optional<DeviceSite>& site) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    if (!site) {
      outcome.status = STATUS_NO_SUCH_DEVICE;
      outcome.note = fmt::format("the board has no device {}", slot);
      return;
    }
    WDFCMRESLIST raw = nullptr;
    WDFCMRESLIST translated = nullptr;
    {
      auto lock = platform_.scheduler().lock();
      raw = platform_.framework().create_resource_list(site->raw);
      translated = platform_.framework().create_resource_list(site->translated);
    }
    outcome.status = call_client(slot, "EvtInitializeDevice",
                                 [&] { return t.client.EvtInitializeDevice(t.device, t.context, raw, translated); });
    auto lock = platform_.scheduler().lock();
    // The lists are the plug-and-play manager's, valid for the call only.
    for (WDFCMRESLIST list : {raw, translated}) {
      // Runs whether the callback succeeded or failed. A list that can no longer be found is
      // skipped.
      if (FrameworkObject* object = platform_.framework().find(list)) {
        platform_.framework().remove(*object, CallSite{});
      }
    }
  });
}

CallOutcome ClassExtension::initialize_hardware(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status =
        call_client(slot, "EvtInitializeHardware", [&] { return t.client.EvtInitializeHardware(t.context); });
  });
}

CallOutcome ClassExtension::query_device_information(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    DEVICE_INFORMATION information;
    // Filling the record first lets the check tell bytes the client never wrote from bytes it set.
    // A failed call's record is not checked.
    std::memset(&information, kUnwritten, sizeof(information));
    outcome.status = call_client(slot, "EvtQueryDeviceInformation",
                                 [&] { return t.client.EvtQueryDeviceInformation(t.context, &information); });
    if (NT_SUCCESS(outcome.status)) {
      outcome.checks_passed = check_device_information(platform_, information);
    }
  });
}

CallOutcome ClassExtension::get_sensor_timing(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    SENSOR_TIMING timing;
    std::memset(&timing, kUnwritten, sizeof(timing));
    outcome.status =
        call_client(slot, "EvtGetSensorTiming", [&] { return t.client.EvtGetSensorTiming(t.context, &timing); });
    if (NT_SUCCESS(outcome.status)) {
      outcome.checks_passed = check_sensor_timing(platform_, timing);
    }
  });
}

CallOutcome ClassExtension::power_enable(std::size_t slot, BOOLEAN enable) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    // Starts nonzero so that a callback which never writes it is caught. The check below applies
    // even when the callback returns a failure.
    ULONG out = 0xFFFFFFFF;
    outcome.status = call_client(
        slot, "EvtPowerEnable", [&] { return t.client.EvtPowerEnable(t.context, enable, &out); }, enable);
    if (out != 0) {
      outcome.checks_passed = false;
      platform_.report("record.power_enable_out",
                       fmt::format("EvtPowerEnable left its out value {:#010x}, expected 0", out));
    }
  });
}

CallOutcome ClassExtension::start_acquisition(std::size_t slot, ULONG interval_us) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status = call_client(
        slot, "EvtStartAcquisition", [&] { return t.client.EvtStartAcquisition(t.context, interval_us); }, interval_us);
  });
}

CallOutcome ClassExtension::stop_acquisition(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status = call_client(slot, "EvtStopAcquisition", [&] { return t.client.EvtStopAcquisition(t.context); });
  });
}

CallOutcome ClassExtension::interrupt_enable(std::size_t slot, ULONG value) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status =
        call_client(slot, "EvtInterruptEnable", [&] { return t.client.EvtInterruptEnable(t.context, value); });
  });
}

// Live threads beyond those booked to other slots are put down to this one. With one thread booked
// to each of slots 0 and 1, uninitializing slot 0 allows 1; if 2 still run, 1 is reported.
void ClassExtension::check_threads_after_uninitialize(std::size_t slot) {
  auto lock = platform_.scheduler().lock();
  std::size_t allowed = 0;
  for (const auto& [other, count] : threads_by_slot_) {
    if (other != slot) allowed += count;
  }
  std::vector<std::string> live = platform_.scheduler().live_threads(true);
  if (live.size() > allowed) {
    platform_.report("thread.outlives_teardown",
                     fmt::format("{} system thread(s) still running after EvtUnInitializeDevice of device {} returned "
                                 "(running: {})",
                                 live.size() - allowed, slot, fmt::join(live, ", ")));
  }
  // Cleared even after a finding, so a thread reported here earns no allowance when another slot
  // is checked later.
  threads_by_slot_[slot] = 0;
}

CallOutcome ClassExtension::uninitialize_device(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status =
        call_client(slot, "EvtUnInitializeDevice", [&] { return t.client.EvtUnInitializeDevice(t.device, t.context); });
    // Must follow call_client, which books threads started during the callback, and must run
    // without the lock, which it takes itself.
    check_threads_after_uninitialize(slot);
  });
}

// Needs only an added device, not a registered client, so it does not go through on_target. The
// lock is held from the lookup on and handed to the framework for the removal.
CallOutcome ClassExtension::remove_device(std::size_t slot) {
  CallOutcome outcome;
  auto lock = platform_.scheduler().lock();
  auto found = devices_.find(slot);
  if (found == devices_.end()) {
    outcome.status = STATUS_NO_SUCH_DEVICE;
    outcome.note = fmt::format("there is no device {}", slot);
    return outcome;
  }
  platform_.framework().remove_device(lock, found->second.handle);
  // Erased by slot rather than through the iterator found earlier, which does no harm if the
  // record is already gone.
  devices_.erase(slot);
  // A device added to this slot later starts with no threads booked to it.
  threads_by_slot_.erase(slot);
  return outcome;
}

}  // namespace sim
