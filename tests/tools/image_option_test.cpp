// vy3310sim --image: the driver image a run loads, ahead of VY3310_IMAGE; a file that is no image, refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/tool_process.h"

namespace {

// The CSV header contains time_s, which the first test looks for as a sign that the run wrote its
// samples.
const std::vector<std::string> kShortRun = {"run", "--virtual", "--seconds", "0.2", "--format", "csv"};

// Puts --image before the run command, so it is parsed as an option of the tool itself.
std::vector<std::string> with_image(const std::string& image) {
  std::vector<std::string> arguments = {"--image", image};
  arguments.insert(arguments.end(), kShortRun.begin(), kShortRun.end());
  return arguments;
}

TEST(ImageOption, NamesTheImageAheadOfTheEnvironment) {
  // The environment names a file that does not exist, so exit code 0 shows that --image won.
  const auto result = testsupport::run_vy3310sim_with_image("/nonexistent/vy3310.so", with_image(VY3310_IMAGE_PATH));
  ASSERT_TRUE(result.failure.empty()) << result.failure;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("time_s"), std::string::npos) << "the run's samples: " << result.out;

  // The control: with the same environment and no --image, the run must fail on that path, or the
  // success above would prove nothing.
  const auto from_environment = testsupport::run_vy3310sim_with_image("/nonexistent/vy3310.so", kShortRun);
  EXPECT_NE(from_environment.exit_code, 0);
  EXPECT_NE(from_environment.err.find("/nonexistent/vy3310.so"), std::string::npos) << from_environment.err;
}

TEST(ImageOption, RefusesAMissingFileAndOneThatIsNoImage) {
  const auto missing = testsupport::run_vy3310sim(with_image("/nonexistent/vy3310.sys"));
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("/nonexistent/vy3310.sys"), std::string::npos) << missing.err;

  // Starts with the MZ signature but ends after 19 bytes, short of the 64-byte DOS header.
  const std::filesystem::path cut = std::filesystem::path(::testing::TempDir()) / "image_option_cut.sys";
  {
    // The inner scope closes the stream, so the bytes are on disk before the tool reads them.
    std::ofstream file(cut, std::ios::binary);
    file << "MZ and nothing more";
  }
  const auto refused = testsupport::run_vy3310sim(with_image(cut.string()));
  EXPECT_EQ(refused.exit_code, 1) << "the driver did not load, as for any image that fails to load";
  EXPECT_NE(refused.err.find(cut.string() + ": truncated"), std::string::npos) << refused.err;
  EXPECT_TRUE(std::filesystem::exists(cut)) << "the user's file is left as it was";
  std::filesystem::remove(cut);
}

}  // namespace
