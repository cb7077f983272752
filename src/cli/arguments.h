// The process's arguments as the command line takes them.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The arguments after the program path. A desktop that starts the program may put process serial
// number arguments ("-psn_0_4711") in front; those are dropped while they lead, and only then: a
// "-psn_" word after the first other argument belongs to that command (a wrapped program's own
// arguments are passed on unchanged).
std::vector<std::string> program_arguments(int argc, const char* const* argv);

}  // namespace cli
