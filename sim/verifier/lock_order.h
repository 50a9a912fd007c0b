// The order in which the driver's threads take its wait locks, as a graph: an edge A -> B each time a thread
// waits for B while it holds A. A cycle in the graph is an order two acquires can deadlock on, whether or not they
// did in the run that recorded it. Acquires with a time-out record no edge, since they cannot wait forever; the
// locks they take still count as held. Guarded by the platform lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/verifier/verifier.h"

namespace sim {

class SimThread;

class LockOrder {
 public:
  using LockId = std::uint32_t;

  // One order seen: `to` waited for at to_site while `from`, acquired at from_site, was held.
  struct Edge {
    LockId from = 0;
    LockId to = 0;
    CallSite from_site;
    CallSite to_site;
    std::size_t times = 0;  // how often this order was taken
  };

  // A lock a thread holds, and where it took it.
  struct Held {
    LockId lock = 0;
    KeptSite site;
  };

  // Where a lock was created, for the findings and the summary.
  void created(LockId lock, const CallSite& site);

  // A blocking acquire of `lock` at `site` by `thread`: records an edge from every lock the thread holds. For each
  // new edge that closes a cycle, the cycle, starting with that edge and following the recorded order back to its
  // first lock.
  std::vector<std::vector<Edge>> waiting(const SimThread* thread, LockId lock, const CallSite& site);
  // The thread now holds the lock.
  void acquired(const SimThread* thread, LockId lock, const KeptSite& site);
  void released(const SimThread* thread, LockId lock);
  // The lock is gone: nobody holds it any more. Its edges stay, as a record of the run.
  void forget(LockId lock);

  std::vector<Held> held_by(const SimThread* thread) const;
  bool holds_any(const SimThread* thread) const;
  std::vector<Edge> edges() const;
  // Each cycle found so far, as its edges.
  const std::vector<std::vector<Edge>>& cycles() const { return cycles_; }
  // One line per edge ("wait lock #1 -> wait lock #2: 3 time(s), first with ..."), per cycle, and per lock in
  // either with where it was created.
  std::string summary() const;
  // The finding's text for a cycle.
  std::string describe(const std::vector<Edge>& cycle) const;
  static std::string label(LockId lock);  // "wait lock #3"

 private:
  std::optional<std::vector<Edge>> path(LockId from, LockId to) const;
  std::string created_text(LockId lock) const;

  std::map<std::pair<LockId, LockId>, Edge> edges_;
  std::map<const SimThread*, std::vector<Held>> held_;
  std::map<LockId, CallSite> created_;
  std::vector<std::vector<Edge>> cycles_;
};

}  // namespace sim
