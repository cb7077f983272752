#include "ipc/token.h"

#include <cstdint>
#include <system_error>

#include <sodium.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "files/data_dir.h"
#include "files/read_file.h"
#include "ipc/line.h"

namespace fs = std::filesystem;

namespace ipc {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

fs::path token_path() { return files::data_dir() / token_file_name; }

std::string new_token() {
  std::uint8_t bytes[16];
  // sodium_init is safe to call more than once and from several threads.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

Result<std::string> create_token() {
  fs::path folder = files::data_dir();
  if (std::error_code error = files::create_folders(folder))
    return fail(fmt::format("Could not create the folder {}: {}", folder.string(), error.message()));
  std::string token = new_token();
  fs::path path = folder / token_file_name;
  std::error_code ignored;
  fs::remove(path, ignored);  // a failure shows in the exclusive creation below
  // A new file only, never through a link, and never readable by others.
  if (auto failure = files::write_new_private_file(path, token)) {
    return fail(fmt::format("Could not {} {}: {}", failure->created ? "write" : "create", path.string(),
                            failure->error.message()));
  }
  return token;
}

Result<Channel> open_channel() {
  // The server keeps one descriptor per client, and a held command keeps its one for as long as
  // it runs; the soft limit people's sessions start with (1024) would be met by a busy build.
  raise_open_file_limit();
  auto path = prepare_socket_path();
  if (!path) return fail(std::move(path).error().message);
  std::string token;
  auto listener = listen_at(*path, [&token]() -> IoResult<void> {
    auto made = create_token();
    if (!made) return io_fail(std::move(made).error());
    token = std::move(*made);
    return {};
  });
  if (!listener) return fail(std::move(listener).error().message);
  return Channel{std::move(*listener), std::move(token)};
}

IoResult<std::string> read_token() {
  // Never through a link and only from a regular file: anything else planted here (a FIFO, a link
  // to a device) would hang every command or send it garbage. A token is 36 characters.
  auto read = files::read_regular_file(token_path(), max_token_file_bytes, files::Links::Refuse);
  if (!read) {
    files::ReadError error = std::move(read).error();
    if (error.kind == files::ReadError::Kind::Missing) return io_fail(std::move(error.message));
    return Failure<IoError>{IoError{IoError::Kind::Unusable, std::move(error.message)}};
  }
  const std::string& text = *read;
  if (!utf8::is_valid(text)) return io_fail(std::string(not_utf8));
  std::size_t first = 0, last = text.size();
  while (first < last && is_white_space(text[first])) ++first;
  while (last > first && is_white_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool token_matches(std::string_view offered, std::string_view expected) {
  if (offered.size() != expected.size()) return false;
  if (expected.empty()) return true;
  return sodium_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

}  // namespace ipc
