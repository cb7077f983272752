// The system's own text for an errno value, as every message of the program that passes on an
// operating-system error quotes it ("No such file or directory").
#pragma once

#include <string>

std::string os_error_text(int code);
