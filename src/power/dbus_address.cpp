/*
 * Turns a D-Bus server address string into the Unix sockets it names, in the order given, and
 * escapes single values for writing into such an address. parse_address splits the address on ';'
 * into entries, each entry on ',' into key=value pairs, and unescapes each value. Any malformed
 * entry fails the whole address, even one whose transport is skipped later. Only unix entries with
 * a path or abstract key yield an Endpoint, and a successful result always holds at least one.
 */
#include "power/dbus_wire.h"

#include "common/split.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace power::dbus {
namespace {

SystemError bad_address(std::string_view address, std::string_view why) {
  return SystemError{fmt::format("The bus address \"{}\" is not valid: {}", address, why), kErrorBadAddress};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The bytes escape_address_value writes as themselves; every other byte becomes %xx.
bool is_optionally_escaped(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '/' || c == '.' || c == '\\' || c == '*';
}

// Undoes the %XX escapes of an address value; nullopt when a % is not followed by two hex digits.
std::optional<std::string> unescape(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      result.push_back(value[i]);
      continue;
    }
    // A % needs two more characters: in "%4" i + 2 equals the size, so the value is refused; in
    // "%41" i = 0 gives 2 < 3, which passes and yields 'A'.
    if (i + 2 >= value.size()) return std::nullopt;
    if (!is_hex(value[i + 1]) || !is_hex(value[i + 2])) return std::nullopt;
    result.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
    // Together with the loop's ++i this moves past the % and both hex digits.
    i += 2;
  }
  return result;
}

}  // namespace

// ---- Addresses ----

Result<std::vector<Endpoint>, SystemError> parse_address(std::string_view address) {
  if (address.empty()) return fail_with(bad_address(address, "it is empty"));
  std::vector<Endpoint> endpoints;
  for (std::string_view entry : strings::split(address, ';')) {
    if (entry.empty()) continue;  // a trailing or doubled ';' separates nothing
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos)
      return fail_with(bad_address(address, fmt::format("\"{}\" has no transport name", entry)));
    const std::string_view transport = entry.substr(0, colon);
    if (transport.empty()) return fail_with(bad_address(address, fmt::format("\"{}\" has no transport name", entry)));

    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string_view rest = entry.substr(colon + 1);
    if (!rest.empty()) {
      for (std::string_view pair : strings::split(rest, ',')) {
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0)
          return fail_with(bad_address(address, fmt::format("\"{}\" is not a key=value pair", pair)));
        std::string key(pair.substr(0, equals));
        auto value = unescape(pair.substr(equals + 1));
        if (!value)
          return fail_with(bad_address(address, fmt::format("\"{}\" has a % not followed by two hex digits", pair)));
        // A key given twice fails the whole address, even in an entry whose transport is skipped
        // below.
        for (const auto& [seen, unused] : pairs)
          if (seen == key) return fail_with(bad_address(address, fmt::format("the key \"{}\" appears twice", key)));
        pairs.emplace_back(std::move(key), std::move(*value));
      }
    }
    if (transport != "unix") continue;  // a transport we cannot use; the next alternative may do

    const std::string* path = nullptr;
    const std::string* abstract = nullptr;
    // Counts every key that says where the socket is: unix:path=/a,abstract=b gives 2 and fails,
    // while unix:dir=/tmp gives 1 and passes without adding an endpoint.
    int places = 0;
    for (const auto& [key, value] : pairs) {
      if (key == "path") path = &value;
      if (key == "abstract") abstract = &value;
      if (key == "path" || key == "abstract" || key == "dir" || key == "tmpdir" || key == "runtime") ++places;
    }
    if (places != 1)
      return fail_with(bad_address(
          address, fmt::format("\"{}\" must name exactly one of path, abstract, dir, tmpdir or runtime", entry)));
    const std::string* name = path ? path : abstract;
    if (name == nullptr) continue;  // dir, tmpdir and runtime only say where a server listens
    // An empty name cannot be used, and neither can one holding a nul byte, which %00 can produce;
    // neither fits a socket address.
    if (name->empty() || name->find('\0') != std::string::npos)
      return fail_with(bad_address(address, fmt::format("\"{}\" names no usable socket", entry)));
    endpoints.push_back(Endpoint{path ? Endpoint::Kind::Path : Endpoint::Kind::Abstract, *name});
  }
  // Also reached when every entry had another transport or only named a directory, e.g.
  // "tcp:host=a;unix:tmpdir=/tmp".
  if (endpoints.empty()) return fail_with(bad_address(address, "it names no Unix socket to connect to"));
  return endpoints;
}

// Example: "/run/user 1" becomes "/run/user%201", because the space is outside the allowed set;
// unescape always turns the result back into the input.
std::string escape_address_value(std::string_view value) {
  std::string result;
  for (unsigned char c : value) {
    if (is_optionally_escaped(c))
      result.push_back(static_cast<char>(c));
    else
      result += fmt::format("%{:02x}", c);
  }
  return result;
}

}  // namespace power::dbus
