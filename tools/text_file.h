// Writing a whole text file at once.
#pragma once

#include <string>

namespace tools {

// Replaces the file at `path` with `text`, byte for byte; false when it cannot be written.
bool write_text_file(const std::string& path, const std::string& text);

}  // namespace tools
