// Is the computer running on battery power right now?
//
// Linux lists power supplies under /sys/class/power_supply; every one whose `type` is "Battery" is
// classified, and the answer is true as soon as one of them discharges. The probe keeps nothing
// between calls and reads the files afresh each time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace controller {

enum class BatteryState { Charging, Empty, Discharging, Full, Undetermined };

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// The most of one attribute file that is read: a sysfs attribute is at most one page, and 64 KiB is
// the largest page size of the kernels we run on. Anything longer is not an attribute and is
// treated as unreadable.
inline constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

// The state of one battery from its `status` and `capacity_level` texts (surrounding white space
// ignored), tested in this order: "Charging" → Charging; "Critical" level → Empty; "Discharging" →
// Discharging; "Full" or "Not charging" → Full; anything else → Undetermined.
BatteryState classify_battery(std::string_view status, std::string_view capacity_level);

// The state of the power supply in `device`, or nothing when it is not a battery that counts: not of
// type Battery, reported absent, without an absolute capacity (neither energy_now nor charge_now:
// one that gives only a percentage), or with an unreadable status.
std::optional<BatteryState> battery_state(const std::filesystem::path& device);

// True when at least one battery under `root` is Discharging. Never fails: a battery that cannot be
// read counts as not discharging, and a root that cannot be listed gives false.
bool on_battery(const std::filesystem::path& root = kPowerSupplyRoot);

}  // namespace controller
