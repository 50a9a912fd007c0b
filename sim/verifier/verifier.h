// The platform's checks on the driver: each rule the driver breaks becomes a finding that names the rule, what
// happened and the driver's call site.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "sim/time.h"
#include "sim/verifier/call_site_lookup.h"

namespace sim {

struct CallSite {
  std::string function;
  std::string file;
  int line = 0;

  static CallSite from(const PLATFORM_SITE& site);
  std::string to_string() const;  // "Function (file:line)", or "platform" when unknown
};

// A call site kept by a record on the hot path (where an object was made, deleted or acquired): the driver's site
// as a service found it, whose texts live as long as the program, so keeping it copies three words; or, rarely, a
// site the platform names in text of its own. Made into a CallSite only when a finding or a report shows it.
class KeptSite {
 public:
  KeptSite() = default;
  explicit KeptSite(const PLATFORM_SITE& site) { set(site); }
  explicit KeptSite(CallSite site) : own_(std::move(site)) {}

  void set(const PLATFORM_SITE& site) {
    driver_ = site;
    from_driver_ = true;
    own_.function.clear();
    own_.file.clear();
    own_.line = 0;
  }
  CallSite call_site() const { return from_driver_ ? CallSite::from(driver_) : own_; }
  std::string to_string() const { return call_site().to_string(); }

 private:
  PLATFORM_SITE driver_{};
  bool from_driver_ = false;
  CallSite own_;
};

enum class Severity {
  error,  // a rule the driver broke: fails the test or run that caused it
  note,   // worth reporting, not a fault of the driver (e.g. timer-resolution requests it never pairs)
};

struct Finding {
  Severity severity = Severity::error;
  std::string rule;  // short identifier, e.g. "pool.leak", "request.use_after_delete"
  std::string message;
  CallSite site;
  Ticks time = 0;

  std::string to_string() const;
};

class LockOrder;

class Verifier {
 public:
  Verifier();
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void report(std::string rule, std::string message, CallSite site, Ticks time, Severity severity = Severity::error);
  std::vector<Finding> findings() const;
  std::vector<Finding> errors() const;
  // No error findings (notes do not count).
  bool clean() const;
  // Takes the findings whose rule starts with the prefix out of the list, for tests that provoke them on purpose.
  std::vector<Finding> take(const std::string& rule_prefix);
  std::string report_text() const;

  // The order the driver's threads take its wait locks in ("wait_lock.order_cycle" findings come from it), for
  // tools that show it. Guarded by the platform lock.
  LockOrder& lock_order() { return *lock_order_; }
  const LockOrder& lock_order() const { return *lock_order_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Finding> findings_;
  std::unique_ptr<LockOrder> lock_order_;
};

}  // namespace sim
