/*
 * Maps an errno value to the system's message text.
 */
#include "common/os_error.h"

#include <system_error>

std::string os_error_text(int code) { return std::system_category().message(code); }
