/*
 * Checks `on_battery`, which walks a folder laid out like the kernel's power supply list and
 * answers whether some battery is discharging. Such a battery must also report an absolute
 * capacity and must not be critical. `make_supply` writes one such folder from a `Supply`
 * description, and a parameterized table covers whole trees. Further tests replace a single
 * attribute with a FIFO, a link to /dev/zero, a folder or an oversized file. They check that the
 * probe still returns, that it drops only that battery, and that another discharging battery is
 * still seen. `classify_battery` is tested on its own for the order in which status and capacity
 * level decide.
 */
#include "controller/battery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/deadline.h"
#include "support/temp_dir.h"

namespace {

using controller::BatteryState;
using controller::on_battery;
using test_support::TempDir;
using test_support::write_file;

// A power supply folder as the kernel lists it.
struct Supply {
  // The defaults describe a battery that is not discharging, so a row only has to name the fields
  // that matter to it.
  std::string name;
  std::string type = "Battery";
  std::string status = "Unknown";
  std::string capacity_level = "Normal";
  bool absolute = true;  // has energy_now (else only a percentage)
  bool status_unreadable = false;
};

// Every supply gets `type` and `capacity`. A Mains supply gets `online` and nothing else.
// Batteries get a level, optionally `energy_now`, and a status that is either readable or replaced
// by a folder.
void make_supply(const std::filesystem::path& root, const Supply& supply) {
  auto folder = root / supply.name;
  std::filesystem::create_directories(folder);
  write_file(folder / "type", supply.type + "\n");
  write_file(folder / "capacity", "57\n");
  if (supply.type == "Mains") {
    write_file(folder / "online", "0\n");
    return;
  }
  write_file(folder / "capacity_level", supply.capacity_level + "\n");
  if (supply.absolute) write_file(folder / "energy_now", "31200000\n");
  if (supply.status_unreadable)
    std::filesystem::create_directories(folder / "status");  // a folder cannot be read as a file
  else
    write_file(folder / "status", supply.status + "\n");
}

struct ProbeCase {
  const char* name;
  std::vector<Supply> supplies;
  bool on_battery;
};

// Each `ProbeCase` becomes its own test. Its `name` is used as the test name, so it may contain
// only letters, digits and underscores.
class BatteryProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(BatteryProbe, AnswersFromTheSupplyTree) {
  TempDir root;
  for (const Supply& supply : GetParam().supplies) make_supply(root.path(), supply);
  EXPECT_EQ(on_battery(root.path()), GetParam().on_battery);
}

// Critical-and-discharging counts as empty, not as on battery. Supplies whose type is not Battery
// are skipped even when they say Discharging. A battery with only a percentage is ignored. An
// unreadable first battery does not hide a discharging second one.
INSTANTIATE_TEST_SUITE_P(
    Trees, BatteryProbe,
    ::testing::Values(
        ProbeCase{"no_battery", {}, false},
        ProbeCase{"charging", {{.name = "BAT0", .status = "Charging"}}, false},
        ProbeCase{"full_on_mains", {{.name = "BAT0", .status = "Full"}}, false},
        ProbeCase{"not_charging", {{.name = "BAT0", .status = "Not charging"}}, false},
        ProbeCase{"discharging", {{.name = "BAT0", .status = "Discharging"}}, true},
        ProbeCase{"unknown_status", {{.name = "BAT0", .status = "Unknown"}}, false},
        ProbeCase{"critical_and_discharging_is_empty",
                  {{.name = "BAT0", .status = "Discharging", .capacity_level = "Critical"}}, false},
        ProbeCase{"critical_and_another_discharging",
                  {{.name = "BAT0", .status = "Discharging", .capacity_level = "Critical"},
                   {.name = "BAT1", .status = "Discharging"}},
                  true},
        ProbeCase{"relative_only_is_ignored", {{.name = "BAT0", .status = "Discharging", .absolute = false}}, false},
        ProbeCase{"first_unreadable_second_discharging",
                  {{.name = "BAT0", .status_unreadable = true}, {.name = "BAT1", .status = "Discharging"}},
                  true},
        ProbeCase{"mains_adapter_is_ignored",
                  {{.name = "AC", .type = "Mains"}, {.name = "BAT0", .status = "Charging"}},
                  false},
        ProbeCase{"non_battery_saying_discharging_is_ignored",
                  {{.name = "hidpp_battery_0", .type = "USB", .status = "Discharging"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without `energy_now` or `charge_now` the discharging battery is ignored. Adding `charge_now`
// alone is enough for it to count.
TEST(BatteryProbe, ChargeNowCountsAsAnAbsoluteCapacity) {
  TempDir root;
  make_supply(root.path(), {.name = "BAT0", .status = "Discharging", .absolute = false});
  EXPECT_FALSE(on_battery(root.path()));
  write_file(root / "BAT0" / "charge_now", "2900000\n");
  EXPECT_TRUE(on_battery(root.path()));
}

// A missing root and a root that is a regular file both give false rather than an error.
TEST(BatteryProbe, ARootThatCannotBeListedGivesFalse) {
  TempDir root;
  write_file(root / "file", "not a folder\n");
  EXPECT_FALSE(on_battery(root / "missing"));
  EXPECT_FALSE(on_battery(root / "file"));
}

// Whatever is planted in place of an attribute, the probe answers at once: that battery counts as not
// discharging, and a discharging battery beside it is still seen.
TEST(BatteryProbe, APlantedAttributeIsUnreadableAndNeverHangsTheProbe) {
  namespace fs = std::filesystem;
  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Plant plants[] = {
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"an oversized file",
       [](const fs::path& path) { write_file(path, "Discharging" + std::string(controller::kMaxAttributeBytes, ' ')); }},
  };
  // Four attributes times four plants makes sixteen runs. Each starts from a discharging BAT0 with
  // one attribute replaced.
  for (const char* attribute : {"type", "status", "energy_now", "capacity_level"}) {
    for (const Plant& p : plants) {
      const std::string what = std::string(p.name) + " as " + attribute;
      SCOPED_TRACE(what);
      TempDir root;
      make_supply(root.path(), {.name = "BAT0", .status = "Discharging"});
      fs::remove(root / "BAT0" / attribute);
      p.plant(root / "BAT0" / attribute);
      // A planted capacity level only loses the level; the status alone then decides.
      const bool alone = std::string(attribute) == "capacity_level";
      EXPECT_EQ(test_support::without_hanging(what, [&] { return on_battery(root.path()); }), alone);
      // A second, well-formed discharging battery must make the probe true whatever was planted in
      // BAT0.
      make_supply(root.path(), {.name = "BAT1", .status = "Discharging"});
      EXPECT_TRUE(test_support::without_hanging(what, [&] { return on_battery(root.path()); }));
    }
  }
}

// An attribute exactly at the cap is still read (its trailing line feeds are trimmed as usual).
TEST(BatteryProbe, AnAttributeAtTheCapIsRead) {
  TempDir root;
  make_supply(root.path(), {.name = "BAT0"});
  // 11 bytes of "Discharging" plus `kMaxAttributeBytes - 11` line feeds is exactly the cap. The
  // file is read, trimmed to "Discharging", and counts.
  write_file(root / "BAT0" / "status", "Discharging" + std::string(controller::kMaxAttributeBytes - 11, '\n'));
  EXPECT_TRUE(on_battery(root.path()));
}

// Charging wins even at a critical level. Critical then turns both Discharging and Full into
// Empty. "Not charging" counts as Full. Matching is case-sensitive, so "discharging" is
// Undetermined.
TEST(BatteryClassification, TestsTheStatesInOrder) {
  struct Case {
    const char* status;
    const char* level;
    BatteryState state;
  };
  const Case cases[] = {
      {"Charging", "Critical", BatteryState::Charging},
      {"Discharging", "Critical", BatteryState::Empty},
      {"Full", "Critical", BatteryState::Empty},
      {"Discharging", "Low", BatteryState::Discharging},
      {"Full", "Full", BatteryState::Full},
      {"Not charging", "Normal", BatteryState::Full},
      {"Unknown", "Normal", BatteryState::Undetermined},
      {"discharging", "Normal", BatteryState::Undetermined},
  };
  for (const Case& c : cases) EXPECT_EQ(controller::classify_battery(c.status, c.level), c.state) << c.status;
}

}  // namespace
