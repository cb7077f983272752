#include "controller/battery.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "files/read_file.h"

namespace controller {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A sysfs attribute's text, or nothing when it is missing or cannot be read (a folder, a device that
// answers the read with an error). The read never blocks and is bounded: the root is a parameter, so
// a FIFO or a link to /dev/zero in place of an attribute must not hang the probe. A sysfs attribute
// says its size is one page and reads short; the cap is the largest page size Linux uses, so a real
// attribute always fits.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  auto text = files::read_regular_file(path, kMaxAttributeBytes);
  if (!text) return std::nullopt;
  return std::string(trimmed(*text));
}

}  // namespace

BatteryState classify_battery(std::string_view status, std::string_view capacity_level) {
  status = trimmed(status);
  if (status == "Charging") return BatteryState::Charging;
  if (trimmed(capacity_level) == "Critical") return BatteryState::Empty;
  if (status == "Discharging") return BatteryState::Discharging;
  if (status == "Full" || status == "Not charging") return BatteryState::Full;
  return BatteryState::Undetermined;
}

std::optional<BatteryState> battery_state(const std::filesystem::path& device) {
  auto type = read_attribute(device / "type");
  if (!type || *type != "Battery") return std::nullopt;
  // An empty battery slot says present = 0; there is no battery to ask.
  if (auto present = read_attribute(device / "present"); present && *present == "0") return std::nullopt;
  // Only batteries that report an absolute capacity count; one that gives only a percentage is
  // skipped, like a battery with relative capacities.
  auto energy = read_attribute(device / "energy_now");
  auto charge = read_attribute(device / "charge_now");
  if ((!energy || energy->empty()) && (!charge || charge->empty())) return std::nullopt;
  auto status = read_attribute(device / "status");
  if (!status) return std::nullopt;
  auto level = read_attribute(device / "capacity_level");
  return classify_battery(*status, level.value_or(""));
}

bool on_battery(const std::filesystem::path& root) {
  std::error_code error;
  std::vector<std::filesystem::path> devices;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
    devices.push_back(it->path());
  // In name order, so that the answer does not depend on the folder's listing order.
  std::sort(devices.begin(), devices.end());
  for (const auto& device : devices) {
    if (battery_state(device) == BatteryState::Discharging) return true;
  }
  return false;
}

}  // namespace controller
