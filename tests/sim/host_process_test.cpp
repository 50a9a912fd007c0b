// Running a program directly: its output collected, and nothing of it left in the working folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sim/host/process.h"

namespace {

namespace fs = std::filesystem;

TEST(RunProcess, CollectsTheOutputAndLeavesNoFileBehind) {
  // mkdtemp replaces the six X characters in place, so the buffer must be writable and names the
  // real folder only after the call succeeds.
  std::string pattern = (fs::temp_directory_path() / "vy-process-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  sim::host::ProcessOptions options;
  options.work_dir = folder;
  for (int run = 0; run < 3; ++run) {
    const auto result = sim::host::run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, options);
    ASSERT_TRUE(result.ran()) << result.failure;
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
  }
  // A program that cannot be found is reported through ran(), not as an exit code. The emptiness
  // check follows this call so that it covers the failed start as well as the three completed
  // runs.
  const auto missing = sim::host::run_process({"vy-no-such-program"}, options);
  EXPECT_FALSE(missing.ran());
  EXPECT_TRUE(fs::is_empty(folder));
  fs::remove_all(folder);
}

}  // namespace
