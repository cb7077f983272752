// Feeds what a power-supply folder may hold to the battery probe: the attribute files of one device
// (type, present, energy_now, charge_now, status, capacity_level), written into a real folder and
// read the way the probe reads /sys/class/power_supply. It never crashes, and its answer is the one
// the attributes give: a device counts only as a present battery with an absolute capacity and a
// status, classified by its status and capacity level.
//
// Input: the six attributes' texts, separated by the byte 0x00; a missing part is a missing file,
// and a part that is exactly "\x01" is a folder in the file's place.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "controller/battery.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAttributes[] = {"type", "present", "energy_now", "charge_now", "status", "capacity_level"};

const fs::path& root() {
  static const fs::path folder = fuzz::temp_folder("vw-battery-fuzz");
  return folder;
}

// What the probe should make of the attributes (each none when its file is missing or unreadable),
// with the blanks around each text ignored as the probe ignores them.
std::optional<controller::BatteryState> expected(const std::optional<std::string> (&read)[6]) {
  const auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    const auto first = text->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text->substr(first, text->find_last_not_of(" \t\r\n") - first + 1);
  };
  const auto type = trimmed(read[0]), present = trimmed(read[1]), energy = trimmed(read[2]),
             charge = trimmed(read[3]), status = trimmed(read[4]), level = trimmed(read[5]);
  if (type != "Battery" || present == "0") return std::nullopt;
  if ((!energy || energy->empty()) && (!charge || charge->empty())) return std::nullopt;
  if (!status) return std::nullopt;
  return controller::classify_battery(*status, level.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0');
  const fs::path device = root() / "BAT0";
  std::error_code error;
  fs::remove_all(device, error);
  fs::create_directories(device);

  std::optional<std::string> read[6];
  for (std::size_t i = 0; i < 6 && i < parts.size(); ++i) {
    const fs::path file = device / kAttributes[i];
    if (parts[i] == "\x01") {
      fs::create_directory(file);
      continue;
    }
    std::ofstream(file, std::ios::binary) << parts[i];
    read[i] = std::string(parts[i]);
  }

  const auto state = controller::battery_state(device);
  const auto want = expected(read);
  fuzz::check(state == want, "the probe's answer is the one the attributes give");
  fuzz::check(controller::on_battery(root()) == (want == controller::BatteryState::Discharging),
              "on battery exactly when the one battery discharges");
  return 0;
}
