/*
 * Tests country lookup from an MMDB file found in a folder. The fixture writes files into a
 * temporary folder and builds a locator over it with a callback that collects log lines. It asks
 * for a location through a connection endpoint whose naming points at that locator. Results are
 * thus checked as the string an endpoint shows, with XX where no country is found.
 */
#include "Core.GeoLocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "Core.ConnectionEndpoint.h"
#include "General/MMDBTestSupport.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// A folder beside a program, holding the files a test puts there.
class GeoLocatorTest : public ::testing::Test {
protected:
  void Put(const std::string& Name, const std::string& Bytes) { mmdbtest::WriteFile(FFolder.Path() / Name, Bytes); }
  void PutFixture(const std::string& Fixture, const std::string& Name) {
    fs::copy_file(mmdbtest::Fixture(Fixture), FFolder.Path() / Name);
  }
  // Files must be in place before this call: the tests check HasDatabase straight after it.
  std::unique_ptr<TGeoLocator> Locator() {
    return std::make_unique<TGeoLocator>(FFolder.Path(),
                                         [this](const std::string& Message) { FLog.push_back(Message); });
  }
  std::string Location(TGeoLocator& Locator, const char* Address) {
    TEndpointNaming Naming;
    Naming.GeoLocator = &Locator;
    TConnectionEndpoint Endpoint(Naming);
    Endpoint.SetAddr(TIPAddr::FromString(Address));
    return Endpoint.GetLocation();
  }

  qvtest::TempFolder FFolder;
  std::vector<std::string> FLog;
};

TEST_F(GeoLocatorTest, NamesCountriesFromTheFirstDatabaseOfTheFolder) {
  // Beside one valid database, the folder holds a directory with the .mmdb ending, a broken .mmdb
  // file and a .txt file. The valid one is picked and the log stays empty, so the broken file,
  // which would be logged as in the next test, was not tried.
  fs::create_directory(FFolder.Path() / "a-folder.mmdb");
  PutFixture("country-v6-24.mmdb", "b-countries.mmdb");
  Put("c-broken.mmdb", "not a database");
  Put("a-notes.txt", "not a database either");
  const auto Countries = Locator();
  ASSERT_TRUE(Countries->HasDatabase());
  EXPECT_EQ(Countries->DatabaseFile().filename(), "b-countries.mmdb");
  EXPECT_TRUE(FLog.empty());

  const struct {
    const char* Address;
    const char* Location;
  } Cases[] = {
      {"8.8.8.8", "US"},  {"2001:db8::1", "DE"},  {"2a00:1450::200e", "US"}, {"9.9.9.9", "XX"},   {"2001:db9::1", "XX"},
      {"10.1.2.3", "XX"}, {"192.168.1.10", "XX"}, {"127.0.0.1", "XX"},       {"8.8.8.255", "XX"}, {"224.0.0.1", "XX"},
      {"::1", "XX"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Location(*Countries, Case.Address), Case.Location) << Case.Address;

  std::string Code;
  EXPECT_TRUE(Countries->GetCountryCode(TIPAddr::FromString("8.8.8.8"), Code));
  EXPECT_EQ(Code, "US");
  // The false answer also clears Code, which held US from the lookup before.
  EXPECT_FALSE(Countries->GetCountryCode(TIPAddr::FromString("10.1.2.3"), Code)) << "private: not looked up";
  EXPECT_EQ(Code, "");
}

TEST_F(GeoLocatorTest, RejectedFileIsLoggedAndLeavesNoCountries) {
  // 1000 bytes with no metadata make the load fail; the log line names both the file and the
  // reader's reason.
  Put("countries.mmdb", std::string(1000, 'x'));
  const auto Countries = Locator();
  EXPECT_FALSE(Countries->HasDatabase());
  ASSERT_EQ(FLog.size(), 1u);
  EXPECT_NE(FLog[0].find("countries.mmdb"), std::string::npos) << FLog[0];
  EXPECT_NE(FLog[0].find("Cannot find metadata"), std::string::npos) << FLog[0];
  EXPECT_EQ(Location(*Countries, "8.8.8.8"), "XX");
}

TEST_F(GeoLocatorTest, WithoutDatabaseThereAreNoCountriesAndNothingIsLogged) {
  const auto Countries = Locator();
  EXPECT_FALSE(Countries->HasDatabase());
  EXPECT_TRUE(FLog.empty());
  EXPECT_EQ(Location(*Countries, "8.8.8.8"), "XX");
}

TEST_F(GeoLocatorTest, FailedLookupAndEmptyCodeGiveXX) {
  using namespace mmdbtest;
  const struct {
    const char* Name;
    std::string Database;
    const char* Address;
  } Cases[] = {
      {"IPv6 address in an IPv4 database", ReadFile(Fixture("country-v4-24.mmdb")), "2001:db8::1"},
      {"record of a type the reader rejects", OneNodeDatabase(MapOf(1) + Text("country") + Control(8, 1) + "\x05"),
       "8.8.8.8"},
      {"empty code", OneNodeDatabase(MapOf(1) + Text("country") + MapOf(1) + Text("iso_code") + Text("")), "8.8.8.8"},
      {"code that is no text", OneNodeDatabase(MapOf(1) + Text("country") + MapOf(1) + Text("iso_code") + UInt16(7)),
       "8.8.8.8"},
      {"no country", OneNodeDatabase(MapOf(1) + Text("city") + MapOf(1) + Text("iso_code") + Text("SE")), "8.8.8.8"},
  };
  // Each case gets its own folder with only one file in it; the file opens, as HasDatabase shows,
  // and it is the lookup that fails.
  for (const auto& Case : Cases) {
    qvtest::TempFolder Folder;
    WriteFile(Folder.Path() / "countries.mmdb", Case.Database);
    TGeoLocator Countries(Folder.Path());
    ASSERT_TRUE(Countries.HasDatabase()) << Case.Name;
    EXPECT_EQ(Location(Countries, Case.Address), "XX") << Case.Name;
  }
}

TEST_F(GeoLocatorTest, LookupAfterAFailedOneStillAnswers) {
  PutFixture("country-v4-24.mmdb", "countries.mmdb");
  const auto Countries = Locator();
  std::string Code;
  // An IPv6 query against the IPv4-only fixture fails, yet the next IPv4 query still finds its
  // code.
  EXPECT_FALSE(Countries->GetCountryCode(TIPAddr::FromString("2001:db8::1"), Code));
  EXPECT_TRUE(Countries->GetCountryCode(TIPAddr::FromString("8.8.8.8"), Code));
  EXPECT_EQ(Code, "US");
}

TEST(GeoLocatorFolder, EnvironmentNamesTheFolderElseTheProgramsFolder) {
  // The variable's value is kept and set back at the end only if it was set before; otherwise it
  // is left unset.
  const char* Saved = std::getenv("QUORVANE_GEOIP_DIR");
  const std::string Kept = Saved != nullptr ? Saved : "";
  setenv("QUORVANE_GEOIP_DIR", "/some/test/folder", 1);
  EXPECT_EQ(TGeoLocator::DatabaseFolder(), fs::path("/some/test/folder"));
  unsetenv("QUORVANE_GEOIP_DIR");
  // Without the variable, the folder is that of the running program, read from /proc/self/exe.
  EXPECT_EQ(TGeoLocator::DatabaseFolder(), fs::read_symlink("/proc/self/exe").parent_path());
  if (Saved != nullptr) setenv("QUORVANE_GEOIP_DIR", Kept.c_str(), 1);
}

} // namespace
