// Minisign keys and signatures for the update tests, made with the real `minisign` tool in a
// temporary folder, so the verifier is checked against what the maker's tool produces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace update_test {

inline std::string shell_quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string run_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("could not run " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// A key pair without a password, made by `minisign -G -W`.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& folder, const std::string& name = "key")
      : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")) {
    std::filesystem::create_directories(folder);
    run_output("minisign -G -f -W -p " + shell_quoted(public_file_) + " -s " + shell_quoted(secret_file_) +
               " </dev/null >/dev/null 2>&1");
  }

  // The public-key file's text (two lines).
  std::string public_file_text() const { return test_support::read_file(public_file_); }
  // The form the program is built with: the base64 of the whole public-key file.
  std::string configured() const { return run_output("base64 -w0 " + shell_quoted(public_file_)); }

  // A key pair with a chosen key id: this key's secret file with the id replaced, and the public-key
  // file written from it by `minisign -R`, so its comment shows the id as the tool writes it. Ids
  // with zero top digits come up only once in 16 fresh keys, too rarely to rely on chance.
  SigningKey with_key_id(const std::filesystem::path& folder, const std::string& name, std::uint64_t id) const;

  // The text of the .minisig file of `data`: prehashed ("ED", minisign's default) or, with
  // `legacy`, over the data itself ("Ed").
  std::string sign(const std::string& data, const std::string& trusted_comment = "timestamp:1 file:update",
                   bool legacy = false) const {
    test_support::TempDir work;
    const auto file = work / "data";
    const auto signature = work / "data.minisig";
    test_support::write_file(file, data);
    run_output(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quoted(secret_file_) + " -m " +
               shell_quoted(file) + " -x " + shell_quoted(signature) + " -t " + shell_quoted(trusted_comment) +
               " </dev/null >/dev/null 2>&1");
    return test_support::read_file(signature);
  }

 private:
  struct Recreated {};
  SigningKey(const std::filesystem::path& folder, const std::string& name, Recreated)
      : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")) {}

  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

}  // namespace update_test

namespace update_test {

// Plain base64 (standard alphabet, padded), for tests that take a signature apart.
inline std::string base64_encode(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string base64_decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d = -1;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// The lines of a signature file, and the file made from lines again.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& line : lines) out += line + end;
  return out;
}

inline SigningKey SigningKey::with_key_id(const std::filesystem::path& folder, const std::string& name,
                                          std::uint64_t id) const {
  SigningKey copy(folder, name, Recreated{});
  const auto lines = split_lines(test_support::read_file(secret_file_));
  if (lines.size() != 2) throw std::runtime_error("unexpected secret key file");
  std::string raw = base64_decode(lines[1]);
  // An unencrypted secret key: "Ed", the KDF "\0\0", "B2", salt, two limits, then the key id.
  constexpr std::size_t kKeyIdAt = 2 + 2 + 2 + 32 + 8 + 8;
  if (raw.size() != 158 || raw[2] != 0 || raw[3] != 0) throw std::runtime_error("unexpected secret key");
  for (std::size_t i = 0; i < 8; ++i) raw[kKeyIdAt + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  test_support::write_file(copy.secret_file_, lines[0] + "\n" + base64_encode(raw) + "\n");
  run_output("minisign -R -s " + shell_quoted(copy.secret_file_) + " -p " + shell_quoted(copy.public_file_) +
             " </dev/null >/dev/null 2>&1");
  return copy;
}

}  // namespace update_test
