/*
 * Checks the SQL functions uupper and ulower, the collations USER and USERNOCASE, and the C++
 * UnicodeUpperCase, through a connection that creates no tables of its own. TPlainDB's two helpers
 * open a query, read the first column of the first or of every row as text, and free the statement
 * before returning. The tests cover full Unicode case mapping, determinism in an index, and
 * ordering and equality under the collations.
 */
#include "General.SQLiteDB.h"
#include "General.SQLiteUnicode.h"

#include <gtest/gtest.h>

#include "Support/TempFolder.h"

namespace {

class TPlainDB : public TSQLiteDB {
public:
  explicit TPlainDB(const std::filesystem::path& FileName) : TSQLiteDB(FileName.string()) { CreateSchema(); }

  // "(no row)" keeps an empty result apart from a NULL, which GetFieldAsString gives as empty
  // text.
  std::string Text(const std::string& SQL) {
    OpenQuery(SQL);
    const bool hasRow = Next();
    std::string result = hasRow ? GetFieldAsString(0) : "(no row)";
    FreeQuery();
    return result;
  }

  std::vector<std::string> Column(const std::string& SQL) {
    std::vector<std::string> result;
    OpenQuery(SQL);
    while (Next())
      result.push_back(GetFieldAsString(0));
    FreeQuery();
    return result;
  }

protected:
  void CreateSchema() override {}
};

class SQLiteUnicodeTest : public ::testing::Test {
protected:
  qvtest::TempFolder FFolder;
  TPlainDB FDB{FFolder.Path() / "unicode.db"};
};

} // namespace

// Full mapping may change a text's length ("ß" becomes "SS"), and NULL comes back as an empty text
// value.
TEST_F(SQLiteUnicodeTest, CaseFunctionsUseFullUnicodeMapping) {
  const struct {
    std::string SQL;
    std::string Expected;
  } cases[] = {
      {"SELECT uupper('straße')", "STRASSE"},
      {"SELECT uupper('/usr/bin/ÉcLaIr')", "/USR/BIN/ÉCLAIR"},
      {"SELECT ulower('ÀÉÎÕÜ ΣΑΣ')", "àéîõü σας"},
      {"SELECT uupper('istanbul')", "ISTANBUL"},
      {"SELECT uupper(NULL)", ""},
      {"SELECT typeof(ulower(NULL))", "text"},
      {"SELECT uupper(12)", "12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FDB.Text(c.SQL), c.Expected) << c.SQL;
}

// Code that compares names outside SQL upper-cases them exactly as "uupper" does.
TEST_F(SQLiteUnicodeTest, UpperCaseOutsideSqlAgreesWithUupper) {
  for (const std::string text : {"straße", "/usr/bin/ÉcLaIr", "istanbul", "ǆemal", "", "/opt/Ⅻ/ﬃ"}) {
    FDB.OpenQuery("SELECT uupper(?)");
    FDB.SetParamAsString(1, text);
    ASSERT_TRUE(FDB.Next());
    EXPECT_EQ(UnicodeUpperCase(text), FDB.GetFieldAsString(0)) << text;
    FDB.FreeQuery();
  }
  EXPECT_EQ(UnicodeUpperCase("bad \xff byte"), "BAD \xff BYTE") << "a byte that is not UTF-8 stays as it is";
}

TEST_F(SQLiteUnicodeTest, CaseFunctionsAreDeterministicSoIndexesMayUseThem) {
  FDB.ExecSQL("CREATE TABLE P (FILE_NAME TEXT)");
  // SQLite accepts a function in an index expression only when it is registered as deterministic,
  // so this CREATE INDEX is the check.
  FDB.ExecSQL("CREATE INDEX P_UPPER ON P (uupper(FILE_NAME))");
  FDB.OpenQuery("INSERT INTO P VALUES (?)");
  FDB.SetParamAsString(1, "/opt/Grüße/App");
  FDB.Exec();
  FDB.FreeQuery();
  // Both sides upper-case to "/OPT/GRÜSSE/APP", so the path written another way still matches.
  FDB.OpenQuery("SELECT FILE_NAME FROM P WHERE uupper(FILE_NAME) = uupper(?)");
  FDB.SetParamAsString(1, "/OPT/GRÜSSE/APP");
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsString(0), "/opt/Grüße/App");
  FDB.FreeQuery();
}

TEST_F(SQLiteUnicodeTest, UserCollationsSortByLanguageRulesNotBytes) {
  FDB.ExecSQL("CREATE TABLE W (WORD TEXT)");
  for (const char* word : {"zebra", "Apple", "étage", "apple", "Zoo", "eagle"}) {
    FDB.OpenQuery("INSERT INTO W VALUES (?)");
    FDB.SetParamAsString(1, word);
    FDB.Exec();
    FDB.FreeQuery();
  }
  // Bytes would put every capital first and "étage" last.
  EXPECT_EQ(FDB.Column("SELECT WORD FROM W ORDER BY WORD COLLATE USER"),
            (std::vector<std::string>{"apple", "Apple", "eagle", "étage", "zebra", "Zoo"}));
  // USER tells "apple" from "Apple" yet sorts them together. USERNOCASE ignores case but not
  // accents, so the six words give five distinct values.
  EXPECT_EQ(FDB.Text("SELECT 'apple' = 'Apple' COLLATE USER"), "0");
  EXPECT_EQ(FDB.Text("SELECT 'apple' = 'APPLE' COLLATE USERNOCASE"), "1");
  EXPECT_EQ(FDB.Text("SELECT 'etage' = 'Étage' COLLATE USERNOCASE"), "0");
  EXPECT_EQ(FDB.Text("SELECT COUNT(DISTINCT WORD COLLATE USERNOCASE) FROM W"), "5");
}
