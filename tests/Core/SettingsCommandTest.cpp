// The change of the service's settings, through the command server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Catalogue.h"
#include "Core.Http.Throttle.h"
#include "Core.Password.h"
#include "RawDatabaseFile.h"

namespace {

using qvtest::TReply;

// Each test gets a command server harness with its own database, plus a second raw connection to
// that file for reading the stored rows. FRaw is declared after FHarness, so the harness exists
// when FRaw's initializer asks it for the file.
class SettingsCommandTest : public ::testing::Test {
protected:
  SettingsCommandTest() : FRaw(FHarness.DatabaseFile()) {
    // The handler counts its calls and records the switch it sees; the filter test checks both
    // after every step.
    FHarness.Settings().SetFilterChanged([this](TSettings& Sender) {
      ++FFilterChanges;
      // Called with the new switch in force and the settings lock free for others.
      FSwitchSeen = Sender.FilterUsed();
    });
  }

  // An absent optional leaves its element out of the command, while an empty string writes an
  // empty element, which the service reads as "no password".
  TReply SetSettings(std::optional<std::string> Filtered, std::optional<std::string> MonthStarts,
                     std::optional<std::string> Password) {
    return FHarness.Send(XmlSetSettings, [&](TCommandWriter& Writer) {
      if (Filtered) Writer.WriteString(NodeFiltered, *Filtered);
      if (MonthStarts) Writer.WriteString(NodeMStarts, *MonthStarts);
      if (Password) Writer.WriteString(NodePassword, *Password);
    });
  }

  std::string Stored(const std::string& Key) {
    // Key is pasted into the SQL text. A NULL value comes back as "NULL" and a missing key as "(no
    // row)".
    return FRaw.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + Key + "'");
  }

  // What the service holds in memory and in its table.
  std::vector<std::string> State() {
    // The guard is held so that the three values in memory are read together; the stored rows are
    // read through the raw connection meanwhile.
    TLockGuard guard(FHarness.Settings());
    return {std::to_string(FHarness.Settings().FilterUsed()),
            std::to_string(FHarness.Settings().MonthStarts()),
            FHarness.Settings().Password(),
            Stored("filter.enabled"),
            Stored("dates.month.starts"),
            Stored("access.password")};
  }

  qvtest::TCommandServerHarness FHarness;
  qvtest::TRawFile FRaw;
  int FFilterChanges = 0;
  // It starts true, so a step that turns filtering on without a call still matches, as the first
  // filter step does.
  bool FSwitchSeen = true;
};

TEST_F(SettingsCommandTest, AppliesAndStoresAllThreeValuesAndTheNewPasswordLogsInFromTheNextRequest) {
  const TReply reply = SetSettings("0", "15", "n3w secret");
  ASSERT_TRUE(reply.Status) << reply.Message;
  {
    TLockGuard guard(FHarness.Settings());
    EXPECT_FALSE(FHarness.Settings().FilterUsed());
    EXPECT_EQ(FHarness.Settings().MonthStarts(), 15);
  }
  EXPECT_EQ(Stored("filter.enabled"), "0");
  EXPECT_EQ(Stored("dates.month.starts"), "15");
  EXPECT_EQ(Stored("access.password").find("n3w"), std::string::npos); // only its stored form

  // The harness still logs in with the empty password, which the new one refuses, so Send throws.
  EXPECT_THROW(FHarness.Send(XmlResetUsage), std::runtime_error); // the old (empty) password is refused
  // A failed login makes its address wait a second before its next login is checked.
  std::this_thread::sleep_for(TLoginThrottle::FirstWait + std::chrono::milliseconds(100));
  FHarness.SetLoginPassword("n3w secret");
  // Turns the switch back on, sets month 1 and clears the password, after logging in with the new
  // one.
  EXPECT_TRUE(SetSettings("1", "1", "").Status);
  FHarness.SetLoginPassword("");
  EXPECT_EQ(Stored("access.password"), "NULL"); // no password again
  EXPECT_TRUE(FHarness.Send(XmlResetUsage).Status);
}

TEST_F(SettingsCommandTest, ASaveWithoutThePasswordKeepsTheStoredOneAndAnEmptyOneClearsIt) {
  ASSERT_TRUE(SetSettings("1", "7", "kept").Status);
  FHarness.SetLoginPassword("kept");
  const std::string stored = Stored("access.password");
  ASSERT_TRUE(SetSettings("0", "9", std::nullopt).Status);
  // State lists the switch, month and password in memory, then the same three as stored; leaving
  // the password element out keeps the stored form in both places.
  EXPECT_EQ(State(), (std::vector<std::string>{"0", "9", stored, "0", "9", stored}));
  EXPECT_TRUE(FHarness.Send(XmlResetUsage).Status) << "the stored password still logs in";
  // An element that is there but empty is the console's "no password".
  ASSERT_TRUE(SetSettings("0", "9", "").Status);
  EXPECT_EQ(Stored("access.password"), "NULL");
}

TEST_F(SettingsCommandTest, TheNewPasswordsKeyIsDerivedBeforeTheSettingsLockIsTaken) {
  // Iterations enough for a derivation of a good part of a second on this machine: more
  // when a save was too quick to tell (the machine was busy when the probe ran).
  constexpr uint32_t Probe = 100000;
  // The probe times a derivation with a known count, to estimate how many iterations a derivation
  // of about 600 ms needs.
  const auto probeStart = std::chrono::steady_clock::now();
  (void)HashPassword("probe", Probe);
  const std::chrono::duration<double> probeTook = std::chrono::steady_clock::now() - probeStart;
  const auto wanted = std::chrono::milliseconds(600);
  // For example, if the probe took 0.2 s the count is 100000 × (0.6 / 0.2) = 300000; it is then
  // kept between 100000 and 10000000.
  double iterations = std::clamp<double>(Probe * (wanted / probeTook), Probe, 10000000);
  // Up to three attempts, each tripling the count up to 10000000.
  for (int attempt = 0; attempt < 3; ++attempt, iterations = std::min(iterations * 3, 10000000.0)) {
    FHarness.Settings().SetPasswordHashIterations(static_cast<uint32_t>(iterations));
    std::atomic<bool> saved{false};
    const auto saveStart = std::chrono::steady_clock::now();
    std::thread save([&] {
      EXPECT_TRUE(SetSettings("1", "1", "slow to derive").Status);
      saved = true;
    });
    // What the login checks and the flow thread do meanwhile: take the settings lock.
    std::chrono::steady_clock::duration longestWait{};
    // Takes and drops the lock about every millisecond while the save runs, and keeps the longest
    // wait.
    while (!saved) {
      const auto start = std::chrono::steady_clock::now();
      { TLockGuard guard(FHarness.Settings()); }
      longestWait = std::max(longestWait, std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    save.join();
    const auto saveTook = std::chrono::steady_clock::now() - saveStart;
    // A save under 200 ms is too short to tell, so the next attempt uses more iterations.
    if (saveTook < wanted / 3) continue;
    // Had the key been derived under the lock, some wait would come close to the whole save; the
    // bound is a quarter of it.
    EXPECT_LT(longestWait, saveTook / 4) << "the settings lock was held for "
                                         << std::chrono::duration<double>(longestWait).count() << " s of a save of "
                                         << std::chrono::duration<double>(saveTook).count() << " s";
    return;
  }
  FAIL() << "every save was too quick to tell whether it held the settings lock";
}

TEST_F(SettingsCommandTest, FilterEventIsCalledOncePerChangeAndNeverForARepeat) {
  const struct {
    const char* Filtered;
    int Changes;
  } steps[] = {{"1", 0}, {"0", 1}, {"0", 1}, {"1", 2}, {"1", 2}, {"0", 3}};
  for (const auto& step : steps) {
    // Month "1" and an empty password are the same in every step, so only the switch varies.
    ASSERT_TRUE(SetSettings(step.Filtered, "1", "").Status);
    EXPECT_EQ(FFilterChanges, step.Changes) << "after filtered " << step.Filtered;
    EXPECT_EQ(FSwitchSeen, std::string(step.Filtered) == "1");
  }
}

TEST_F(SettingsCommandTest, BadValueFailsWithItsMessageAndChangesNothing) {
  ASSERT_TRUE(SetSettings("1", "7", "old").Status);
  FHarness.SetLoginPassword("old");
  const std::vector<std::string> before = State();
  const struct {
    std::optional<std::string> Filtered, MonthStarts;
    std::string Message;
  } cases[] = {
      {"0", "0", "Invalid first day of the accounting month: 0 (1 to 31 expected)"},
      {"0", "32", "Invalid first day of the accounting month: 32 (1 to 31 expected)"},
      {"0", "257", "Invalid first day of the accounting month: 257 (1 to 31 expected)"},
      {"0", "-1", "Invalid first day of the accounting month: -1 (1 to 31 expected)"},
      {"0", std::nullopt, "Invalid first day of the accounting month: 0 (1 to 31 expected)"},
      {"0", "fifteen", "'fifteen' is not a valid integer value"},
      {"no", "15", "\"no\" is not a valid ISO boolean."},
  };
  for (const auto& c : cases) {
    // Each case also sends a new password, so comparing State with the earlier copy shows that
    // neither the password nor any other value was applied or stored.
    const TReply reply = SetSettings(c.Filtered, c.MonthStarts, "new");
    EXPECT_FALSE(reply.Status) << c.Message;
    EXPECT_EQ(reply.Message, c.Message);
    EXPECT_EQ(State(), before) << c.Message;
  }
  // Every case asks for "0" against a switch that is on, yet the handler is never called, because
  // each request was refused.
  EXPECT_EQ(FFilterChanges, 0);
}

TEST_F(SettingsCommandTest, FailedSaveLeavesTheSettingsInForceAsTheyWere) {
  ASSERT_TRUE(SetSettings("1", "7", "old").Status);
  FHarness.SetLoginPassword("old");
  std::string storedPassword;
  {
    TLockGuard guard(FHarness.Settings());
    storedPassword = FHarness.Settings().Password();
  }
  // Dropping the table lets the values parse and then makes the database write fail.
  FRaw.Exec("DROP TABLE CONFIG");

  const TReply reply = SetSettings("0", "20", "new");
  EXPECT_FALSE(reply.Status);
  EXPECT_EQ(reply.Message, "SQL error or missing database: no such table: CONFIG");
  {
    TLockGuard guard(FHarness.Settings());
    EXPECT_TRUE(FHarness.Settings().FilterUsed());
    EXPECT_EQ(FHarness.Settings().MonthStarts(), 7);
    EXPECT_EQ(FHarness.Settings().Password(), storedPassword);
  }
  EXPECT_EQ(FFilterChanges, 0);
  // The harness still logs in with "old", so the old password is still in force.
  EXPECT_TRUE(FHarness.Send(XmlResetUsage).Status); // still the old password
}

} // namespace
