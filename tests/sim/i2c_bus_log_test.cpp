/*
 * Checks how a bus transaction becomes a line of text and how the log collects such entries.
 * Rendering cases compare whole lines, so spacing and number formats are pinned exactly; the log
 * tests append entries and read them back as text or as a list, including after concurrent
 * appends. Times are in ticks of 100 ns, ten to a microsecond.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/i2c/bus_log.h"

namespace sim::i2c {
namespace {

struct RenderCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  BusLogEntry entry;
  std::string line;
};

class BusLogRendering : public testing::TestWithParam<RenderCase> {};

TEST_P(BusLogRendering, PrintsOneAnalyserLine) {
  EXPECT_EQ(render_entry(GetParam().entry), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BusLogRendering,
    testing::Values(
        RenderCase{
            "register_read",
            {2'550, 2'550, "i2c0", 0x0C, {0x02}, {0x01, 0xA0, 0xFF, 0x00, 0x00, 0x12, 0x34, 0x10}, STATUS_SUCCESS},
            "     0.000255 s  i2c0 0x0C  W 02 | R 01 a0 ff 00 00 12 34 10  255 us  OK"},
        // 12'345'678 ticks: the 8 below a microsecond are dropped
        RenderCase{"write_with_fractional_microseconds",
                   {12'345'678, 725, "i2c1", 0x0E, {0x0A, 0x01}, {}, STATUS_SUCCESS},
                   "     1.234567 s  i2c1 0x0E  W 0a 01  72.5 us  OK"},
        RenderCase{"read_only",
                   {0, 1'625, "i2c0", 0x0C, {}, {0x12, 0x34}, STATUS_SUCCESS},
                   "     0.000000 s  i2c0 0x0C  R 12 34  162.5 us  OK"},
        RenderCase{"failed_status_in_hex",
                   {0, 500, "i2c0", 0x0C, {0x10}, {}, STATUS_DEVICE_PROTOCOL_ERROR},
                   "     0.000000 s  i2c0 0x0C  W 10  50 us  0xC0000186"},
        RenderCase{"nothing_moved",
                   {10, 275, "i2c0", 0x0D, {}, {}, STATUS_NO_SUCH_DEVICE},
                   "     0.000001 s  i2c0 0x0D  -  27.5 us  0xC000000E"},
        RenderCase{"an_hour_in",
                   {seconds(3'600), 100, "i2c2", 0x7F, {0xFF}, {}, STATUS_SUCCESS},
                   "  3600.000000 s  i2c2 0x7F  W ff  10 us  OK"}),
    [](const auto& info) { return info.param.name; });

TEST(BusLogEntry, RegisterIsTheFirstWrittenByte) {
  BusLogEntry entry;
  entry.read = {0x01};
  EXPECT_EQ(entry.register_address(), std::nullopt);
  entry.written = {0x31, 0x08};
  EXPECT_EQ(entry.register_address(), 0x31);
}

TEST(BusLog, RendersEveryEntryOnItsOwnLineAndClears) {
  BusLog log;
  log.append({0, 725, "i2c0", 0x0C, {0x31, 0x08}, {}, STATUS_SUCCESS});
  // 10'000 ticks are 1 ms, hence 0.001000 s; the duration of 2'550 ticks prints as 255 us, without
  // a decimal when it is whole.
  log.append({10'000, 2'550, "i2c0", 0x0C, {0x10}, {0x01}, STATUS_IO_TIMEOUT});

  EXPECT_EQ(log.render(),
            "     0.000000 s  i2c0 0x0C  W 31 08  72.5 us  OK\n"
            "     0.001000 s  i2c0 0x0C  W 10 | R 01  255 us  0xC00000B5\n");
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.render(), "");
}

TEST(BusLog, KeepsEveryAppendFromConcurrentThreadsInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kAppends = 500;
  BusLog log;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&log, thread] {
      for (int index = 0; index < kAppends; ++index) {
        // The entry carries its own origin: start holds the append's index and the last character
        // of the controller name holds the thread. Reading that back as one digit limits kThreads
        // to 10.
        log.append({index, 0, "i2c" + std::to_string(thread), 0x0C, {}, {}, STATUS_SUCCESS});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), std::size_t{kThreads * kAppends});
  std::vector<Ticks> next(kThreads, 0);
  for (const auto& entry : entries) {
    const int thread = entry.controller.back() - '0';
    // Threads may interleave freely, but each one's starts must run 0, 1, 2 and so on. Together
    // with the size check, this exposes a lost, repeated or reordered entry.
    EXPECT_EQ(entry.start, next[thread]++);
  }
}

}  // namespace
}  // namespace sim::i2c
