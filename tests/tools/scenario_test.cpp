// Scenarios: every example scenario passes; the reference file is a valid scenario; every bad file is refused with
// the one exact line "FILE:LINE: KEY: what is wrong"; a scenario whose expectations or steps fail reports FAIL with
// what it observed; the tool's exit code says which.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/host/process.h"
#include "tests/support/driver_image.h"
#include "tests/support/tool_process.h"
#include "tools/files/scenario_file.h"
#include "tools/judging/scenario_run.h"

namespace {

namespace fs = std::filesystem;

// __FILE__ names this source, so the three parent_path() calls climb from it to tests/tools, to
// tests and to the project's top folder, where scenarios lies. Moving this file to another depth
// means changing their number.
const fs::path kScenarios = fs::path(__FILE__).parent_path().parent_path().parent_path() / "scenarios";

// Scenario files written by the tests, in a fresh temporary folder removed when the tests end.
class ScenarioTemp {
 public:
  // The name is the file's stem: write("reads", ...) gives reads.toml. Writing the same name again
  // replaces the earlier text, so tests that need their own file must use different names.
  static fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = instance().dir_ / (name + ".toml");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the path is returned and a test can load it at once. Binary mode writes
    // the text byte for byte.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static const fs::path& dir() { return instance().dir_; }

 private:
  // The process id keeps test processes that run at the same time out of each other's folder,
  // which matters because the destructor removes the whole folder.
  ScenarioTemp() : dir_(fs::path(testing::TempDir()) / fmt::format("scenario_test_{}", ::getpid())) {
    fs::create_directories(dir_);
  }
  // The overload with an error_code reports a failed removal instead of throwing it. An exception
  // leaving a destructor would end the process after the tests had already given their results.
  ~ScenarioTemp() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The static is built at the first write() or dir() and destroyed at normal program exit, so all
  // tests of the process share one folder. A run that touches neither function creates no folder.
  static ScenarioTemp& instance() {
    static ScenarioTemp temp;
    return temp;
  }
  fs::path dir_;
};

// Loads and runs a scenario that is expected to be valid, against the driver image of the test
// support. A file that doesn't load fails the calling test here with the loader's message.
tools::ScenarioReport run(const fs::path& path) {
  tools::ScenarioLoad loaded = tools::load_scenario(path);
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
  // returning a report can't do. Hence the separate check below, which hands back an empty report
  // instead of dereferencing an empty scenario.
  EXPECT_TRUE(loaded.scenario) << loaded.error;
  if (!loaded.scenario) return {};
  return tools::run_scenario(*loaded.scenario, testsupport::driver_image());
}

// The examples.
class ScenarioExample : public ::testing::TestWithParam<const char*> {};

// Besides passed(), the test wants at least one step and one check, so a scenario that ran nothing
// or judged nothing can't count as a success.
TEST_P(ScenarioExample, Passes) {
  const tools::ScenarioReport report = run(kScenarios / GetParam());
  EXPECT_TRUE(report.passed()) << tools::render(report);
  EXPECT_TRUE(report.error.empty()) << report.error;
  EXPECT_FALSE(report.steps.empty());
  EXPECT_FALSE(report.checks.empty());
  const std::string text = tools::render(report);
  // The verdict must be the very last line: "PASS\n" is five characters. A text shorter than that
  // would make substr throw, which googletest also reports as a failure.
  EXPECT_EQ(text.substr(text.size() - 5), "PASS\n");
  // Searching for "FAIL" also finds the "FAILED" that the report prints behind a bad step, so no
  // single line may contradict the verdict.
  EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
}

// Each file name here must also stand in the list of EveryExampleFileIsInTheTable below; the two
// lists are kept in step by hand.
INSTANTIATE_TEST_SUITE_P(ScenarioFiles, ScenarioExample,
                         ::testing::Values("default_run.toml", "power_cycling.toml", "interval_change.toml",
                                           "bring_up_wrong_identity.toml", "no_rotm.toml", "bus_stall.toml",
                                           "real_time_cycling.toml", "repeated_power_on.toml",
                                           "scenario_reference.toml", "left_measuring.toml"),
                         [](const auto& info) {
                           // Turns the file name into a test name googletest accepts, without dot
                           // or underscore: "no_rotm.toml" becomes "no_rotm", then "norotm". The
                           // results must differ from each other, so two files whose names differ
                           // only in underscores can't both be listed.
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           std::erase(name, '_');
                           return name;
                         });

// Guards against a scenario added to the folder but not to the tests. It checks one direction
// only, from folder to list; a listed file that is gone shows up in ScenarioExample instead, when
// loading it fails.
TEST(ScenarioExamples, EveryExampleFileIsInTheTable) {
  const std::vector<std::string> known = {"default_run.toml",
                                          "power_cycling.toml",
                                          "interval_change.toml",
                                          "bring_up_wrong_identity.toml",
                                          "no_rotm.toml",
                                          "bus_stall.toml",
                                          "real_time_cycling.toml",
                                          "repeated_power_on.toml",
                                          "scenario_reference.toml",
                                          "left_measuring.toml"};
  // The iterator doesn't descend, so board files in the boards subfolder aren't taken for
  // scenarios. The subfolder's own entry is dropped by the extension test.
  for (const auto& entry : fs::directory_iterator(kScenarios)) {
    if (entry.path().extension() != ".toml") continue;
    EXPECT_NE(std::find(known.begin(), known.end(), entry.path().filename().string()), known.end())
        << entry.path() << " is not run by ScenarioExample";
  }
}

// One file that uses every kind of table, read back field by field. It is only loaded, not run, so
// its steps needn't make a workable sequence. Times are given in ms or us in the file, while the
// loaded step and fault times are in 100 ns ticks, 10,000 to the millisecond.
TEST(ScenarioLoad, ReadsWhatTheFileSays) {
  const fs::path path = ScenarioTemp::write("reads", R"(name = "reads"
virtual = false
seed = 7
[[step]]
call = "add_device"
at_ms = 2.5
[[step]]
call = "power_enable"
enable = false
expect = "device_not_ready"
[[step]]
call = "start_acquisition"
interval_us = 50000
after_ms = 10
[[step]]
call = "interrupt_enable"
value = 3
expect = "0xc00000b5"
[[fault]]
register = 0x02
kind = "read"
from_ms = 1
until_ms = 2
after = 3
count = 0
action = "stall"
hold_ms = 0.5
[[platform_fault]]
service = "pool_allocate"
call = 4
count = 2
status = "insufficient_resources"
[expect]
samples_min = 1
samples_max = 2
messages = ["a", "b"]
no_messages = ["c"]
field_magnitude_ut = { value = 50, tolerance = 0.5 }
verifier_clean = false
)");
  const tools::ScenarioLoad loaded = tools::load_scenario(path);
  ASSERT_TRUE(loaded.scenario) << loaded.error;
  const tools::Scenario& s = *loaded.scenario;
  EXPECT_EQ(s.name, "reads");
  EXPECT_FALSE(s.virtual_time);
  EXPECT_EQ(s.seed, 7u);
  // ASSERT, because the lines below index the four steps; with a shorter script they would read
  // past its end.
  ASSERT_EQ(s.script.size(), 4u);
  EXPECT_EQ(s.script[0].timing, sim::Step::Timing::at);
  // A fraction of a millisecond survives: 2.5 ms * 10,000 = 25,000 ticks.
  EXPECT_EQ(s.script[0].time, 25'000);
  // A step without an expect key keeps an empty expectation, which the loader holds apart from an
  // expectation of success that was written out.
  EXPECT_EQ(s.script[0].expected, std::nullopt);
  EXPECT_EQ(s.script[1].call, sim::Call::power_enable);
  // The three argument keys share one field: enable = false arrives as 0, interval_us as its
  // number of microseconds (not ticks), and value as it stands.
  EXPECT_EQ(s.script[1].argument, 0u);
  // A step that gives neither at_ms nor after_ms is timed after the previous one with a delay of
  // 0.
  EXPECT_EQ(s.script[1].timing, sim::Step::Timing::after);
  EXPECT_EQ(s.script[1].time, 0);
  EXPECT_EQ(s.script[1].expected, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(s.script[2].argument, 50'000u);
  EXPECT_EQ(s.script[2].time, 100'000);
  EXPECT_EQ(s.script[3].argument, 3u);
  // An expected status may be a name, as in step 1, or hex digits in either case: 0xc00000b5 is
  // the value of STATUS_IO_TIMEOUT.
  EXPECT_EQ(s.script[3].expected, STATUS_IO_TIMEOUT);
  ASSERT_EQ(s.bus_faults.size(), 1u);
  EXPECT_EQ(s.bus_faults[0].register_address, 0x02);
  EXPECT_EQ(s.bus_faults[0].kind, sim::i2c::SequenceKind::read);
  // The window's ends are ticks like the step times: 1 ms gives 10,000 and 2 ms gives 20,000. The
  // hold of 0.5 ms below becomes 5,000.
  EXPECT_EQ(s.bus_faults[0].from, 10'000);
  EXPECT_EQ(s.bus_faults[0].until, 20'000);
  EXPECT_EQ(s.bus_faults[0].after, 3u);
  EXPECT_EQ(s.bus_faults[0].count, 0u);
  EXPECT_EQ(s.bus_faults[0].action, sim::i2c::FaultAction::stall);
  EXPECT_EQ(s.bus_faults[0].hold, 5'000);
  ASSERT_EQ(s.platform_faults.size(), 1u);
  EXPECT_EQ(s.platform_faults[0].service, sim::Service::pool_allocate);
  // The key is call in the file but first_call here: with call = 4 and count = 2 the fault starts
  // at the fourth call of the service.
  EXPECT_EQ(s.platform_faults[0].first_call, 4u);
  EXPECT_EQ(s.platform_faults[0].count, 2u);
  EXPECT_EQ(s.platform_faults[0].status, STATUS_INSUFFICIENT_RESOURCES);
  // An exact count and a range exclude each other (see the case SamplesAndRange), so with
  // samples_min and samples_max given the exact count stays empty.
  EXPECT_EQ(s.samples, std::nullopt);
  EXPECT_EQ(s.samples_min, 1u);
  EXPECT_EQ(s.samples_max, 2u);
  EXPECT_EQ(s.messages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.no_messages, (std::vector<std::string>{"c"}));
  // The magnitude is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(s.field_magnitude_ut);
  EXPECT_EQ(s.field_magnitude_ut->value, 50.0);
  EXPECT_EQ(s.field_magnitude_ut->tolerance, 0.5);
  EXPECT_FALSE(s.verifier_clean);
  // A file without a board key loads with an empty board path; it isn't an error.
  EXPECT_TRUE(s.board_file.empty());
}

// Bad files: the text, and the error after "FILE:".
struct BadCase {
  // Serves both as the test's name and as the stem of the file written for it, so it must be
  // unique and made of characters googletest allows in names.
  const char* name;
  const char* text;
  // Starts with the line number, since the test puts "FILE:" in front. @DIR@ stands for the
  // temporary folder, whose name holds the process id and so can't be written into the table.
  const char* error;
};

class ScenarioBadFile : public ::testing::TestWithParam<BadCase> {};

// The whole message is compared, not a part of it, so each case also proves that a single problem
// is reported, even where its text holds two.
TEST_P(ScenarioBadFile, IsRefusedNamingFileLineAndKey) {
  const fs::path path = ScenarioTemp::write(GetParam().name, GetParam().text);
  const tools::ScenarioLoad loaded = tools::load_scenario(path);
  EXPECT_FALSE(loaded.scenario);
  std::string error = GetParam().error;
  // Replaces each @DIR@, five characters long, searching from the start again each time. The loop
  // ends because the folder's path doesn't itself contain the mark.
  for (std::size_t at = error.find("@DIR@"); at != std::string::npos; at = error.find("@DIR@")) {
    error.replace(at, 5, ScenarioTemp::dir().string());
  }
  EXPECT_EQ(loaded.error, fmt::format("{}:{}", path.string(), error));
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioBad, ScenarioBadFile,
    ::testing::Values(
        BadCase{"UnknownTopKey", "name = \"x\"\nbogus = 1\n[[step]]\ncall = \"add_device\"\n",
                "2: bogus: unknown key; the top level has name, board, virtual, seed, step, fault, platform_fault, "
                "expect"},
        BadCase{"NoName", "[[step]]\ncall = \"add_device\"\n", "1: name: missing; a scenario has a name"},
        BadCase{"NameNotAString", "name = 3\n[[step]]\ncall = \"add_device\"\n",
                "1: name: must be a string, not an integer"},
        BadCase{"NoSteps", "name = \"x\"\n", "1: step: missing; a scenario has at least one [[step]]"},
        BadCase{"StepNotATable", "name = \"x\"\nstep = 3\n",
                "2: step: must be an array of tables ([[step]]), not an integer"},
        BadCase{"Syntax", "name = \"x\n",
                "1: Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
                "prohibited"},
        BadCase{"VirtualNotBoolean", "name = \"x\"\nvirtual = 1\n[[step]]\ncall = \"add_device\"\n",
                "2: virtual: must be true or false, not an integer"},
        BadCase{"NegativeSeed", "name = \"x\"\nseed = -1\n[[step]]\ncall = \"add_device\"\n",
                "2: seed: must be 0 or more, not -1"},
        BadCase{"StepWithoutCall", "name = \"x\"\n[[step]]\nafter_ms = 1\n",
                "2: step[0].call: missing; every step names a call"},
        BadCase{"UnknownCall", "name = \"x\"\n[[step]]\ncall = \"fly\"\n",
                "3: step[0].call: unknown call \"fly\"; the calls are add_device, initialize_device, "
                "initialize_hardware, query_device_information, get_sensor_timing, power_enable, "
                "start_acquisition, stop_acquisition, interrupt_enable, uninitialize_device, remove_device, unload"},
        BadCase{"UnknownStepKey", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nwhen = 1\n",
                "4: step[0].when: unknown key; step[0] has call, at_ms, after_ms, enable, interval_us, value, "
                "expect"},
        BadCase{"UnknownKeyBeforeUnknownCall", "name = \"x\"\n[[step]]\nwhen = 1\ncall = \"fly\"\n",
                "3: step[0].when: unknown key; step[0] has call, at_ms, after_ms, enable, interval_us, value, "
                "expect"},
        // A step without a good call is still read: the problem on the earliest line is the one reported.
        BadCase{"BadDelayBeforeUnknownCall", "name = \"x\"\n[[step]]\nat_ms = -1\ncall = \"fly\"\n",
                "3: step[0].at_ms: must be between 0 and 3600000, not -1"},
        BadCase{"AtAndAfter", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nat_ms = 1\nafter_ms = 2\n",
                "5: step[0].after_ms: a step is at an absolute time or after the previous one, not both"},
        BadCase{"NegativeDelay", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nafter_ms = -5\n",
                "4: step[0].after_ms: must be between 0 and 3600000, not -5"},
        BadCase{"TooFine", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nat_ms = 0.00001\n",
                "4: step[0].at_ms: 1e-05 ms is finer than the simulation's 100 ns step"},
        BadCase{"ArgumentOnWrongCall", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nenable = true\n",
                "4: step[0].enable: only power_enable takes enable, not add_device"},
        BadCase{"PowerWithoutEnable", "name = \"x\"\n[[step]]\ncall = \"power_enable\"\n",
                "3: step[0].enable: missing; power_enable needs enable"},
        BadCase{"IntervalNotInteger", "name = \"x\"\n[[step]]\ncall = \"start_acquisition\"\ninterval_us = \"fast\"\n",
                "4: step[0].interval_us: must be an integer, not a string"},
        BadCase{"UnknownStatus", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nexpect = \"fine\"\n",
                "4: step[0].expect: unknown status \"fine\"; give 0x and up to 8 hex digits or one of success, "
                "timeout, buffer_overflow, unsuccessful, not_implemented, invalid_handle, invalid_parameter, "
                "no_such_device, invalid_device_request, buffer_too_small, object_type_mismatch, "
                "object_name_not_found, insufficient_resources, device_not_ready, io_timeout, "
                "device_protocol_error, invalid_device_state, acpi_invalid_data"},
        BadCase{"StatusTooLong", "name = \"x\"\n[[step]]\ncall = \"add_device\"\nexpect = \"0x123456789\"\n",
                "4: step[0].expect: unknown status \"0x123456789\"; give 0x and up to 8 hex digits or one of "
                "success, timeout, buffer_overflow, unsuccessful, not_implemented, invalid_handle, "
                "invalid_parameter, no_such_device, invalid_device_request, buffer_too_small, "
                "object_type_mismatch, object_name_not_found, insufficient_resources, device_not_ready, "
                "io_timeout, device_protocol_error, invalid_device_state, acpi_invalid_data"},
        BadCase{"FaultWithoutAction", "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[fault]]\nregister = 2\n",
                "4: fault[0].action: missing; a fault says what the device does"},
        BadCase{"FaultUnknownAction", "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[fault]]\naction = \"melt\"\n",
                "5: fault[0].action: unknown action \"melt\"; the actions are data_nak, address_nak, stall, stretch"},
        BadCase{"FaultUnknownKind",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[fault]]\naction = \"stall\"\nkind = \"both\"\n",
                "6: fault[0].kind: unknown kind \"both\"; the kinds are write, write_then_read, read"},
        BadCase{"FaultRegisterTooBig",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[fault]]\naction = \"stall\"\nregister = 256\n",
                "6: fault[0].register: must be between 0 and 255, not 256"},
        BadCase{"FaultEmptyWindow",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[fault]]\naction = \"stall\"\nfrom_ms = 5\n"
                "until_ms = 5\n",
                "7: fault[0].until_ms: must be later than from_ms"},
        BadCase{"FaultUnknownKey",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[fault]]\naction = \"stall\"\ncolour = 1\n",
                "6: fault[0].colour: unknown key; fault[0] has register, kind, from_ms, until_ms, after, count, "
                "action, hold_ms"},
        BadCase{"PlatformFaultUnknownService",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[platform_fault]]\nservice = \"coffee\"\n",
                "5: platform_fault[0].service: unknown service \"coffee\"; the services are pool_allocate, "
                "request_create, io_target_create, io_target_open, wait_lock_create, thread_create, "
                "object_reference, bus_transfer, acpi_evaluate, sample_ready, driver_create, device_create, "
                "client_register, device_pre_create, device_post_create, delay, wait, float_save"},
        BadCase{"PlatformFaultCallZero",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[platform_fault]]\nservice = \"delay\"\ncall = 0\n",
                "6: platform_fault[0].call: must be 1 or more, not 0"},
        BadCase{"PlatformFaultUnknownKey",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[platform_fault]]\nservice = \"delay\"\nrate = 1\n",
                "6: platform_fault[0].rate: unknown key; platform_fault[0] has service, call, count, status"},
        BadCase{"PlatformFaultWithoutService",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[[platform_fault]]\ncount = 1\n",
                "4: platform_fault[0].service: missing; a platform fault names a service"},
        BadCase{"ExpectNotATable", "name = \"x\"\nexpect = 1\n[[step]]\ncall = \"add_device\"\n",
                "2: expect: must be a table, not an integer"},
        BadCase{"ExpectUnknownKey", "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nsample = 3\n",
                "5: expect.sample: unknown key; expect has samples, samples_min, samples_max, messages, "
                "no_messages, field_magnitude_ut, verifier_clean"},
        BadCase{"MagnitudeUnknownKey",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\n"
                "field_magnitude_ut = { value = 50, tolerance = 5, unit = \"uT\" }\n",
                "5: expect.field_magnitude_ut.unit: unknown key; expect.field_magnitude_ut has value, tolerance"},
        // Of two problems on one line, an unknown key of a table comes before the problems of its values.
        BadCase{"UnknownKeyFirstOnItsLine",
                "name = \"x\"\nexpect = { samples = -1, bogus = 1 }\n[[step]]\ncall = \"add_device\"\n",
                "2: expect.bogus: unknown key; expect has samples, samples_min, samples_max, messages, "
                "no_messages, field_magnitude_ut, verifier_clean"},
        BadCase{"SamplesAndRange",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nsamples = 3\nsamples_min = 1\n",
                "6: expect.samples_min: cannot go with expect.samples: give an exact count or a range"},
        BadCase{"RangeUpsideDown",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nsamples_min = 3\nsamples_max = 1\n",
                "6: expect.samples_max: must not be less than expect.samples_min"},
        BadCase{"MessageNotAString", "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nmessages = [1]\n",
                "5: expect.messages[0]: must be a string, not an integer"},
        BadCase{"MessageEmpty", "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nno_messages = [\"\"]\n",
                "5: expect.no_messages[0]: must not be empty"},
        BadCase{"MagnitudeWithoutTolerance",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nfield_magnitude_ut = { value = 50 }\n",
                "5: expect.field_magnitude_ut.tolerance: missing; give both value and tolerance"},
        BadCase{"MagnitudeNegativeTolerance",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\n"
                "field_magnitude_ut = { value = 50, tolerance = -1 }\n",
                "5: expect.field_magnitude_ut.tolerance: must be between 0 and 1000000, not -1"},
        BadCase{"VerifierCleanNotBoolean",
                "name = \"x\"\n[[step]]\ncall = \"add_device\"\n[expect]\nverifier_clean = \"yes\"\n",
                "5: expect.verifier_clean: must be true or false, not a string"},
        BadCase{"MissingBoard", "name = \"x\"\nboard = \"nowhere.toml\"\n[[step]]\ncall = \"add_device\"\n",
                "2: board: no such file: @DIR@/nowhere.toml"},
        BadCase{"BadBoard", "name = \"x\"\nboard = \"bad_board_file.toml\"\n[[step]]\ncall = \"add_device\"\n",
                "2: board: @DIR@/bad_board_file.toml:2: chip.identity: must be between 0 and 255, not 256"}),
    [](const auto& info) { return info.param.name; });

// The board files the bad cases name, with the folder in place of @DIR@.
class ScenarioBadBoardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ScenarioTemp::write("bad_board_file", "[chip]\nidentity = 256\n"); }
};
// The variable exists only so that the call runs during static initialisation, before the tests
// start. Googletest takes ownership of the environment and deletes it, so nothing here may. SetUp
// itself runs later, before the first test, so the temporary folder isn't needed yet at this
// point.
const auto* const kBadBoard = ::testing::AddGlobalTestEnvironment(new ScenarioBadBoardEnvironment);

// A file that can't be read has no line to point at, so the error is "FILE: cannot read: reason",
// without the line and key of the bad cases above.
TEST(ScenarioBadFileMissing, IsRefusedNamingTheFile) {
  const tools::ScenarioLoad loaded = tools::load_scenario("/nonexistent/scenario.toml");
  EXPECT_FALSE(loaded.scenario);
  EXPECT_EQ(loaded.error, "/nonexistent/scenario.toml: cannot read: No such file or directory");
  // A device is not a scenario file: refused at once (/dev/zero would read forever).
  const tools::ScenarioLoad device = tools::load_scenario("/dev/zero");
  // Refusing by file type has to come before reading: a loader that first read to the end of the
  // file would hang this test instead of failing it.
  EXPECT_FALSE(device.scenario);
  EXPECT_EQ(device.error, "/dev/zero: cannot read: not a regular file");
}

// Failures: the report says FAIL and what it observed.
constexpr const char* kDefaultSteps = R"(
[[step]]
call = "add_device"
[[step]]
call = "initialize_device"
[[step]]
call = "initialize_hardware"
[[step]]
call = "power_enable"
enable = true
[[step]]
call = "start_acquisition"
interval_us = 100000
[[step]]
call = "stop_acquisition"
after_ms = 1000
[[step]]
call = "power_enable"
enable = false
[[step]]
call = "uninitialize_device"
[[step]]
call = "remove_device"
[[step]]
call = "unload"
)";

// One expectation that the default steps can't meet. The name becomes part of both the test's name
// and the file's, as in fail_Samples.toml.
struct FailCase {
  const char* name;
  const char* expect;       // the [expect] table's body
  const char* failed_line;  // a line the report must hold
};

class ScenarioFailure : public ::testing::TestWithParam<FailCase> {};

// Runs the default steps with one wrong expectation. steps_ok() must still hold, which shows that
// the failure comes from the expectation and not from a step that went wrong.
TEST_P(ScenarioFailure, ReportsFailWithTheObservedValue) {
  // The order of the parts matters in TOML: a key belongs to the table opened last, so name has to
  // precede the first [[step]], and the expectation follows its own [expect] header. The
  // expectation is passed as an argument, so the braces of an inline table aren't read as format
  // fields.
  const fs::path path =
      ScenarioTemp::write(std::string("fail_") + GetParam().name,
                          fmt::format("name = \"fails\"\n{}\n[expect]\n{}\n", kDefaultSteps, GetParam().expect));
  const tools::ScenarioReport report = run(path);
  EXPECT_FALSE(report.passed());
  EXPECT_TRUE(report.steps_ok());
  const std::string text = tools::render(report);
  EXPECT_NE(text.find(GetParam().failed_line), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "FAIL\n") << text;
}

// The default steps sample every 100,000 us, that is 100 ms, and stop 1000 ms after the start,
// which gives 10 samples. So 11 misses by one, a minimum of 12 lies above and a maximum of 9
// below. The magnitude allows 29 to 31 uT against an observed 51.1; its line has no newline at the
// end, so further digits may follow. Changing the interval or the delay in kDefaultSteps changes
// these figures.
INSTANTIATE_TEST_SUITE_P(ScenarioExpectations, ScenarioFailure,
                         ::testing::Values(FailCase{"Samples", "samples = 11", "  FAIL  samples = 11: 10\n"},
                                           FailCase{"SamplesMin", "samples_min = 12", "  FAIL  samples >= 12: 10\n"},
                                           FailCase{"SamplesMax", "samples_max = 9", "  FAIL  samples <= 9: 10\n"},
                                           FailCase{"Message", "messages = [\"never printed\"]",
                                                    "  FAIL  message \"never printed\": not printed\n"},
                                           FailCase{"Magnitude", "field_magnitude_ut = { value = 30, tolerance = 1 }",
                                                    "  FAIL  mean |B| = 30 +- 1 uT: 51.1"}),
                         [](const auto& info) { return info.param.name; });

// The board without the matrix makes the driver print this message, so forbidding it must fail.
// The board is given by its full path because the scenario lies in the temporary folder, and its
// key stands before the steps to stay at the top level. As a plain TEST this belongs to the suite
// ScenarioFailure, while the table's cases run as ScenarioExpectations/ScenarioFailure, so a
// filter on ScenarioFailure.* leaves those out.
TEST(ScenarioFailure, AMessageThatMustNotAppearFails) {
  const fs::path path = ScenarioTemp::write(
      "no_message",
      fmt::format("name = \"no message\"\nboard = \"{}\"\n{}\n[expect]\nno_messages = [\"InitTransformationMatrix\"]\n",
                  (kScenarios / "boards" / "no_rotm.toml").string(), kDefaultSteps));
  const tools::ScenarioReport report = run(path);
  EXPECT_FALSE(report.passed());
  const std::string text = tools::render(report);
  EXPECT_NE(text.find("  FAIL  no message \"InitTransformationMatrix\": printed\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "FAIL\n") << text;
}

// One failed check among passing ones fails the report but leaves the others' results alone.
TEST(ScenarioFailure, PassingChecksStayPass) {
  const fs::path path = ScenarioTemp::write(
      "mixed", fmt::format("name = \"mixed\"\n{}\n[expect]\nsamples = 10\nmessages = [\"absent\"]\n", kDefaultSteps));
  const tools::ScenarioReport report = run(path);
  // Three checks from two expectations: the verifier check is made although [expect] doesn't
  // mention it. The order is samples, messages, verifier, and the indexes below rely on it.
  ASSERT_EQ(report.checks.size(), 3u);
  EXPECT_TRUE(report.checks[0].passed);
  // The observed value is recorded for a check that passes too, not only for a failed one.
  EXPECT_EQ(report.checks[0].observed, "10");
  EXPECT_FALSE(report.checks[1].passed);
  EXPECT_TRUE(report.checks[2].passed);  // verifier clean
  EXPECT_FALSE(report.passed());
}

// The call succeeds, but the file expects "unsuccessful", which is 0xC0000001. A step is judged by
// whether its status matches the expected one, so success is a failure here.
TEST(ScenarioFailure, AStepWithAnUnexpectedStatusFails) {
  const fs::path path = ScenarioTemp::write("step_status", R"(name = "step status"
[[step]]
call = "add_device"
[[step]]
call = "initialize_device"
[[step]]
call = "initialize_hardware"
expect = "unsuccessful"
[[step]]
call = "uninitialize_device"
[[step]]
call = "remove_device"
[[step]]
call = "unload"
)");
  const tools::ScenarioReport report = run(path);
  EXPECT_FALSE(report.passed());
  EXPECT_FALSE(report.steps_ok());
  const std::string text = tools::render(report);
  EXPECT_NE(text.find("initialize_hardware"), std::string::npos);
  EXPECT_NE(text.find("0x00000000  FAILED (expected 0xC0000001)"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "FAIL\n");
}

// The loader accepts this file, since it checks each step by itself; that no device was added
// first only comes out in the run. The report must still show the step with its argument and unit.
TEST(ScenarioFailure, AStepOutOfOrderFailsWithItsReason) {
  const fs::path path = ScenarioTemp::write("out_of_order", R"(name = "out of order"
[[step]]
call = "start_acquisition"
interval_us = 100000
)");
  const tools::ScenarioReport report = run(path);
  EXPECT_FALSE(report.passed());
  const std::string text = tools::render(report);
  EXPECT_NE(text.find("start_acquisition(100000 us)"), std::string::npos) << text;
  EXPECT_NE(text.find("FAILED"), std::string::npos) << text;
}

// Each time is valid alone, so the file loads, but the script as a whole is refused before any
// step runs: the steps stay empty and the reason is in report.error.
TEST(ScenarioFailure, ARefusedScriptFailsWithTheReason) {
  const fs::path path = ScenarioTemp::write("refused", R"(name = "refused"
[[step]]
call = "add_device"
at_ms = 10
[[step]]
call = "initialize_device"
at_ms = 5
)");
  const tools::ScenarioReport report = run(path);
  EXPECT_FALSE(report.passed());
  EXPECT_TRUE(report.steps.empty());
  // Steps are counted from 0, so step 1 is the second one. The times are in ticks: 5 ms is 50,000
  // and 10 ms is 100,000.
  EXPECT_EQ(report.error,
            "the script was refused: step 1 (initialize_device): due at 50000, before an earlier step due at 100000; "
            "steps run in order");
  const std::string text = tools::render(report);
  EXPECT_NE(text.find("error: the script was refused: step 1"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "FAIL\n") << text;
}

// The file gives the fault no status, and the step it hits returns insufficient resources. The
// fault takes effect with count = 0 as well.
TEST(ScenarioFailure, APlatformFaultFailsTheStepItHits) {
  const fs::path path = ScenarioTemp::write(
      "platform_fault",
      fmt::format("name = \"thread\"\n{}\n[[platform_fault]]\nservice = \"thread_create\"\ncount = 0\n",
                  kDefaultSteps));
  const tools::ScenarioReport report = run(path);
  EXPECT_FALSE(report.passed()) << tools::render(report);
  // Step 0 is add_device, which isn't the one hit; the thread is created in initialize_device,
  // step 1. The size is asserted first because the lines below index that step.
  ASSERT_GE(report.steps.size(), 2u);
  EXPECT_EQ(report.steps[1].call, sim::Call::initialize_device);
  EXPECT_EQ(report.steps[1].status, STATUS_INSUFFICIENT_RESOURCES);
  // The step has no expect key, and an error status still makes it fail: leaving the key out
  // doesn't mean that any status will do.
  EXPECT_FALSE(report.steps[1].ok);
  // The spaces between call and status are part of the text searched for, so this also fixes the
  // width of the report's first column.
  EXPECT_NE(tools::render(report).find("initialize_device                0xC000009A  FAILED"), std::string::npos)
      << tools::render(report);
}

using testsupport::vy3310sim;

// Runs the tool as a process of its own, once for each outcome: 0 when the scenario passes, 1 when
// it ran and failed, 2 when the file was refused and nothing ran.
TEST(ScenarioCommand, ExitCodes) {
  const fs::path failing =
      ScenarioTemp::write("exit_fail", fmt::format("name = \"exit\"\n{}\n[expect]\nsamples = 11\n", kDefaultSteps));
  const fs::path bad = ScenarioTemp::write("exit_bad", "name = \"x\"\n");
  struct {
    std::string file;
    int code;
    // The text that shows the exit code came for the right reason. "\nPASS\n" has to be a line of
    // its own.
    const char* needle;
  } cases[] = {{(kScenarios / "default_run.toml").string(), 0, "\nPASS\n"},
               {failing.string(), 1, "  FAIL  samples = 11: 10\n"},
               {bad.string(), 2, ":1: step: missing"}};
  for (const auto& c : cases) {
    auto result = vy3310sim({"scenario", c.file});
    // Whether the process ran at all is asserted before its exit code is read, so a tool that
    // couldn't be run is reported as that and not as a wrong code.
    ASSERT_TRUE(result.ran()) << result.failure;
    EXPECT_EQ(result.exit_code, c.code) << c.file << "\n" << result.out << result.err;
    // Both streams are searched together, so the test doesn't fix which of them carries the report
    // and which the error.
    EXPECT_NE((result.out + result.err).find(c.needle), std::string::npos) << result.out << result.err;
  }
}

}  // namespace
