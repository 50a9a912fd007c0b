// Systematic faults: the scenario's own script runs once to list every fallible platform call it makes, by
// service, the driver's call site and the class-extension call in progress (or the thread); then once per such
// call with that call failed. Each of those runs must end without a hang, with a clean verifier (nothing leaked,
// no thread left running), within the invariants (tools/judging/invariants.h), and with the failure visible: a call
// that returned a failure status or an error message from the driver. A failed pause (KeDelayExecutionThread) is the
// one the driver absorbs by design.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "tools/files/scenario_file.h"
#include "tools/runs/violation.h"

namespace tools {

struct SweepCase {
  sim::Service service = sim::Service::pool_allocate;
  std::string site;   // the driver's call site
  std::string phase;  // what was going on
  std::uint64_t call = 0;
  NTSTATUS injected = 0;
  std::string outcome;    // the first failed call with its status, and the driver's first error message
  bool absorbed = false;  // no failure visible, and the service is one whose failure the driver absorbs
  std::vector<Violation> violations;
};

struct SweepReport {
  std::string file;                // the scenario's file
  std::string error;               // the scenario could not be run
  std::size_t fallible_calls = 0;  // in the run without faults
  std::array<std::size_t, sim::kServiceCount> calls_by_service{};
  std::array<std::size_t, sim::kServiceCount> sites_by_service{};
  std::vector<SweepCase> cases;
  std::size_t failed() const;
};

SweepReport sweep_faults(const Scenario& scenario, const std::filesystem::path& image);

// One line per call site, every failing run in full, a table of calls and sites by service, and a summary line.
std::string render(const SweepReport& report);

}  // namespace tools
