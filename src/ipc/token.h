// The control channel's token: a random version-4 UUID that authorises clients, written at every
// start of the application to `ctl.token` in the data folder, readable by this user only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ipc/io_error.h"

namespace ipc {

inline constexpr std::string_view token_file_name = "ctl.token";

// `ctl.token` in the data folder.
std::filesystem::path token_path();

// A new random version-4 UUID as 36 lower-case characters (8-4-4-4-12).
std::string new_token();

// Creates the data folder, makes a new token and writes it to a new `ctl.token` (mode 0600, no
// line end), replacing the old file. Returns the token, or the error of the first step that failed.
Result<std::string> create_token();

// Reads `ctl.token` and trims white space at both ends. The client does not judge the token.
IoResult<std::string> read_token();

// Whether `offered` is exactly `expected`, byte for byte. The time taken does not depend on where
// the two differ, so a client cannot find the token by timing refusals.
bool token_matches(std::string_view offered, std::string_view expected);

}  // namespace ipc
