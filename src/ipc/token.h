// The control channel's token: a random version-4 UUID that authorises clients, written at every
// start of the application to `ctl.token` in the data folder, readable by this user only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ipc/io_error.h"
#include "ipc/socket.h"

namespace ipc {

inline constexpr std::string_view token_file_name = "ctl.token";

// `ctl.token` in the data folder.
std::filesystem::path token_path();

// A new random version-4 UUID as 36 lower-case characters (8-4-4-4-12).
std::string new_token();

// Creates the data folder, makes a new token and writes it to a new `ctl.token` (mode 0600, no
// line end), replacing the old file. Returns the token, or the error of the first step that failed.
Result<std::string> create_token();

// The application's end of the control channel: its listener and the token that clients must send.
struct Channel {
  Listener listener;
  std::string token;
};

// Opens the control channel in the order that touches nothing of a running instance: the socket
// (prepare_socket_path) is bound first, and only once it is ours is the new token written; then it
// listens. A start that finds another instance listening fails before `ctl.token` is touched, so
// the running one's clients keep their token. The process's soft limit of open descriptors is
// raised first (raise_open_file_limit). The error is a sentence for the person.
Result<Channel> open_channel();

// The largest `ctl.token` the client reads; a longer one is not ours.
inline constexpr std::size_t max_token_file_bytes = 512;

// Reads `ctl.token` and trims white space at both ends. The client does not judge the token. A
// missing file fails with the system's text; one that is not a regular file (a link, a FIFO, a
// device) or is longer than max_token_file_bytes fails at once as Unusable.
IoResult<std::string> read_token();

// Whether `offered` is exactly `expected`, byte for byte. The time taken does not depend on where
// the two differ, so a client cannot find the token by timing refusals.
bool token_matches(std::string_view offered, std::string_view expected);

}  // namespace ipc
