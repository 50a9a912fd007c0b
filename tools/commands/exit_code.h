// The tool's exit codes: 0 success, 1 the run found a failure, 2 bad usage or input.
#pragma once

namespace tools {

constexpr int kExitFailure = 1;  // the run found a failure
constexpr int kExitUsage = 2;    // bad usage or input

}  // namespace tools
