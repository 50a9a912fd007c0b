// A board's capture: the data blocks a real chip delivered, which the chip model then replays (sim/chip/
// vy3310_model.h). Three kinds, by the file's extension:
//   .vcd  a Value Change Dump of SCL and SDA (a logic analyser's export, or vy3310sim's --bus-vcd)
//   .sr   a sigrok session file
//         both decoded with sigrok-cli's i2c decoder; every data-block read of the chip's address (a write of
//         STATUS1's address 0x02, a repeated START, a read of 8 bytes) gives a block at its START's time
//   .csv  raw register readings, one block a row: time_s,st1,hxl,hxh,hyl,hyh,hzl,hzh,st2 (that header first; bytes
//         decimal or 0x hexadecimal; times in seconds, in order)
// Times count from the capture's start, which the run takes as its own time 0. A data-block read that failed on the
// bus (its register write refused, or the chip holding the clock instead of sending) gives no block: the replay
// has the captured data, not the captured bus faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/chip/vy3310_model.h"
#include "tools/files/sigrok_i2c.h"

namespace tools {

struct CaptureLoad {
  std::vector<sim::chip::CapturedBlock> blocks;
  std::string error;  // names the file and the place: "FILE:LINE: ..." or "FILE: at T s (sample N): ..."
};

CaptureLoad load_capture(const std::filesystem::path& path, std::uint16_t address, const std::string& scl = "SCL",
                         const std::string& sda = "SDA");

// The data-block reads of `address` in a decoded bus (the part of load_capture after sigrok-cli), or the first
// thing wrong: a transfer the capture cuts short, a data-block read of another length, no data-block read at all.
CaptureLoad blocks_of(const DecodedBus& bus, std::uint16_t address, const std::string& file);

// A VCD's syntax: a header that ends in $enddefinitions with a $timescale, then only time stamps and value changes.
// Empty, or "FILE:LINE: what is wrong".
std::string check_vcd_syntax(const std::filesystem::path& path);

// After a run on a replayed capture, what the summary's figures mean for it: how many of the capture's data blocks
// the driver read (the bring-up's self-test reads take the first), and, when the run outlasted the capture, when it
// ran out and what the chip did after (no new data: DRDY stays low, so each poll of the driver fails its data-ready
// wait). The summary's |B| and heading lines compare with the field model, which only a capture of this simulation
// follows. Lines for standard error, each ending in a newline.
std::string capture_summary(const std::vector<sim::chip::CapturedBlock>& blocks, std::size_t read, sim::Ticks run_end);

}  // namespace tools
