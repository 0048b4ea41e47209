/*
 * Tests TSettings against a real database file in a temporary folder. Each test loads settings the
 * way the service does at start: it builds them on the TDatabase, sets the hash iteration count,
 * then calls LoadCommonParams. It may then change them, save them with SaveCommonParams, and check
 * the CONFIG rows through a separate raw SQLite connection. That raw connection also plants rows
 * the classes did not write: stored values, plain passwords and a trigger that refuses an insert.
 * Password work uses a low iteration count so it stays fast, except where the service's own count
 * is checked.
 */
#include "Core.Settings.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common.Types.h"
#include "RawDatabaseFile.h"
#include "Support/DefaultFilterRanges.h"
#include "Support/TempFolder.h"

using qvtest::TRawFile;

namespace {

// Kept low so that each save and check derives its key quickly; only the test of the real
// iteration count passes the service's count instead.
constexpr uint32_t FastIterations = 1000;

// Gives each range as its AsString text, in list order, so it can be compared with expected lists
// such as the default ranges.
std::vector<std::string> Ranges(const TSettings& Settings) {
  std::vector<std::string> ranges;
  for (const TFilterItem& item : Settings.FilterList())
    ranges.push_back(item.AsString());
  return ranges;
}

class SettingsTest : public ::testing::Test {
protected:
  // Gives the database's file in the fixture's folder; the raw connections and FDatabase open the
  // same file.
  std::filesystem::path File() const { return FFolder.Path() / "Quorvane.DB"; }

  // Settings loaded from the file as the service loads them at start.
  std::unique_ptr<TSettings> Loaded(uint32_t Iterations = FastIterations) {
    // The iteration count must be set before LoadCommonParams, because loading turns a plainly
    // stored password into its hashed form with that count.
    auto settings = std::make_unique<TSettings>(FDatabase);
    settings->SetPasswordHashIterations(Iterations);
    settings->LoadCommonParams();
    return settings;
  }

  // Every CONFIG row as "key=value", NULL written as NULL.
  std::vector<std::string> ConfigRows() {
    // COALESCE makes a NULL value show as "NULL", and ORDER BY makes the list stable, so whole
    // lists can be compared.
    return TRawFile(File()).Column(
        "SELECT PARAM_NAME || '=' || COALESCE(PARAM_VALUE, 'NULL') FROM CONFIG ORDER BY PARAM_NAME");
  }

  std::string StoredPassword() {
    return TRawFile(File()).Value("SELECT COALESCE(PARAM_VALUE, 'NULL') FROM CONFIG WHERE PARAM_NAME = "
                                  "'access.password'");
  }

  qvtest::TempFolder FFolder;
  // Declared after FFolder, so the folder exists before the database opens its file in it;
  // destruction runs the other way round.
  TDatabase FDatabase{File()};
};

} // namespace

TEST_F(SettingsTest, NewDatabaseReadsEveryDefault) {
  const auto settings = Loaded();
  EXPECT_EQ(settings->Password(), "");
  EXPECT_EQ(settings->MonthStarts(), 1);
  EXPECT_TRUE(settings->FilterUsed());
  EXPECT_EQ(Ranges(*settings), qvtest::DefaultFilterRanges);
  EXPECT_TRUE(settings->CheckPassword(""));
  EXPECT_FALSE(settings->CheckPassword("admin"));
  EXPECT_TRUE(ConfigRows().empty()); // loading writes nothing while no plain password is stored
}

TEST_F(SettingsTest, StoredValuesAreReadAndNullOrMissingKeysGiveDefaults) {
  const struct {
    std::string Name;
    std::vector<std::string> Rows; // INSERT values
    int MonthStarts;
    bool FilterUsed;
    std::vector<std::string> Ranges;
  } cases[] = {
      {"month 15, NULL switch",
       {"('dates.month.starts', 15)", "('filter.enabled', NULL)"},
       15,
       true,
       qvtest::DefaultFilterRanges},
      {"switch off", {"('filter.enabled', 0)"}, 1, false, qvtest::DefaultFilterRanges},
      {"two stored ranges",
       {"('filter.count', 2)", "('filter.item.0', '10.1.0.0-10.1.255.255')", "('filter.item.1', 'fd00::-fd00::ff')",
        "('filter.item.2', '192.0.2.0-192.0.2.255')"},
       1,
       true,
       {"10.1.0.0-10.1.255.255", "fd00::-fd00::ff"}},
      {"count 0 ignores leftover items",
       {"('filter.count', 0)", "('filter.item.0', '10.1.0.0-10.1.255.255')"},
       1,
       true,
       qvtest::DefaultFilterRanges},
      {"count NULL",
       {"('filter.count', NULL)", "('filter.item.0', '10.1.0.0-10.1.255.255')"},
       1,
       true,
       qvtest::DefaultFilterRanges},
      {"month outside 1..31", {"('dates.month.starts', 45)"}, 1, true, qvtest::DefaultFilterRanges},
      {"month 0", {"('dates.month.starts', 0)"}, 1, true, qvtest::DefaultFilterRanges},
  };
  // Each case empties CONFIG, inserts its own rows and loads fresh settings, so no case sees
  // another's values; the "two stored ranges" case shows that filter.item.2 is ignored when the
  // count is 2.
  for (const auto& c : cases) {
    {
      TRawFile raw(File());
      raw.Exec("DELETE FROM CONFIG");
      for (const auto& row : c.Rows)
        raw.Exec("INSERT INTO CONFIG VALUES " + row);
    }
    const auto settings = Loaded();
    EXPECT_EQ(settings->MonthStarts(), c.MonthStarts) << c.Name;
    EXPECT_EQ(settings->FilterUsed(), c.FilterUsed) << c.Name;
    EXPECT_EQ(Ranges(*settings), c.Ranges) << c.Name;
  }
}

TEST_F(SettingsTest, UnreadableStoredRangeFailsTheLoad) {
  // The count says 2 but only item 0 exists, so reading item 1 fails.
  TRawFile(File()).Exec("INSERT INTO CONFIG VALUES ('filter.count', 2), ('filter.item.0', '10.0.0.0-10.0.0.9')");
  TSettings settings(FDatabase);
  EXPECT_THROW(settings.LoadCommonParams(), EConvertError); // item 1 is missing
  // Both locks were released on the way out.
  TLockGuard<TSQLiteDBEx> guard(FDatabase);
  // Taking the database lock and reading version 4 shows the database is still usable after the
  // failed load.
  EXPECT_EQ(FDatabase.GetVersion(), 4);
}

TEST_F(SettingsTest, SavedSettingsLoadBackAndThePasswordOnlyAsItsStoredForm) {
  {
    TSettings settings(FDatabase);
    settings.SetPasswordHashIterations(FastIterations);
    settings.LoadCommonParams();
    // The setters and the save run while this guard holds the settings lock.
    TLockGuard<TSettings> guard(settings);
    settings.SetMonthStarts(20);
    settings.SetFilterUsed(false);
    settings.FilterList().Clear();
    settings.FilterList().AddFromString("10.0.0.0-10.0.0.255");
    settings.FilterList().AddFromString("fe80::-fe80::ffff");
    settings.SetPassword("correct horse");
    settings.SaveCommonParams();
  }
  const std::string stored = StoredPassword();
  EXPECT_TRUE(IsHashedPassword(stored)) << stored;
  // Rows come in name order, as ConfigRows sorts them; filter items are numbered from 0, and the
  // password row holds only the hashed form read above.
  EXPECT_THAT(ConfigRows(),
              ::testing::ElementsAre("access.password=" + stored, "dates.month.starts=20", "filter.count=2",
                                     "filter.enabled=0", "filter.item.0=10.0.0.0-10.0.0.255",
                                     "filter.item.1=fe80::-fe80::ffff"));
  for (const auto& row : ConfigRows())
    EXPECT_EQ(row.find("correct horse"), std::string::npos);

  const auto settings = Loaded();
  EXPECT_EQ(settings->Password(), stored);
  EXPECT_EQ(settings->MonthStarts(), 20);
  EXPECT_FALSE(settings->FilterUsed());
  EXPECT_EQ(Ranges(*settings), (std::vector<std::string>{"10.0.0.0-10.0.0.255", "fe80::-fe80::ffff"}));
  EXPECT_TRUE(settings->CheckPassword("correct horse"));
  // A trailing space makes a different password; nothing is trimmed.
  EXPECT_FALSE(settings->CheckPassword("correct horse "));
  EXPECT_FALSE(settings->CheckPassword(""));
}

TEST_F(SettingsTest, EmptyPasswordIsStoredAsNullAndAcceptsOnlyTheEmptyPassword) {
  {
    auto settings = Loaded();
    settings->SetPassword("something");
    settings->SaveCommonParams();
    settings->SetPassword("");
    EXPECT_EQ(settings->Password(), "");
    // Saving the empty password replaces the stored hash with NULL, which later loads read back as
    // "".
    settings->SaveCommonParams();
  }
  EXPECT_EQ(StoredPassword(), "NULL");
  const auto settings = Loaded();
  EXPECT_EQ(settings->Password(), "");
  EXPECT_TRUE(settings->CheckPassword(""));
  EXPECT_FALSE(settings->CheckPassword("something"));
}

TEST_F(SettingsTest, EverySaveOfAPasswordDrawsAFreshSalt) {
  auto settings = Loaded();
  std::vector<std::string> stored;
  for (const char* password : {"first", "second", "second"}) {
    settings->SetPassword(password);
    settings->SaveCommonParams();
    stored.push_back(StoredPassword());
  }
  // pbkdf2-sha256$<count>$<salt>$<key>: the salt is the third field.
  const auto salt = [](const std::string& Stored) { return Stored.substr(Stored.find('$', 14) + 1, 32); };
  EXPECT_NE(salt(stored[0]), salt(stored[1]));
  EXPECT_NE(salt(stored[1]), salt(stored[2]));
  // Saving the same password twice still gives different stored text, because each save draws a
  // new salt.
  EXPECT_NE(stored[1], stored[2]);
}

TEST_F(SettingsTest, PasswordStoredAsTypedStillLogsInAndIsReplacedAtLoad) {
  // An older version kept the password itself; the column's numeric affinity turns a
  // number-like one into a number.
  for (const std::string typed : {"letmein", "1234"}) {
    // INSERT OR REPLACE lets the second typed value replace the row the first load rewrote.
    TRawFile(File()).Exec("INSERT OR REPLACE INTO CONFIG VALUES ('access.password', '" + typed + "')");
    const auto settings = Loaded();
    const std::string stored = StoredPassword();
    EXPECT_TRUE(IsHashedPassword(stored)) << stored;
    EXPECT_EQ(settings->Password(), stored);
    EXPECT_TRUE(settings->CheckPassword(typed)) << typed;
    EXPECT_FALSE(settings->CheckPassword(typed + "x"));
  }
}

TEST_F(SettingsTest, ReplacedPlainPasswordUsesTheRealIterationCount) {
  TRawFile(File()).Exec("INSERT INTO CONFIG VALUES ('access.password', 'operator')");
  // PasswordHashIterations is the service's own count, and the count field of the rewritten hash
  // must be 600000.
  const auto settings = Loaded(PasswordHashIterations);
  EXPECT_TRUE(StoredPassword().starts_with("pbkdf2-sha256$600000$")) << StoredPassword();
  EXPECT_TRUE(settings->CheckPassword("operator"));
  EXPECT_TRUE(settings->CheckPassword("operator")); // the remembered login
  EXPECT_FALSE(settings->CheckPassword("Operator"));
}

TEST_F(SettingsTest, LoginChecksFromManyThreadsFollowAPasswordChange) {
  auto settings = Loaded();
  settings->SetPassword("before");
  std::atomic<bool> changed{false};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> consoles;
  for (int i = 0; i < 4; ++i)
    consoles.emplace_back([&] {
      for (int request = 0; request < 50; ++request) {
        // The flag is read before the checks. A thread that has seen it may accept only "after". A
        // thread that has not may still see the change land between its two checks, so it must
        // accept at least one of them.
        const bool knewChange = changed.load();
        const bool before = settings->CheckPassword("before");
        const bool after = settings->CheckPassword("after");
        // Once the change is made only "after" logs in, never the old password.
        if (knewChange && (before || !after)) ++wrongAnswers;
        if (!knewChange && !before && !after) ++wrongAnswers;
      }
    });
  // The password changes while the four threads are checking.
  settings->SetPassword("after");
  changed = true;
  for (auto& console : consoles)
    console.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_TRUE(settings->CheckPassword("after"));
}

TEST_F(SettingsTest, FailedSaveLeavesTheTableAsItWas) {
  auto settings = Loaded();
  settings->SetPassword("old");
  settings->SaveCommonParams();
  const auto before = ConfigRows();

  // The second range cannot be written.
  TRawFile(File()).Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = 'filter.item.1' "
                        "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  settings->SetPassword("new");
  settings->SetMonthStarts(9);
  settings->SetFilterUsed(false);
  try {
    settings->SaveCommonParams();
    ADD_FAILURE() << "the save did not fail";
  } catch (const ESQLiteException& E) {
    EXPECT_STREQ(E.what(), "Abort due to constraint violation: disk refused");
  }
  // The table matches the snapshot, so the rows written earlier in the failed save were undone
  // with it.
  EXPECT_EQ(ConfigRows(), before);

  // Nothing stays locked or open: the next save goes through.
  TRawFile(File()).Exec("DROP TRIGGER REFUSE");
  // With the trigger gone, the same settings object, still holding "new", month 9 and the switch
  // off, saves again.
  settings->SaveCommonParams();
  EXPECT_NE(ConfigRows(), before);
  EXPECT_TRUE(Loaded()->CheckPassword("new"));
}

TEST_F(SettingsTest, FilterChangedHandlerIsCalledWithTheSettings) {
  TSettings settings(FDatabase);
  TSettings* sender = nullptr;
  settings.SetFilterChanged([&](TSettings& Sender) { sender = &Sender; });
  // The stored handler is called directly, to check that it gets the settings object itself.
  settings.FilterChanged()(settings);
  EXPECT_EQ(sender, &settings);
}

TEST(SettingsDeathTest, DestroyingLockedSettingsIsAnAssertionFailure) {
  qvtest::TempFolder folder;
  TDatabase database(folder.Path() / "Quorvane.DB");
  // Destroying settings while their lock is held must end the child process with an assertion
  // message that names Core.Settings and a line number.
  EXPECT_DEATH(
      {
        auto settings = std::make_unique<TSettings>(database);
        settings->Lock();
        settings.reset();
      },
      "Assertion failure \\(Core.Settings, line [0-9]+\\)");
}
