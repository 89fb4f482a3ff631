/*
 * Checks how power state is read, using fabricated input where possible. Supplies are written as
 * small attribute files into a temporary folder that the reader is pointed at, and kernel event
 * messages are byte strings handed straight to the recognizer. The last test alone talks to the
 * system's logind, and it skips where that is absent or refuses the lock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/power/LoginManager.h"
#include "platform/power/PowerError.h"
#include "platform/power/PowerSupplyReader.h"
#include "platform/power/PowerSupplyWatch.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace power_layer_test {

namespace fs = std::filesystem;
using Supply = std::map<std::string, std::string>;  // attribute -> contents

// A stand-in for /sys/class/power_supply with the given supplies.
class SupplyFolder {
 public:
  // One directory per supply and one file per attribute. The newline mimics sysfs, so the reader
  // has to match "Mains" against a file holding "Mains\n".
  explicit SupplyFolder(const std::map<std::string, Supply>& supplies) {
    for (const auto& [name, attributes] : supplies) {
      fs::create_directories(folder_ / name);
      for (const auto& [attribute, contents] : attributes) std::ofstream(folder_ / name / attribute) << contents << "\n";
    }
  }
  const fs::path& path() const { return folder_.path(); }

 private:
  testing::TemporaryFolder folder_;
};

TEST(PowerSupplyReader, NamesWhatPowersTheMachine) {
  const Supply mainsOn{{"type", "Mains"}, {"online", "1"}};
  const Supply mainsOff{{"type", "Mains"}, {"online", "0"}};
  const Supply battery{{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}};
  const Supply emptyBay{{"type", "Battery"}, {"present", "0"}};
  // The Device scope marks a battery that powers a peripheral; it must not count as a source for
  // the machine even though it is present.
  const Supply mouse{{"type", "Battery"}, {"scope", "Device"}, {"present", "1"}};
  struct Case {
    const char* what;
    std::map<std::string, Supply> supplies;
    // Two different kinds of not knowing: nullopt when no supply belongs to the machine, unknown
    // when some do but none is delivering. An offline AC beside an empty bay gives unknown, while
    // a lone mouse battery gives nullopt.
    std::optional<ProvidingPowerSource> expected;
  };
  // An online charger wins over a battery that is present, even one whose status says Discharging,
  // and an online USB supply is reported as mains.
  const Case cases[] = {
      {"no supply at all", {}, std::nullopt},
      {"only a mouse battery", {{"hid-mouse", mouse}}, std::nullopt},
      {"laptop on its charger", {{"AC", mainsOn}, {"BAT0", battery}}, ProvidingPowerSource::mains},
      {"laptop unplugged", {{"AC", mainsOff}, {"BAT0", battery}}, ProvidingPowerSource::battery},
      {"USB-C charger", {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", battery}},
       ProvidingPowerSource::mains},
      {"empty battery bay, unplugged", {{"AC", mainsOff}, {"BAT1", emptyBay}}, ProvidingPowerSource::unknown},
      {"a UPS", {{"ups0", {{"type", "UPS"}}}}, ProvidingPowerSource::ups},
      {"mouse battery beside a charger", {{"AC", mainsOn}, {"hid-mouse", mouse}}, ProvidingPowerSource::mains},
  };
  for (const auto& c : cases) {
    SupplyFolder folder(c.supplies);
    EXPECT_EQ(PowerSupplyReader(folder.path()).providingSource(), c.expected) << c.what;
  }
  // A missing folder reads as a machine without supplies, not as an error.
  EXPECT_EQ(PowerSupplyReader("/nonexistent/power_supply").providingSource(), std::nullopt);
}

// The bytes of a literal with embedded NULs, without the final one.
template <std::size_t N>
std::string message(const char (&text)[N]) {
  // The explicit length keeps the embedded NULs, where construction from the pointer alone would
  // stop at the first. For "a\0b\0" N is 5, and the result has 4 bytes.
  return std::string(text, N - 1);
}

TEST(PowerSupplyWatch, PicksOutPowerSupplyEvents) {
  const std::string charger = message(
      "change@/devices/LNXSYSTM:00/ACPI0003:00/power_supply/AC\0ACTION=change\0SUBSYSTEM=power_supply\0"
      "POWER_SUPPLY_ONLINE=1\0");
  const std::string disk = message("add@/devices/virtual/block/loop3\0ACTION=add\0SUBSYSTEM=block\0");
  // The subsystem value has to match up to its terminating NUL; a prefix comparison would accept
  // this one.
  const std::string lookalike = message("change@/x\0SUBSYSTEM=power_supply_extra\0");
  EXPECT_TRUE(PowerSupplyWatch::isPowerSupplyEvent(charger.data(), charger.size()));
  EXPECT_FALSE(PowerSupplyWatch::isPowerSupplyEvent(disk.data(), disk.size()));
  EXPECT_FALSE(PowerSupplyWatch::isPowerSupplyEvent(lookalike.data(), lookalike.size()));
}

TEST(LoginManager, TakesAnIdleLockFromTheSystemsLogindWhereThereIsOne) {
  std::unique_ptr<LoginManager> manager;
  try {
    manager = LoginManager::system();
  } catch (const PowerError& error) {
    // Being unavailable is the one expected reason; another error case fails the test despite the
    // skip that follows.
    EXPECT_EQ(error.errorCase(), PowerError::Case::unavailable);
    GTEST_SKIP() << "no logind on a system bus here (" << error.what() << ")";
  }
  FileDescriptor lock;
  try {
    lock = manager->inhibit("idle", "Kestrova tests", "checking the inhibitor", "block");
  } catch (const PowerError& error) {
    GTEST_SKIP() << "logind refuses inhibitors to this user (" << error.what() << ")";
  }
  EXPECT_TRUE(lock.valid());
}

}  // namespace power_layer_test
}  // namespace kestrova
