// Facts about a run that only the platform sees as they happen, for a judge that decides from them rather than
// from what it can infer afterwards: each wait a thread made on several objects (what it asked for, what it got,
// when) and each call the class extension made into its client (when it began and returned, with what). The
// platform keeps a list of subscribers; each is told every fact, in the order the facts arose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"
#include "sim/time.h"

namespace sim {

class SimThread;

// One KeWaitForMultipleObjects: asked at `asked` for `objects` objects with a relative time-out (none: wait until
// one is signalled); it returned at `returned` with `result` (STATUS_WAIT_0 + index, STATUS_TIMEOUT, or a failure
// made before any wait).
struct WaitFact {
  const SimThread* thread = nullptr;
  bool system_thread = false;  // the waiter is a system thread of the driver
  std::uint32_t objects = 0;
  Ticks asked = 0;
  std::optional<Ticks> timeout;
  Ticks returned = 0;
  NTSTATUS result = STATUS_SUCCESS;
};

// One call of the class extension into a client callback of the device in `device`.
struct ClientCallFact {
  std::size_t device = 0;
  std::string_view callback;   // the callback's name in the registration ("EvtPowerEnable")
  std::uint32_t argument = 0;  // the enable flag or the interval in microseconds; 0 for the others
  Ticks start = 0;
  Ticks end = 0;
  NTSTATUS status = STATUS_SUCCESS;
};

class RunFactsObserver {
 public:
  virtual ~RunFactsObserver() = default;
  // Both are called with the platform lock held; an observer must not take it.
  virtual void on_wait(const WaitFact& fact) = 0;
  virtual void on_client_call(const ClientCallFact& fact) = 0;
};

// The subscribers of one platform.
class RunFacts {
 public:
  void subscribe(RunFactsObserver& observer) { observers_.push_back(&observer); }
  void unsubscribe(RunFactsObserver& observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
  }
  bool watched() const { return !observers_.empty(); }
  void wait_returned(const WaitFact& fact) const {
    for (RunFactsObserver* observer : observers_) observer->on_wait(fact);
  }
  void client_call_returned(const ClientCallFact& fact) const {
    for (RunFactsObserver* observer : observers_) observer->on_client_call(fact);
  }

 private:
  std::vector<RunFactsObserver*> observers_;
};

}  // namespace sim
