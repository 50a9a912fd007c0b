// The hidden partial files being written (tools/files/output_file.h): a program ended at once (a second signal, a
// teardown past its deadline: tools/runs/interruption.h) removes them and says which outputs were not written.
#pragma once

#include <string>

namespace tools {

// A slot number, or -1 when all are taken (the file is then only removed on the normal paths).
int note_partial_file(const std::string& temporary, const std::string& final_name);
void forget_partial_file(int slot);
// Removes every noted partial file and says so on standard error; safe in a signal handler.
void remove_partial_files_now();
// Writes `text` to standard error at once; safe in a signal handler.
void say_now(const char* text);

}  // namespace tools
