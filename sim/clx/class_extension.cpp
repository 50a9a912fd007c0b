// The class extension's own state: how it is installed on its platform, what it shows of what it saw, and the
// checks when a device goes or the image is unloaded. Its six services are in services.cpp (the plain functions a
// driver calls, in entry_points.cpp; the records they check, in record_checks.cpp), its calls into the client in
// client_calls.cpp.
#include "sim/clx/class_extension.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace sim {

ClassExtension::ClassExtension(Platform& platform, ClassExtensionOptions options)
    : platform_(platform), context_size_(options.client_context_size), keep_samples_(options.keep_samples) {
  if (context_size_ == 0) throw std::invalid_argument(std::string(kNoClientContextSize));
  auto lock = platform_.scheduler().lock();
  previous_ = platform_.class_extension();
  platform_.set_class_extension(functions());
  platform_.set_class_extension_instance(this);
  platform_.framework().set_removal_observer([this](FrameworkObject& object) { on_removed(object); });
}

ClassExtension::~ClassExtension() {
  auto lock = platform_.scheduler().lock();
  platform_.framework().set_removal_observer(nullptr);
  platform_.set_class_extension_instance(nullptr);
  platform_.set_class_extension(previous_);
}

void ClassExtension::withhold_client_context(bool withhold) {
  auto lock = platform_.scheduler().lock();
  withhold_context_ = withhold;
}

bool ClassExtension::registered() const {
  auto lock = platform_.scheduler().lock();
  return registered_;
}
WDFDRIVER ClassExtension::client_driver() const {
  auto lock = platform_.scheduler().lock();
  return registered_ ? driver_ : nullptr;
}
std::u16string ClassExtension::client_registry_path() const {
  auto lock = platform_.scheduler().lock();
  return registry_path_;
}
std::size_t ClassExtension::registrations() const {
  auto lock = platform_.scheduler().lock();
  return registrations_;
}
std::size_t ClassExtension::unregistrations() const {
  auto lock = platform_.scheduler().lock();
  return unregistrations_;
}
std::vector<CollectedSample> ClassExtension::samples() const {
  auto lock = platform_.scheduler().lock();
  return samples_;
}
std::size_t ClassExtension::samples_received() const {
  auto lock = platform_.scheduler().lock();
  return samples_received_;
}
WDFDEVICE ClassExtension::device(std::size_t slot) const {
  auto lock = platform_.scheduler().lock();
  auto found = devices_.find(slot);
  return found != devices_.end() ? found->second.handle : nullptr;
}
void* ClassExtension::client_context(std::size_t slot) const {
  auto lock = platform_.scheduler().lock();
  auto found = devices_.find(slot);
  return found != devices_.end() ? found->second.context : nullptr;
}

void ClassExtension::on_removed(FrameworkObject& object) {
  if (object.kind != ObjectKind::device) return;
  std::optional<std::size_t> slot = slot_of(static_cast<WDFDEVICE>(platform_.framework().handle_of(object)));
  if (!slot) return;
  const DeviceRecord& record = devices_.at(*slot);
  if (record.context != nullptr) {
    const std::uint8_t* guard = record.context + context_size_;
    std::size_t changed = 0;
    std::optional<std::size_t> first;
    for (std::size_t index = 0; index < kGuardSize; ++index) {
      if (guard[index] == kGuardByte) continue;
      ++changed;
      if (!first) first = index;
    }
    if (changed != 0) {
      platform_.report("context.overrun",
                       fmt::format("the client wrote past its context of {} bytes (device {}): {} of the {} guard "
                                   "bytes changed, the first at offset {} now {:#04x}",
                                   context_size_, *slot, changed, kGuardSize, context_size_ + *first, guard[*first]));
    }
  }
  devices_.erase(*slot);
}

void ClassExtension::image_unloaded() {
  auto lock = platform_.scheduler().lock();
  if (registered_) {
    platform_.report("class_extension.client_still_registered",
                     "the driver image was unloaded without SENSOR_CLX_UnregisterClient");
    registered_ = false;
    client_ = CLIENT_REGISTRATION{};
  }
  driver_ = nullptr;
}

}  // namespace sim
