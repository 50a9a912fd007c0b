/*
 * Builds a graph of lock order from the acquires threads report and looks for cycles in it. A
 * blocking acquire goes through waiting() first, which reads the thread's held list and adds
 * edges, then through acquired(), which extends that list; released() and forget() shrink it. A
 * search by path() runs just when an edge is new. Edges and cycles stay for the summary even after
 * a lock is gone. Nothing here takes a mutex, so callers must serialise the calls.
 */
#include "sim/verifier/lock_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace sim {

// A second report of the same id changes nothing: the first site is kept.
void LockOrder::created(LockId lock, const CallSite& site) {
  created_.try_emplace(lock, site);
}

std::string LockOrder::label(LockId lock) {
  return fmt::format("wait lock #{}", lock);
}

// Holding 1 and waiting for 2 records 1 -> 2. If a thread later holds 2 and waits for 1, the new
// edge is 2 -> 1, path(1, 2) finds 1 -> 2, and the cycle returned is {2 -> 1, 1 -> 2}. The lock is
// not added to the held list here.
std::vector<std::vector<LockOrder::Edge>> LockOrder::waiting(const SimThread* thread, LockId lock,
                                                             const CallSite& site) {
  std::vector<std::vector<Edge>> closed;
  auto holding = held_.find(thread);
  if (holding == held_.end()) return closed;
  for (const Held& held : holding->second) {
    if (held.lock == lock) continue;  // a recursive acquire is a finding of its own
    // A known edge keeps the sites of its first occurrence; repeats raise the count alone.
    auto [entry, added] = edges_.try_emplace({held.lock, lock}, Edge{held.lock, lock, held.site.call_site(), site, 0});
    ++entry->second.times;
    // A known edge was searched when it was added. A cycle completed later is found by the edge
    // that completes it, so repeats give no second finding.
    if (!added) continue;
    // The new edge closes a cycle when the lock waited for already leads back to the one held.
    if (std::optional<std::vector<Edge>> back = path(lock, held.lock)) {
      std::vector<Edge> cycle{entry->second};
      cycle.insert(cycle.end(), back->begin(), back->end());
      cycles_.push_back(cycle);
      closed.push_back(std::move(cycle));
    }
  }
  return closed;
}

// A recursive acquire adds a second entry, so it takes a matching number of releases.
void LockOrder::acquired(const SimThread* thread, LockId lock, const KeptSite& site) {
  held_[thread].push_back(Held{lock, site});
}

void LockOrder::released(const SimThread* thread, LockId lock) {
  auto holding = held_.find(thread);
  if (holding == held_.end()) return;
  auto& locks = holding->second;
  auto last = std::find_if(locks.rbegin(), locks.rend(), [lock](const Held& held) { return held.lock == lock; });
  // Drops the latest acquire. A reverse iterator's base() is one past its element, hence the
  // std::next: releasing 1 from {1, 2, 1} erases index 2.
  if (last != locks.rend()) locks.erase(std::next(last).base());
  // The thread's entry stays, empty, so its next acquire reuses it.
}

bool LockOrder::holds_any(const SimThread* thread) const {
  auto holding = held_.find(thread);
  return holding != held_.end() && !holding->second.empty();
}

void LockOrder::forget(LockId lock) {
  for (auto holding = held_.begin(); holding != held_.end();) {
    std::erase_if(holding->second, [lock](const Held& held) { return held.lock == lock; });
    // Also drops entries that released() left empty; erase() returns the next iterator, so the
    // loop stays valid.
    holding = holding->second.empty() ? held_.erase(holding) : std::next(holding);
  }
}

std::vector<LockOrder::Held> LockOrder::held_by(const SimThread* thread) const {
  auto holding = held_.find(thread);
  return holding != held_.end() ? holding->second : std::vector<Held>{};
}

std::vector<LockOrder::Edge> LockOrder::edges() const {
  std::vector<Edge> result;
  for (const auto& [key, edge] : edges_) result.push_back(edge);
  return result;
}

// The shortest recorded chain of edges from one lock to another, found breadth first.
std::optional<std::vector<LockOrder::Edge>> LockOrder::path(LockId from, LockId to) const {
  // Maps each lock reached to the edge that first reached it. The start has null, which ends the
  // walk back. The pointers hold because the search does not change edges_.
  std::map<LockId, const Edge*> reached_by{{from, nullptr}};
  std::deque<LockId> frontier{from};
  while (!frontier.empty()) {
    const LockId node = frontier.front();
    frontier.pop_front();
    // Keys sort by first lock, then second, so the edges leaving a node are adjacent and begin at
    // {node, 0}.
    for (auto edge = edges_.lower_bound({node, 0}); edge != edges_.end() && edge->first.first == node; ++edge) {
      const LockId next = edge->first.second;
      // Skipping locks already reached keeps the shortest chain and ends the search on a cyclic
      // graph.
      if (!reached_by.try_emplace(next, &edge->second).second) continue;
      if (next == to) {
        std::vector<Edge> chain;
        for (LockId at = to; reached_by.at(at) != nullptr; at = reached_by.at(at)->from) {
          chain.push_back(*reached_by.at(at));
        }
        std::reverse(chain.begin(), chain.end());
        return chain;
      }
      frontier.push_back(next);
    }
  }
  return std::nullopt;
}

std::string LockOrder::created_text(LockId lock) const {
  auto found = created_.find(lock);
  return fmt::format("{} created at {}", label(lock), found != created_.end() ? found->second.to_string() : "platform");
}

// Expects the closing edge first, as waiting() builds it. {2 -> 1, 1 -> 2} reads "wait lock #2 ->
// wait lock #1 -> wait lock #2".
std::string LockOrder::describe(const std::vector<Edge>& cycle) const {
  if (cycle.empty()) return {};
  const Edge& closing = cycle.front();
  std::string order = label(closing.from);
  for (const Edge& edge : cycle) order += " -> " + label(edge.to);
  std::string text =
      fmt::format("{} waited for while holding {} (acquired at {}) closes the lock-order cycle {}; taken before:",
                  label(closing.to), label(closing.from), closing.from_site.to_string(), order);
  for (std::size_t index = 1; index < cycle.size(); ++index) {
    const Edge& edge = cycle[index];
    text += fmt::format("{} {} acquired at {} while holding {} (acquired at {})", index == 1 ? "" : ";", label(edge.to),
                        edge.to_site.to_string(), label(edge.from), edge.from_site.to_string());
  }
  for (const Edge& edge : cycle) text += "; " + created_text(edge.from);
  return text;
}

std::string LockOrder::summary() const {
  std::string text;
  std::map<LockId, bool> locks;
  for (const auto& [key, edge] : edges_) {
    text +=
        fmt::format("{} -> {}: {} time(s), first with the one acquired at {} and the other at {}\n", label(edge.from),
                    label(edge.to), edge.times, edge.from_site.to_string(), edge.to_site.to_string());
    // The map serves as a sorted set, so a lock with several edges gets one creation line.
    locks[edge.from] = locks[edge.to] = true;
  }
  for (const auto& cycle : cycles_) text += "cycle: " + describe(cycle) + "\n";
  for (const auto& [lock, seen] : locks) text += created_text(lock) + "\n";
  return text;
}

}  // namespace sim
