// Naming the call at one code address from its unit's DWARF, the same way for every image: the shared object and
// the program, found through the dynamic loader (sim/verifier/call_site_lookup.cpp), and the shipping PE image,
// whose DWARF the loader reads from the file itself (sim/loader/pe_debug_info.cpp).
#pragma once

#include <elfutils/libdw.h>

#include <string>

namespace sim {

// The function holding `pc` in `unit`: the innermost function or inlined function that is not one of platform/'s
// inline wrappers. A call made inside a wrapper is the wrapper's call in its caller, so `file` and `line` (the
// line table's row for `pc`, null and 0 when there is none) become that call's. False when no function of the unit
// holds `pc`.
bool name_dwarf_site(Dwarf_Die* unit, Dwarf_Addr pc, const char* file, int line, std::string& function_out,
                     std::string& file_out, int& line_out);

}  // namespace sim
