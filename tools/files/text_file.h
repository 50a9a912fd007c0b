// Reading and writing a whole text file at once.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// Board and scenario files are small: anything larger than this is not one.
inline constexpr std::size_t kInputFileMaxBytes = 1024 * 1024;

// Reads the regular file at `path`, of at most `max_bytes`, into `text`; false with `reason` set (the system's
// reason, "not a regular file" for a device, a pipe or a folder, or "larger than N bytes") when it cannot.
bool read_text_file(const std::string& path, std::string& text, std::string& reason,
                    std::size_t max_bytes = kInputFileMaxBytes);

// Replaces the file at `path` with `text`, byte for byte; false when it cannot be written.
bool write_text_file(const std::string& path, const std::string& text);

}  // namespace tools
