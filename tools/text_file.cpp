/*
 * Writes text through a binary stream, so that Windows does not expand newlines.
 */
#include "tools/text_file.h"

#include <fstream>

namespace tools {

bool write_text_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

}  // namespace tools
