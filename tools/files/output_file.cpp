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
#include <optional>
#include <utility>
#include <vector>

#include "tools/files/partial_files.h"

namespace tools {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr auto kFlushEvery = std::chrono::seconds(1);

// Follows `path` through its symbolic links to the name they end at (which may not exist yet). `direct` is set when
// a link leads through /proc (/dev/stdout, /dev/fd/N): such a name stands for an open file, not for a place in a
// folder, and is written as it is.
std::string follow_links(const std::string& path, bool& direct, std::string& error) {
  constexpr int kMostLinks = 40;  // as the system's own limit (ELOOP)
  std::filesystem::path at(path);
  direct = false;
  for (int hop = 0; hop <= kMostLinks; ++hop) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at.string();
    std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    const ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
    if (length < 0) {
      error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
      return {};
    }
    const std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(length)));
    at = next.is_absolute() ? next : at.parent_path() / next;
    if (at.string().starts_with("/proc/")) {
      direct = true;
      return path;
    }
  }
  error = fmt::format("cannot write {}: {}", path, std::strerror(ELOOP));
  return {};
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "cannot write an output with an empty name";
    return nullptr;
  }
  bool direct = false;
  const std::string final_path = follow_links(path, direct, error);
  if (final_path.empty()) return nullptr;
  struct stat status {};
  const bool exists = ::stat(final_path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    error = fmt::format("cannot write {}: {}", path, std::strerror(EISDIR));
    return nullptr;
  }
  if (direct || (exists && !S_ISREG(status.st_mode))) {
    // A device or a pipe (/dev/null, a FIFO), or an open file named through /proc (/dev/stdout): written as it is,
    // never replaced; a regular file reached that way is appended to, as a shell's redirection left it.
    const int flags = O_WRONLY | O_CLOEXEC | (exists && S_ISREG(status.st_mode) ? O_APPEND : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    auto file = std::unique_ptr<OutputFile>(new OutputFile(fd, path, path, ""));
    file->owns_fd_ = true;
    return file;
  }
  // The temporary file sits beside the file the links end at, so the rename at the end stays within one file
  // system and puts the new file where the links point, leaving the links as they are.
  const std::filesystem::path target(final_path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  if (exists) {
    // A file replaced keeps its permissions (and, where we may, its owner). Its other hard links, if any, keep
    // the old contents: the new file takes only this name.
    ::fchmod(fd, status.st_mode & 07777);
    if (::geteuid() == 0) {
      [[maybe_unused]] const int ignored = ::fchown(fd, status.st_uid, status.st_gid);
    }
  } else {
    // mkostemp makes the file 0600; a new file gets what any newly created file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  auto file = std::unique_ptr<OutputFile>(new OutputFile(fd, path, final_path, name.data()));
  file->partial_slot_ = note_partial_file(name.data(), path);
  return file;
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
  forget_partial_file(partial_slot_);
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
  forget_partial_file(partial_slot_);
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

namespace {

// What a name stands for: an existing file by its device and inode, a name not yet made by its folder's canonical
// path and its own name, both after following its links. Devices and pipes have none: naming one twice is harmless.
std::optional<std::string> identity_of(const std::string& path) {
  bool direct = false;
  std::string error;
  const std::string final_path = follow_links(path, direct, error);
  if (final_path.empty()) return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return fmt::format("inode {}:{}", static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino));
  }
  if (direct) return std::nullopt;
  const std::filesystem::path target(final_path);
  std::error_code failed;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(
      target.has_parent_path() ? target.parent_path() : std::filesystem::path("."), failed);
  if (failed) return "name " + final_path;
  return "name " + (folder / target.filename()).string();
}

}  // namespace

std::string check_outputs_apart(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
  std::vector<std::pair<const NamedFile*, std::string>> seen;
  for (const NamedFile& input : inputs) {
    if (input.path.empty()) continue;
    if (std::optional<std::string> identity = identity_of(input.path)) seen.emplace_back(&input, *identity);
  }
  const std::size_t input_count = seen.size();
  for (const NamedFile& output : outputs) {
    if (output.path.empty()) continue;
    const std::optional<std::string> identity = identity_of(output.path);
    if (!identity) continue;
    for (std::size_t index = 0; index < seen.size(); ++index) {
      if (seen[index].second != *identity) continue;
      const NamedFile& other = *seen[index].first;
      const std::string named =
          other.path == output.path ? output.path : fmt::format("{} and {}", other.path, output.path);
      if (index < input_count) {
        return fmt::format("{} {} is {} ({}): an output never overwrites an input", output.role, output.path,
                           other.role, named);
      }
      return fmt::format("{} and {} name the same file ({}): each output needs a file of its own", other.role,
                         output.role, named);
    }
    seen.emplace_back(&output, *identity);
  }
  return {};
}

}  // namespace tools
