// The `run` command as a long-running program: outputs opened before the run and checked to the last byte, written
// as the run goes, completed when the run is interrupted, and a failed bring-up torn down as the class extension
// would. Each test runs the tool in a folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/process.h"
#include "tests/support/tool_process.h"
#include "tools/board/board_build.h"
#include "tools/files/board_description.h"
#include "tools/judging/run_summary.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using testsupport::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A folder of the test's own, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vy3310sim-run-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Every name in the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

struct Limits {
  std::optional<rlim_t> file_size;  // RLIMIT_FSIZE, with SIGXFSZ ignored so a write past it fails with EFBIG
  std::string tmpdir;               // TMPDIR for the tool, when given
  std::string program;              // another copy of the tool to run, when given
  std::string image;                // VY3310_IMAGE for the tool, when given
};

// The tool started in `folder` with its standard output and error in files (stdout: any path, e.g. /dev/full).
class Tool {
 public:
  Tool(const TempFolder& folder, std::vector<std::string> arguments, std::string stdout_path = {}, Limits limits = {})
      : err_path_(folder / "stderr.txt") {
    if (stdout_path.empty()) stdout_path = (folder / "stdout.txt").string();
    out_path_ = stdout_path;
    arguments.insert(arguments.begin(), limits.program.empty() ? std::string(VY3310SIM_PATH) : limits.program);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string dir = folder.path().string();
    const std::string err = err_path_.string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!limits.tmpdir.empty() && std::string_view(*entry).starts_with("TMPDIR=")) continue;
      if (std::string_view(*entry).starts_with("VY3310_IMAGE=")) continue;
      environment.emplace_back(*entry);
    }
    if (!limits.tmpdir.empty()) environment.push_back("TMPDIR=" + limits.tmpdir);
    if (!limits.image.empty()) environment.push_back("VY3310_IMAGE=" + limits.image);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (limits.file_size) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {*limits.file_size, *limits.file_size};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || error < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(error, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Tool() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The exit code (128 + the signal when a signal ended it), waiting at most `limit`; -1 on time-out.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code_;
  }
  // Waits (at most 30 s) until `ready` holds; false on time-out or when the tool ended first.
  template <typename Ready>
  bool wait_until(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void signal(int number) const { ::kill(pid_, number); }
  // The tool has its handler for `number` in place (its SigCgt mask in /proc says so).
  bool catches(int number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1) != 0;
    }
    return false;
  }
  std::string err() const { return read_file(err_path_); }
  std::string out() const { return read_file(out_path_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  fs::path err_path_;
  fs::path out_path_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The hidden temporary file beside `name` the tool writes to until the end, if there is one.
std::optional<fs::path> partial_of(const TempFolder& folder, const std::string& name) {
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().filename().string().starts_with("." + name + ".partial-")) return entry.path();
  }
  return std::nullopt;
}

// Each output the tool cannot open is refused before any work, with the file and the system's reason.
TEST(RunOutputs, AnOutputThatCannotBeOpenedIsRefusedBeforeTheRun) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  fs::create_directory(folder / "a_folder");
  struct Case {
    std::vector<std::string> option;
    std::string named, reason;
  };
  const std::vector<Case> cases = {
      {{"--out", "/nonexistent/x.csv"}, "/nonexistent/x.csv", "No such file or directory"},
      {{"--bus-log", "/nonexistent/bus.log"}, "/nonexistent/bus.log", "No such file or directory"},
      {{"--debug-log", "/nonexistent/debug.log"}, "/nonexistent/debug.log", "No such file or directory"},
      {{"--plot", "/nonexistent/plot.svg"}, "/nonexistent/plot.svg", "No such file or directory"},
      {{"--out", (folder / "a_folder").string()}, (folder / "a_folder").string(), "Is a directory"},
      {{"--plot", (folder / "plot.txt").string()}, "plot", ".png or .svg"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"run", "--virtual", "--seconds", "36000", "--interval-ms", "10"};
    arguments.insert(arguments.end(), c.option.begin(), c.option.end());
    Tool tool(folder, arguments);
    EXPECT_EQ(tool.wait(), 2) << c.named;
    const std::string err = tool.err();
    EXPECT_TRUE(contains(err, c.named)) << err;
    EXPECT_TRUE(contains(err, c.reason)) << err;
    // Nothing ran: no board banner, no summary.
    EXPECT_FALSE(contains(err, "virtual time")) << err;
    EXPECT_FALSE(contains(err, "samples")) << err;
  }
  for (const auto& name : folder.names()) EXPECT_TRUE(name == "a_folder" || name.starts_with("std")) << name;
}

// A device or a pipe named as an output is written as it is, never replaced by a file.
TEST(RunOutputs, ADeviceOrAPipeIsWrittenDirectly) {
  TempFolder folder;
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  std::string from_pipe;
  std::thread reader([&] { from_pipe = read_file(folder / "pipe"); });
  Tool tool(folder, {"run", "--virtual", "--seconds", "1", "--format", "csv", "--out", "/dev/null", "--bus-log",
                     (folder / "pipe").string()});
  EXPECT_EQ(tool.wait(), 0) << tool.err();
  reader.join();
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_fifo(folder / "pipe"));
  EXPECT_TRUE(contains(from_pipe, "i2c1 0x0C  W 00 | R 48")) << from_pipe;  // the identity read, first
}

// Standard output that cannot take the samples (or a command's report) is a failure that says what was lost.
TEST(RunOutputs, StandardOutputThatFailsIsAFailure) {
  TempFolder folder;
  const std::vector<std::vector<std::string>> commands = {
      {"run", "--virtual", "--seconds", "1"},
      {"rotm", "0 -1 0", "1 0 0", "0 0 1"},
      {"scenario", VY3310_SOURCE_DIR "/scenarios/default_run.toml"},
  };
  for (const auto& command : commands) {
    Tool tool(folder, command, "/dev/full");
    EXPECT_EQ(tool.wait(), 1) << command[0];
    const std::string err = tool.err();
    EXPECT_TRUE(contains(err, "standard output: No space left on device")) << err;
  }
  Tool run(folder, {"run", "--virtual", "--seconds", "1"}, "/dev/full");
  ASSERT_EQ(run.wait(), 1);
  EXPECT_TRUE(contains(run.err(), "lost")) << run.err();
}

// A write that fails part way (here the file-size limit) stops the run, removes the file cut short, keeps the
// summary and exits 1.
TEST(RunOutputs, AWriteErrorStopsTheRunAndLeavesNoFileCutShort) {
  TempFolder folder;
  Tool tool(folder,
            {"run", "--virtual", "--seconds", "36000", "--interval-ms", "10", "--format", "csv", "--out", "samples.csv",
             "--bus-log", "bus.log"},
            {}, Limits{64 * 1024, {}, {}, {}});
  ASSERT_EQ(tool.wait(), 1) << tool.err();
  const std::string err = tool.err();
  EXPECT_TRUE(contains(err, "File too large")) << err;
  EXPECT_TRUE(contains(err, "not written")) << err;
  EXPECT_TRUE(contains(err, "the run was stopped at")) << err;
  EXPECT_TRUE(contains(err, "verifier findings  0")) << err;  // the device was torn down properly
  for (const auto& name : folder.names()) {
    EXPECT_FALSE(name.find(".partial-") != std::string::npos) << name;
  }
}

// While the run goes, the samples are already on their way to the file (flushed at least once a second), under a
// temporary name: the file asked for appears only when complete.
TEST(RunOutputs, SamplesAreWrittenAsTheRunGoesUnderATemporaryName) {
  TempFolder folder;
  Tool tool(folder, {"run", "--virtual", "--seconds", "360000", "--interval-ms", "10", "--format", "csv", "--out",
                     "samples.csv"});
  std::optional<fs::path> partial;
  ASSERT_TRUE(tool.wait_until([&] {
    partial = partial_of(folder, "samples.csv");
    return partial && fs::file_size(*partial) > 100000;
  })) << tool.err();
  EXPECT_FALSE(fs::exists(folder / "samples.csv"));
  const std::string so_far = read_file(*partial);
  EXPECT_TRUE(so_far.starts_with("timestamp_100ns,")) << so_far.substr(0, 100);
  tool.signal(SIGKILL);
  tool.wait();
  EXPECT_FALSE(fs::exists(folder / "samples.csv"));
}

// SIGINT and SIGTERM end a run cleanly: the device torn down, the files completed and put in place, the summary
// marked as interrupted, and the exit code of the signal.
TEST(RunInterruption, ASignalStopsTheRunCleanly) {
  struct Case {
    int signal;
    const char* name;
    bool virtual_time;
    int exit_code;
  };
  for (const Case c :
       {Case{SIGINT, "SIGINT", true, 130}, Case{SIGTERM, "SIGTERM", true, 143}, Case{SIGINT, "SIGINT", false, 130}}) {
    TempFolder folder;
    std::vector<std::string> arguments = {"run",      "--seconds",   "360000",   "--interval-ms", "10",
                                          "--format", "csv",         "--out",    "samples.csv",   "--bus-log",
                                          "bus.log",  "--debug-log", "debug.log"};
    if (c.virtual_time) arguments.push_back("--virtual");
    Tool tool(folder, arguments);
    // Underway: samples have been flushed to the temporary file.
    ASSERT_TRUE(tool.wait_until([&] {
      auto partial = partial_of(folder, "samples.csv");
      return partial && fs::file_size(*partial) > 200;
    })) << tool.err();
    tool.signal(c.signal);
    ASSERT_EQ(tool.wait(std::chrono::seconds(20)), c.exit_code) << c.name << "\n" << tool.err();
    const std::string err = tool.err();
    EXPECT_TRUE(contains(err, std::string("interrupted        by ") + c.name)) << err;
    EXPECT_TRUE(contains(err, "verifier findings  0")) << err;
    EXPECT_FALSE(contains(err, "ended with")) << err;  // every teardown step succeeded
    const std::vector<std::string> samples = lines_of(read_file(folder / "samples.csv"));
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(samples.front(), "timestamp_100ns,time_s,x_ut,y_ut,z_ut,magnitude_ut,heading_deg");
    // Complete to the last line, which has all its fields.
    EXPECT_EQ(std::count(samples.back().begin(), samples.back().end(), ','), 6) << samples.back();
    EXPECT_TRUE(contains(err, "samples            " + std::to_string(samples.size() - 1) + " in")) << err;
    // The bus log holds the teardown: the chip put in power-down mode (CNTL1 written 0x10: 16-bit output, off).
    const std::vector<std::string> bus = lines_of(read_file(folder / "bus.log"));
    ASSERT_FALSE(bus.empty());
    EXPECT_TRUE(contains(bus.back(), "W 0a 10")) << bus.back();
    for (const auto& name : folder.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

// A board whose chip does not answer with the right identity fails its bring-up: the device is torn down (no
// teardown findings), the failure is reported, nothing is started, and the summary says there were no samples.
TEST(RunBringUp, AFailedBringUpStopsTheSequenceAndTearsTheDeviceDown) {
  TempFolder folder;
  Tool tool(folder,
            {"run", "--virtual", "--seconds", "5", "--board", VY3310_SOURCE_DIR "/scenarios/boards/wrong_identity.toml",
             "--format", "csv", "--out", "s.csv", "--bus-log", "bus.log", "--debug-log", "debug.log"});
  ASSERT_EQ(tool.wait(), 1) << tool.err();
  const std::string err = tool.err();
  EXPECT_TRUE(contains(err, "bring-up failed at initialize_hardware")) << err;
  // Its one error message is the one driver error.
  const std::vector<std::string> debug = lines_of(read_file(folder / "debug.log"));
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(contains(debug[0], "Vyl3310InitializeHardware Error! DeviceId unexpected")) << debug[0];
  EXPECT_TRUE(contains(err, "driver errors      1")) << err;
  EXPECT_TRUE(contains(err, "samples            none")) << err;
  EXPECT_FALSE(contains(err, "heading error")) << err;
  EXPECT_TRUE(contains(err, "verifier findings  0")) << err;
  EXPECT_EQ(lines_of(read_file(folder / "s.csv")).size(), 1u);  // the header only
  // Never powered on: no write of a measurement mode to CNTL1 (0x0A) after the failed identity read.
  for (const auto& line : lines_of(read_file(folder / "bus.log"))) {
    EXPECT_FALSE(contains(line, "W 0a 16")) << line;
    EXPECT_FALSE(contains(line, "W 0a 18")) << line;
  }
}

// The streaming percentiles are the exact ones at the resolution printed.
TEST(RunSummary, HistogramPercentilesAreExactAtTheirResolution) {
  tools::ExactHistogram histogram(0.1);
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) values.push_back(static_cast<double>((i * 7919) % 1000) / 10.0);  // 0.0 .. 99.9
  for (double value : values) histogram.add(value);
  const tools::Percentiles p = histogram.percentiles();
  EXPECT_NEAR(p.p50, 49.9, 1e-9);  // the 500th smallest of 0.0, 0.1, ... 99.9
  EXPECT_NEAR(p.p99, 98.9, 1e-9);  // the 990th
  EXPECT_DOUBLE_EQ(p.max, 99.9);
  EXPECT_EQ(histogram.bins(), 1000u);
  // A million more of a few values add no bins beyond those values.
  for (int i = 0; i < 1'000'000; ++i) histogram.add(i % 2 == 0 ? 0.0 : 5.0);
  EXPECT_EQ(histogram.bins(), 1000u);
  // 500,001 zeros and 49 values from 0.1 to 4.9 lie below the middle of 1,001,000: it is at 5.0.
  EXPECT_NEAR(histogram.percentiles().p50, 5.0, 1e-9);
  EXPECT_NEAR(histogram.percentiles().p99, 5.0, 1e-9);
}

TEST(RunSummary, NoSamplesSaySoInsteadOfFigures) {
  tools::Summary summary;
  summary.driver_errors = 2;
  const std::string text = tools::render(summary);
  EXPECT_TRUE(contains(text, "samples            none")) << text;
  EXPECT_FALSE(contains(text, "heading error")) << text;
  EXPECT_FALSE(contains(text, "0.00°")) << text;
  EXPECT_TRUE(contains(text, "driver errors      2")) << text;
}

// The driver's errors are the error-level lines of its debug output (severity 0); a line at another level is not
// one, wherever it comes from.
TEST(RunSummary, DriverErrorsAreTheErrorLevelDebugLines) {
  const tools::BuiltBoard built = tools::build_board(tools::BoardDescription{});
  tools::SummaryBuilder summary(sim::milliseconds(100), built.motion);
  for (ULONG level : {0u, 3u, 0u, 1u, 2u}) summary.add(sim::DebugRecord{0, "worker", 101, level, "a line\n"});
  const tools::Summary result = summary.finish(0);
  EXPECT_EQ(result.driver_errors, 2u);
  EXPECT_TRUE(contains(tools::render(result), "driver errors      2")) << tools::render(result);
}

// The plot: a file name that would break or subvert a script is only a name; gnuplot's private folder goes; a
// long run is thinned to min/max per pixel column; an empty run says there is nothing to plot.
TEST(RunPlot, AnyFileNameIsSafeAndNothingIsLeftBehind) {
  TempFolder folder;
  fs::create_directory(folder / "tmp");
  const std::string name = "it's \"a\" plot';system('touch pwned');'.svg";
  Tool tool(folder, {"run", "--virtual", "--seconds", "2", "--plot", name}, {},
            Limits{std::nullopt, (folder / "tmp").string(), {}, {}});
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  ASSERT_TRUE(fs::exists(folder / name)) << tool.err();
  EXPECT_TRUE(contains(read_file(folder / name), "<svg"));
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  EXPECT_FALSE(fs::exists(folder / "tmp" / "pwned"));
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));  // gnuplot's folder and its output files are gone
}

TEST(RunPlot, ALongRunIsThinnedAndAnEmptyRunSaysSo) {
  TempFolder folder;
  Tool hour(folder, {"run", "--virtual", "--seconds", "3600", "--interval-ms", "10", "--plot", "hour.svg"});
  ASSERT_EQ(hour.wait(), 0) << hour.err();
  const std::string svg = read_file(folder / "hour.svg");
  EXPECT_TRUE(contains(svg, "min/max per column")) << svg.substr(0, 400);
  EXPECT_LT(svg.size(), 2'000'000u);  // 1000 columns, not 350,000 points
  // A board whose bring-up fails delivers no sample at all.
  Tool empty(folder, {"run", "--virtual", "--seconds", "1", "--board",
                      VY3310_SOURCE_DIR "/scenarios/boards/wrong_identity.toml", "--plot", "empty.png"});
  EXPECT_EQ(empty.wait(), 1);
  EXPECT_TRUE(contains(empty.err(), "no samples to plot")) << empty.err();
  EXPECT_FALSE(fs::exists(folder / "empty.png"));
}

// An output named through a symbolic link is written to the file the link names; the link stays a link. The file
// replaced keeps its permissions; its other hard links keep the old contents (the new file takes only this name).
TEST(RunOutputs, ALinkIsWrittenThroughAndAReplacedFileKeepsItsMode) {
  TempFolder folder;
  std::ofstream(folder / "target.csv") << "old\n";
  ASSERT_EQ(::chmod((folder / "target.csv").c_str(), 0640), 0);
  fs::create_hard_link(folder / "target.csv", folder / "other_name.csv");
  fs::create_symlink("target.csv", folder / "link.csv");
  fs::create_directory(folder / "sub");
  fs::create_symlink("../new.csv", folder / "sub" / "dangling.csv");  // names a file not made yet
  Tool tool(folder, {"run", "--virtual", "--seconds", "1", "--format", "csv", "--out", "link.csv", "--bus-log",
                     "sub/dangling.csv"});
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  EXPECT_TRUE(fs::is_symlink(folder / "link.csv"));
  EXPECT_EQ(fs::read_symlink(folder / "link.csv"), "target.csv");
  EXPECT_TRUE(read_file(folder / "target.csv").starts_with("timestamp_100ns,"));
  struct stat status {};
  ASSERT_EQ(::stat((folder / "target.csv").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(folder / "other_name.csv"), "old\n");
  EXPECT_TRUE(fs::is_symlink(folder / "sub" / "dangling.csv"));
  EXPECT_TRUE(contains(read_file(folder / "new.csv"), "i2c1 0x0C  W 00 | R 48"));
  for (const auto& name : folder.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
}

// Two outputs that are one file, or an output that is one of the inputs, are refused before any work, whatever the
// spelling (another path, a link, a hard link); the inputs are left as they were.
TEST(RunOutputs, OutputsThatAreOneFileOrAnInputAreRefused) {
  TempFolder folder;
  const std::string board = read_file(VY3310_SOURCE_DIR "/scenarios/boards/reference.toml");
  std::ofstream(folder / "board.toml") << board;
  std::ofstream(folder / "existing.log") << "kept\n";
  fs::create_hard_link(folder / "existing.log", folder / "hard.log");
  fs::create_symlink("board.toml", folder / "board_link.toml");
  const std::string scenario = read_file(VY3310_SOURCE_DIR "/scenarios/default_run.toml");
  std::ofstream(folder / "s.toml") << scenario;
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  const std::vector<std::string> run = {"run", "--virtual", "--seconds", "1"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = run;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  const std::vector<Case> cases = {
      {with({"--out", "x.csv", "--bus-log", "./x.csv"}), "--out and --bus-log name the same file"},
      {with({"--bus-vcd", "bus.vcd", "--bus-log", "sub/../bus.vcd"}), "--bus-log and --bus-vcd name the same file"},
      {with({"--out", "p.svg", "--plot", "p.svg"}), "--out and --plot name the same file"},
      {with({"--debug-log", "existing.log", "--bus-log", "hard.log"}), "--bus-log and --debug-log name the same"},
      {with({"--board", "board.toml", "--out", "board_link.toml"}), "--out board_link.toml is the board file"},
      {with({"--board", "board_link.toml", "--debug-log", "board.toml"}), "--debug-log board.toml is the board file"},
      {{"scenario", "s.toml", "--bus-vcd", "s.toml"}, "--bus-vcd s.toml is the scenario file"},
      {{"explore", "--scenario", "s.toml", "--seeds", "1", "--json", "./s.toml"}, "--json ./s.toml is the scenario"},
  };
  fs::create_directory(folder / "sub");
  for (const Case& c : cases) {
    Tool tool(folder, c.arguments);
    EXPECT_EQ(tool.wait(), 2) << c.said;
    const std::string err = tool.err();
    EXPECT_TRUE(contains(err, c.said)) << err;
    EXPECT_FALSE(contains(err, "virtual time")) << err;  // refused before any work
    EXPECT_EQ(read_file(folder / "board.toml"), board);
    EXPECT_EQ(read_file(folder / "s.toml"), scenario);
    EXPECT_EQ(read_file(folder / "existing.log"), "kept\n");
    EXPECT_TRUE(fs::is_symlink(folder / "board_link.toml"));
  }
  for (const auto& name : folder.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  // Two devices are not one file: /dev/null may take several outputs.
  Tool devices(folder, with({"--out", "/dev/null", "--bus-log", "/dev/null"}));
  EXPECT_EQ(devices.wait(), 0) << devices.err();
}

// A reader that goes away (a closed pipe) is a failed write: the run stops, tears the device down, says what was
// lost and leaves no hidden partial file, for standard output and for a named output alike.
TEST(RunOutputs, AClosedPipeIsAWriteErrorWithTeardownAndSummary) {
  for (const bool named : {false, true}) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    std::thread reader([&] {
      const int fd = ::open((folder / "pipe").c_str(), O_RDONLY);
      char start[100];
      [[maybe_unused]] const ssize_t got = ::read(fd, start, sizeof start);
      ::close(fd);
    });
    std::vector<std::string> arguments = {"run", "--virtual", "--seconds", "36000",     "--interval-ms",
                                          "10",  "--format",  "csv",       "--bus-log", "bus.log"};
    if (named) {
      arguments.insert(arguments.end(), {"--out", (folder / "pipe").string()});
    }
    Tool tool(folder, arguments, named ? std::string() : (folder / "pipe").string());
    const int code = tool.wait();
    reader.join();
    ASSERT_EQ(code, 1) << tool.err();
    const std::string err = tool.err();
    EXPECT_TRUE(contains(err, "Broken pipe")) << err;
    EXPECT_TRUE(contains(err, "the run was stopped at")) << err;
    EXPECT_TRUE(contains(err, "verifier findings  0")) << err;
    EXPECT_TRUE(contains(read_file(folder / "bus.log"), "W 0a 10")) << "the teardown's power-down is in the log";
    for (const auto& name : folder.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

// A second signal ends the program at once: the hidden partial files go, and the outputs not written are named.
TEST(RunInterruption, ASecondSignalRemovesThePartialFilesAndSaysSo) {
  TempFolder folder;
  Tool tool(folder, {"run", "--virtual", "--seconds", "360000", "--interval-ms", "10", "--format", "csv", "--out",
                     "samples.csv", "--bus-log", "bus.log"});
  ASSERT_TRUE(tool.wait_until([&] {
    auto partial = partial_of(folder, "samples.csv");
    return partial && fs::file_size(*partial) > 200;
  })) << tool.err();
  // Two of one signal sent together would merge into one pending signal: the second request is another signal.
  tool.signal(SIGINT);
  tool.signal(SIGTERM);
  const int code = tool.wait(std::chrono::seconds(20));
  EXPECT_TRUE(code == 130 || code == 143) << code;  // the second signal's, whichever came second
  const std::string err = tool.err();
  EXPECT_TRUE(contains(err, "stopped at once")) << err;
  EXPECT_TRUE(contains(err, "samples.csv not written (its partial file removed)")) << err;
  EXPECT_TRUE(contains(err, "bus.log not written (its partial file removed)")) << err;
  for (const auto& name : folder.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(folder / "samples.csv"));
}

// Without --format, the samples take the format --out's extension names.
TEST(RunOutputs, TheFormatComesFromTheExtensionWhenNoneIsGiven) {
  TempFolder folder;
  struct Case {
    std::vector<std::string> options;
    std::string file, first_line_starts;
  };
  const std::vector<Case> cases = {
      {{"--out", "s.csv"}, "s.csv", "timestamp_100ns,time_s,"},
      {{"--out", "s.JSONL"}, "s.JSONL", "{\"timestamp_100ns\":"},
      {{"--out", "s.txt"}, "s.txt", "    time s"},
      {{"--out", "t.csv", "--format", "table"}, "t.csv", "    time s"},  // the format given wins
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"run", "--virtual", "--seconds", "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    Tool tool(folder, arguments);
    ASSERT_EQ(tool.wait(), 0) << tool.err();
    EXPECT_TRUE(read_file(folder / c.file).starts_with(c.first_line_starts))
        << c.file << ": " << read_file(folder / c.file);
  }
}

// A copy of the build runs the driver beside it, not the one of the tree it was built in, and the run's header
// names the image; VY3310_IMAGE overrides it; without either the tool says where it looked.
TEST(RunDriverImage, TheImageBesideTheToolRunsAndIsNamed) {
  TempFolder folder;
  fs::create_directories(folder / "copy" / "tools");
  fs::copy_file(VY3310SIM_PATH, folder / "copy" / "tools" / "vy3310sim");
  const std::string program = (folder / "copy" / "tools" / "vy3310sim").string();
  Tool lost(folder, {"run", "--virtual", "--seconds", "1"}, {}, Limits{std::nullopt, {}, program, {}});
  EXPECT_EQ(lost.wait(), 2);
  EXPECT_TRUE(contains(lost.err(), "no driver image beside " + program)) << lost.err();
  EXPECT_TRUE(contains(lost.err(), (folder / "copy" / "driver" / "vy3310.so").string())) << lost.err();

  fs::create_directories(folder / "copy" / "driver");
  fs::copy_file(VY3310_IMAGE_PATH, folder / "copy" / "driver" / "vy3310.so");
  Tool copied(folder, {"run", "--virtual", "--seconds", "1"}, {}, Limits{std::nullopt, {}, program, {}});
  ASSERT_EQ(copied.wait(), 0) << copied.err();
  EXPECT_TRUE(contains(copied.err(), "driver " + (folder / "copy" / "driver" / "vy3310.so").string() + "\n"))
      << copied.err();

  Tool chosen(folder, {"run", "--virtual", "--seconds", "1"}, {}, Limits{std::nullopt, {}, program, VY3310_IMAGE_PATH});
  ASSERT_EQ(chosen.wait(), 0) << chosen.err();
  EXPECT_TRUE(contains(chosen.err(), std::string("driver ") + VY3310_IMAGE_PATH + "\n")) << chosen.err();
}

// explore --json interrupted writes no file, and says so.
TEST(ExploreInterruption, AnInterruptedCampaignSaysItsResultIsNotWritten) {
  TempFolder folder;
  Tool tool(folder, {"explore", "--scenario", VY3310_SOURCE_DIR "/scenarios/default_run.toml", "--seeds", "1..100000",
                     "--trace", "--jobs", "1", "--json", "c.json"});
  ASSERT_TRUE(tool.wait_until([&] { return contains(tool.out(), "seed 2\n"); })) << tool.err();
  tool.signal(SIGTERM);
  const int code = tool.wait(std::chrono::seconds(20));
  EXPECT_TRUE(code == 130 || code == 143) << code;  // the second signal's, whichever came second
  EXPECT_TRUE(contains(tool.out(), "c.json not written: the result of an interrupted run would merge as a whole one"))
      << tool.out().substr(tool.out().size() > 400 ? tool.out().size() - 400 : 0);
  EXPECT_FALSE(fs::exists(folder / "c.json"));
}

// explore lets the seed in hand finish, then prints the count so far and the seeds not run.
TEST(ExploreInterruption, ASignalStopsBetweenSeedsAndSaysWhatWasNotRun) {
  TempFolder folder;
  Tool tool(folder, {"explore", "--scenario", VY3310_SOURCE_DIR "/scenarios/default_run.toml", "--seeds", "1..100000",
                     "--trace"});
  ASSERT_TRUE(tool.wait_until([&] { return contains(tool.out(), "seed 2\n"); })) << tool.err();
  tool.signal(SIGTERM);
  const int code = tool.wait(std::chrono::seconds(20));
  EXPECT_TRUE(code == 130 || code == 143) << code;  // the second signal's, whichever came second
  const std::string out = tool.out();
  const std::size_t at = out.find("interrupted by SIGTERM after seed ");
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  const std::uint64_t last = std::stoull(out.substr(at + 34));
  EXPECT_TRUE(contains(
      out, std::to_string(last) + " of 100000 seeds run; not run: seeds " + std::to_string(last + 1) + "..100000\n"))
      << out.substr(at);
  EXPECT_TRUE(contains(out, ": " + std::to_string(last) + " runs,")) << out.substr(at);
}

// A scenario in real time, stopped by SIGINT during a long wait: the rest of its script is not run, what it
// brought up is torn down step by step, and the report says so.
TEST(ScenarioInterruption, ASignalEndsTheScriptAndTearsTheDeviceDown) {
  TempFolder folder;
  {
    std::ofstream file(folder / "long.toml");
    file << "name = \"long wait\"\nvirtual = false\n";
    for (const char* call :
         {"add_device", "initialize_device", "initialize_hardware", "query_device_information", "get_sensor_timing"}) {
      file << "[[step]]\ncall = \"" << call << "\"\n";
    }
    file << "[[step]]\ncall = \"power_enable\"\nenable = true\n"
         << "[[step]]\ncall = \"start_acquisition\"\ninterval_us = 20000\n"
         << "[[step]]\ncall = \"stop_acquisition\"\nafter_ms = 600000\n"
         << "[[step]]\ncall = \"power_enable\"\nenable = false\n";
    for (const char* call : {"uninitialize_device", "remove_device", "unload"}) {
      file << "[[step]]\ncall = \"" << call << "\"\n";
    }
  }
  Tool tool(folder, {"scenario", (folder / "long.toml").string()});
  ASSERT_TRUE(tool.wait_until([&] { return tool.catches(SIGINT); })) << tool.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the 10-minute wait
  tool.signal(SIGINT);
  ASSERT_EQ(tool.wait(std::chrono::seconds(20)), 130) << tool.out() << tool.err();
  const std::string out = tool.out();
  EXPECT_TRUE(contains(out, "interrupted: by SIGINT after 7 of 12 steps; the device was torn down")) << out;
  for (const char* step : {"teardown: stop_acquisition", "teardown: power_enable(off)", "teardown: uninitialize_device",
                           "teardown: remove_device", "teardown: unload"}) {
    EXPECT_TRUE(contains(out, step)) << step << "\n" << out;
  }
  EXPECT_FALSE(contains(out, "FAILED")) << out;  // every step run, teardown included, succeeded
  EXPECT_TRUE(out.ends_with("FAIL\n")) << out;
}

// The progress bar (on a terminal: here script(1)'s) goes by virtual time, so it fills whatever rate the chip
// delivers at: at 1 ms the chip gives about 100 samples a second, not 1000.
// On a terminal each sample line is written as it comes, not held for a periodic flush: the run is shorter than
// the tool's one-second flush of a buffered output, and a sample line read from the pseudo-terminal while it goes
// lets a SIGINT still interrupt it. (Held back, the lines would arrive only as the run ended.)
TEST(RunOutputs, OnATerminalEachSampleLineComesAtOnce) {
  int terminal = -1;
  const pid_t tool = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(tool, 0) << std::strerror(errno);
  if (tool == 0) {
    const char* arguments[] = {VY3310SIM_PATH, "run", "--seconds", "0.9", "--interval-ms", "100", nullptr};
    ::execv(VY3310SIM_PATH, const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  std::string seen;
  bool sample_line = false;
  auto read_some = [&](int timeout_ms) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) return false;  // EIO once the tool has closed its side
    seen.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sample_line && std::chrono::steady_clock::now() < give_up && read_some(10000)) {
    // A table row after the header: the time in seconds first.
    const std::size_t header = seen.find("time s");
    if (header == std::string::npos) continue;
    for (const std::string& line : lines_of(seen.substr(header))) {
      const std::size_t first = line.find_first_not_of(' ');
      if (first != std::string::npos && std::isdigit(static_cast<unsigned char>(line[first])) != 0) sample_line = true;
    }
  }
  EXPECT_TRUE(sample_line) << seen;
  ::kill(tool, SIGINT);
  while (read_some(20000)) {
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  ::close(terminal);
  ASSERT_TRUE(WIFEXITED(status)) << seen;
  EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
  EXPECT_NE(seen.find("interrupted        by SIGINT"), std::string::npos)
      << "the first sample line came only as the run ended:\n"
      << seen;
}

TEST(RunProgress, TheBarFillsByTimeNotBySampleCount) {
  TempFolder folder;
  sim::host::ProcessOptions options;
  options.work_dir = folder.path();
  const std::string command = std::string(VY3310SIM_PATH) +
                              " run --virtual --seconds 5 --interval-ms 1 --format csv --out " +
                              (folder / "p.csv").string();
  const auto result = sim::host::run_process({"script", "-q", "-e", "-c", command, "/dev/null"}, options);
  ASSERT_TRUE(result.ran()) << result.failure;
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(contains(result.out, "[" + std::string(40, '#') + "] 5/5 s")) << result.out;
  EXPECT_TRUE(contains(result.out, "] 2/5 s")) << result.out;  // drawn along the way too
}

}  // namespace
