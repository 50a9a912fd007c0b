#include "tools/files/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tools {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr auto kFlushEvery = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "cannot write an output with an empty name";
    return nullptr;
  }
  std::filesystem::path target(path);
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    error = fmt::format("cannot write {}: {}", path, std::strerror(EISDIR));
    return nullptr;
  }
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    // A device or a pipe (/dev/null, /dev/stdout, a FIFO) is written as it is: nothing to rename into place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    auto file = std::unique_ptr<OutputFile>(new OutputFile(fd, path, path, ""));
    file->owns_fd_ = true;
    return file;
  }
  // The temporary file sits in the same folder, so the rename at the end stays within one file system.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  // mkostemp makes the file 0600; the finished file gets what a newly created file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path, path, name.data()));
}

std::unique_ptr<OutputFile> OutputFile::standard_output() {
  auto file = std::unique_ptr<OutputFile>(new OutputFile(STDOUT_FILENO, "standard output", "", ""));
  // Someone reading along on a terminal sees each line as it comes.
  file->eager_ = ::isatty(STDOUT_FILENO) != 0;
  return file;
}

OutputFile::OutputFile(int fd, std::string name, std::string final_path, std::string temporary)
    : fd_(fd),
      name_(std::move(name)),
      final_path_(std::move(final_path)),
      temporary_(std::move(temporary)),
      last_flush_(std::chrono::steady_clock::now()) {
  buffer_.reserve(kBufferBytes);
}

OutputFile::~OutputFile() {
  if (!finished_ && !temporary_.empty()) {
    abandon();
  } else if (!finished_) {
    std::lock_guard lock(mutex_);
    flush_locked();
  }
}

void OutputFile::fail_locked(int error_number, std::string_view what) {
  if (error_.empty()) error_ = fmt::format("{} {}: {}", what, name_, std::strerror(error_number));
}

bool OutputFile::flush_locked() {
  last_flush_ = std::chrono::steady_clock::now();
  if (!error_.empty()) {
    lost_ += buffer_.size();
    buffer_.clear();
    return false;
  }
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      fail_locked(put < 0 ? errno : EIO, "writing");
      break;
    }
    done += static_cast<std::size_t>(put);
    written_ += static_cast<std::uint64_t>(put);
  }
  lost_ += buffer_.size() - done;
  buffer_.clear();
  return error_.empty();
}

void OutputFile::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (finished_ || !error_.empty()) {
    lost_ += text.size();
    return;
  }
  buffer_.append(text);
  if (eager_ || buffer_.size() >= kBufferBytes || std::chrono::steady_clock::now() - last_flush_ >= kFlushEvery) {
    flush_locked();
  }
}

bool OutputFile::flush_if_due() {
  std::lock_guard lock(mutex_);
  if (finished_) return error_.empty();
  if (std::chrono::steady_clock::now() - last_flush_ >= kFlushEvery) flush_locked();
  return error_.empty();
}

bool OutputFile::flush() {
  std::lock_guard lock(mutex_);
  if (finished_) return error_.empty();
  return flush_locked();
}

bool OutputFile::commit() {
  std::lock_guard lock(mutex_);
  if (finished_) return error_.empty();
  finished_ = true;
  flush_locked();
  if (temporary_.empty()) {
    if (owns_fd_ && ::close(fd_) != 0 && error_.empty()) fail_locked(errno, "closing");
    return error_.empty();
  }
  if (error_.empty() && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail_locked(errno, "writing");
  if (::close(fd_) != 0 && error_.empty()) fail_locked(errno, "closing");
  fd_ = -1;
  if (error_.empty() && std::rename(temporary_.c_str(), final_path_.c_str()) != 0) fail_locked(errno, "renaming");
  if (!error_.empty()) ::unlink(temporary_.c_str());
  return error_.empty();
}

void OutputFile::abandon() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  lost_ += buffer_.size();
  buffer_.clear();
  if (temporary_.empty()) {
    if (owns_fd_) ::close(fd_);
    return;
  }
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

bool OutputFile::failed() const {
  std::lock_guard lock(mutex_);
  return !error_.empty();
}

std::string OutputFile::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t OutputFile::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::uint64_t OutputFile::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

}  // namespace tools
