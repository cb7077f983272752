// Names of threads as the system shows them (ps, top, debuggers). Kept in the platform layer so that
// code above it needs no operating-system header.
#pragma once

#include <string>
#include <string_view>

namespace power {

// Names the calling thread. Linux keeps at most 15 bytes; a longer name is cut. Failures are
// ignored: a name is a courtesy to whoever debugs the program.
void set_current_thread_name(std::string_view name);

// The calling thread's name; empty when it cannot be read.
std::string current_thread_name();

}  // namespace power
