/*
 * Collects findings in a list and turns them and their call sites into text. Reports are appended
 * and read under one mutex, and readers get copies, so they can go through them without holding
 * it. The lock-order graph is owned here but lies outside that mutex.
 */
#include "sim/verifier/verifier.h"

#include <fmt/format.h>

#include "sim/verifier/lock_order.h"

namespace sim {

CallSite CallSite::from(const PLATFORM_SITE& site) {
  CallSite result;
  if (site.Function != nullptr) result.function = site.Function;
  if (site.File != nullptr) result.file = site.File;
  result.line = site.Line;
  return result;
}

std::string CallSite::to_string() const {
  if (function.empty() && file.empty()) return "platform";
  if (file.empty()) return function;  // code without line information: function+offset
  std::string name = file;
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return fmt::format("{} ({}:{})", function, name, line);
}

std::string Finding::to_string() const {
  return fmt::format("{}[{}] {} at {}, t={}", severity == Severity::note ? "note: " : "", rule, message,
                     site.to_string(), time);
}

Verifier::Verifier() : lock_order_(std::make_unique<LockOrder>()) {}
// Defined here because destroying the unique_ptr needs the complete LockOrder, which the header
// just declares.
Verifier::~Verifier() = default;

void Verifier::report(std::string rule, std::string message, CallSite site, Ticks time, Severity severity) {
  std::lock_guard lock(mutex_);
  findings_.push_back(Finding{severity, std::move(rule), std::move(message), std::move(site), time});
}

std::vector<Finding> Verifier::findings() const {
  std::lock_guard lock(mutex_);
  return findings_;
}

std::vector<Finding> Verifier::errors() const {
  std::lock_guard lock(mutex_);
  std::vector<Finding> result;
  for (const auto& finding : findings_) {
    if (finding.severity == Severity::error) result.push_back(finding);
  }
  return result;
}

bool Verifier::clean() const {
  // Takes no lock itself: errors() does, and std::mutex must not be locked twice by one thread.
  return errors().empty();
}

// Both lists keep the order of reporting. An empty prefix matches every rule and so empties the
// list.
std::vector<Finding> Verifier::take(const std::string& rule_prefix) {
  std::lock_guard lock(mutex_);
  std::vector<Finding> taken, kept;
  for (auto& finding : findings_) {
    (finding.rule.starts_with(rule_prefix) ? taken : kept).push_back(std::move(finding));
  }
  // The elements left in findings_ were moved from; this replaces them with the ones kept.
  findings_ = std::move(kept);
  return taken;
}

std::string Verifier::report_text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& finding : findings_) text += finding.to_string() + "\n";
  return text;
}

}  // namespace sim
