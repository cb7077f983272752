// The help and version texts.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// The help as plain text, every line followed by a line feed.
std::string_view help_text();
// The help as printed: the line-leading headings painted when standard output shows colours.
std::string rendered_help(bool color);
void print_help();

// The maker's support address shown in the help's last line (a build setting).
std::string_view support_address();

// "vigilwright 0.3.0\n".
std::string version_text();

}  // namespace cli
