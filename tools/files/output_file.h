// An output file of a run (samples, bus log, debug log, plot), written as the run goes. It is opened before the run
// starts, under a temporary name beside the file asked for, so that a run that cannot write says so before doing
// any work and a file cut short never looks complete: the temporary file is renamed into place only once every
// byte is written, flushed and closed. Writes are buffered and flushed at least once a second of wall time (when
// the run calls flush_if_due) and at the end. Every write, flush and close is checked; the first failure is kept,
// and everything written after it is dropped and counted as lost.
//
// A name that is a symbolic link is followed: the new file is put where the links end, and the links stay. A file
// replaced keeps its permissions; as a new file it takes only this name, so its other hard links (if any) keep the
// old contents. Standard output is an output file too, without the temporary name, and so is a path that names a
// device or a pipe (/dev/null, a FIFO) or an open file through /proc (/dev/stdout): those are written directly,
// never replaced. A program ended at once (a second Ctrl-C) removes the temporary files and says which outputs
// were not written (tools/files/partial_files.h). Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

class OutputFile {
 public:
  // Opens `path` for writing (through a temporary file beside it); on failure returns none and sets `error` to
  // "cannot write PATH: REASON" with the system's reason.
  static std::unique_ptr<OutputFile> open(const std::string& path, std::string& error);
  // Standard output (file descriptor 1), written through the same buffer and checks.
  static std::unique_ptr<OutputFile> standard_output();

  ~OutputFile();  // an output neither committed nor abandoned is abandoned
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view text);
  // Flushes when the last flush is a second or more ago; false once the output has failed.
  bool flush_if_due();
  bool flush();
  // Flushes and closes, then renames the temporary file into place; false (and the temporary file removed) when
  // any of it failed.
  bool commit();
  // Removes the temporary file; the file asked for is left as it was.
  void abandon();

  bool failed() const;
  std::string error() const;                         // "writing PATH: REASON", or empty
  const std::string& name() const { return name_; }  // the path asked for, or "standard output"
  std::uint64_t written() const;                     // bytes that reached the file
  std::uint64_t lost() const;                        // bytes that did not

  // For tests: the temporary file's path (empty for standard output).
  const std::string& temporary_path() const { return temporary_; }

 private:
  OutputFile(int fd, std::string name, std::string final_path, std::string temporary);
  bool flush_locked();
  void fail_locked(int error_number, std::string_view what);

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string name_, final_path_, temporary_;
  std::string buffer_;
  std::string error_;
  std::uint64_t written_ = 0, lost_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
  bool finished_ = false;
  bool eager_ = false;     // flush every write
  bool owns_fd_ = false;   // a device or pipe opened by name: closed at the end
  int partial_slot_ = -1;  // the temporary file's place among those removed when the program is ended at once
};

// A file a command reads or writes, with how the user named it ("--out", "the board file").
struct NamedFile {
  std::string role;
  std::string path;
};

// Checked before any work: no two outputs may be one file, and no output may be one of the inputs. Paths are
// compared by what they name (the same file through another spelling, a link or a hard link is the same file);
// devices and pipes are left out. Empty paths are skipped. Returns what is wrong, or empty.
std::string check_outputs_apart(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

}  // namespace tools
