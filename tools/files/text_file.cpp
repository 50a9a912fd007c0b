/*
 * Reads a small file whole through a file descriptor, with its kind and size checked first, and
 * writes one through a stream.
 */
#include "tools/files/text_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tools {

bool read_text_file(const std::string& path, std::string& text, std::string& reason, std::size_t max_bytes) {
  // Opened without blocking, so a FIFO is refused rather than waited on; checked as opened, not as named.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat status {};
  // Asks about the open descriptor, so the answer concerns the very file that is read below, even
  // if the path is replaced meanwhile.
  bool good = ::fstat(fd, &status) == 0;
  if (!good) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    reason = "not a regular file";
    good = false;
  } else if (static_cast<std::size_t>(status.st_size) > max_bytes) {
    reason = fmt::format("larger than {} bytes", max_bytes);
    good = false;
  }
  text.clear();
  char buffer[8192];
  while (good) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::strerror(errno);
      good = false;
    } else if (got == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
      // It grew while being read.
      reason = fmt::format("larger than {} bytes", max_bytes);
      good = false;
    } else {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  // A failure partway leaves no half-read text behind.
  if (!good) text.clear();
  return good;
}

bool write_text_file(const std::string& path, const std::string& text) {
  // Opening empties an existing file. If the open fails, the insertion does nothing and the result
  // is false.
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

}  // namespace tools
