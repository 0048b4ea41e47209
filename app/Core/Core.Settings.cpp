/*
 * Keeps the service's common settings (password, the day a month starts, the LAN filter switch and
 * its ranges) as key/value rows of the CONFIG table and checks passwords against the stored form.
 * TParamReader and TParamWriter each prepare one statement and reuse it for every key.
 * ReadCommonParams and SaveCommonParams use them while holding both the settings lock and the
 * database lock. LoadCommonParams reads the settings and, if the password is not yet in hashed
 * form, hashes it and writes it back. CheckStoredSettings reads the table into a throwaway
 * TSettings, so unreadable settings fail with a message saying so.
 */
#include "Core.Settings.h"

#include <optional>

#include "Common.Format.h"
#include "Common.Types.h"

TComponentReference<TSettings> GSettings;

namespace {

constexpr std::string_view SelectParam = "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?";
constexpr std::string_view WriteParamSQL = "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)";

constexpr const char* UnreadableSettingsText = "its settings cannot be read: %s";
constexpr std::string_view ConfigTableName = "CONFIG";

constexpr int32_t DefaultMonthStarts = 1;
constexpr bool DefaultFilterEnabled = true;

// Index 3 gives the prefix followed by "3"; item keys run from 0 up to the stored count minus one.
std::string FilterItemKey(size_t Index) { return std::string(FilterItemKeyPrefix) + std::to_string(Index); }

// Reads keys with the one prepared SELECT: a missing key or a NULL value gives the
// default, anything else is read in the default's kind.
class TParamReader {
public:
  TParamReader(TSQLiteDB& Database) : FDatabase(Database), FQuery(Database, std::string(SelectParam)) {}

  int32_t ReadInt(std::string_view Key, int32_t Default) {
    return Read<int32_t>(Key, Default, [&] { return FDatabase.GetFieldAsInt(0); });
  }
  bool ReadBool(std::string_view Key, bool Default) {
    return Read<bool>(Key, Default, [&] { return FDatabase.GetFieldAsBool(0); });
  }
  std::string ReadText(std::string_view Key, const std::string& Default) {
    return Read<std::string>(Key, Default, [&] { return FDatabase.GetFieldAsString(0); });
  }
  void Free() { FQuery.Free(); }

private:
  // Every key binds parameter 1 and steps once. Reset afterwards lets the same prepared statement
  // take the next key. A missing row or a NULL value gives Default; any other value is converted
  // by Get.
  template <typename T, typename TGet> T Read(std::string_view Key, T Default, TGet Get) {
    FDatabase.SetParamAsString(1, Key);
    std::optional<T> value;
    if (FDatabase.Next() && !FDatabase.GetFieldIsNull(0)) value = Get();
    FDatabase.Reset();
    return value ? std::move(*value) : std::move(Default);
  }

  TSQLiteDB& FDatabase;
  TSQLiteQuery FQuery;
};

// Writes keys with the one prepared INSERT OR REPLACE.
class TParamWriter {
public:
  TParamWriter(TSQLiteDB& Database) : FDatabase(Database), FQuery(Database, std::string(WriteParamSQL)) {}

  // Each write binds both parameters and executes at once; INSERT OR REPLACE overwrites an
  // existing key instead of failing on it.
  void WriteInt(std::string_view Key, int32_t Value) {
    FDatabase.SetParamAsString(1, Key);
    FDatabase.SetParamAsInt(2, Value);
    FDatabase.Exec();
  }
  void WriteBool(std::string_view Key, bool Value) {
    FDatabase.SetParamAsString(1, Key);
    FDatabase.SetParamAsBool(2, Value);
    FDatabase.Exec();
  }
  void WriteText(std::string_view Key, std::string_view Value) {
    FDatabase.SetParamAsString(1, Key);
    FDatabase.SetParamAsString(2, Value);
    FDatabase.Exec();
  }
  void Free() { FQuery.Free(); }

private:
  TSQLiteDB& FDatabase;
  TSQLiteQuery FQuery;
};

} // namespace

void CheckStoredSettings(TDatabase& Database) {
  // Without a CONFIG table nothing has been stored yet, so there is nothing to check.
  if (!Database.HasTable(ConfigTableName)) return;
  try {
    TSettings(Database).ReadCommonParams();
  } catch (const std::exception& error) {
    throw Exception(Format(UnreadableSettingsText, error.what()));
  }
}

TSettings::TSettings(TDatabase& Database) : FDatabase(Database) {}

TSettings::~TSettings() {
  // Freeing the object while a lock is still counted aborts the process.
  if (FLockCount != 0) AbortOnAssertionFailure("Core.Settings", __LINE__);
}

// The count is raised only after the mutex is taken and lowered before it is released, so it
// changes only under the lock.
void TSettings::Lock() {
  FCriticalSection.lock();
  ++FLockCount;
}

void TSettings::Unlock() {
  --FLockCount;
  FCriticalSection.unlock();
}

void TSettings::LoadCommonParams() {
  TLockGuard<TSettings> settingsGuard(*this);
  TLockGuard<TSQLiteDBEx> databaseGuard(FDatabase);
  if (ReadCommonParams()) return;
  // Stored as typed by an older version: from now on only its stored form exists.
  FPassword = HashPassword(FPassword, FHashIterations);
  TParamWriter writer(FDatabase);
  writer.WriteText(PasswordKey, FPassword);
  writer.Free();
}

bool TSettings::ReadCommonParams() {
  TLockGuard<TSettings> settingsGuard(*this);
  TLockGuard<TSQLiteDBEx> databaseGuard(FDatabase);

  TParamReader reader(FDatabase);
  std::string password = reader.ReadText(PasswordKey, {});
  // A stored 0 or 40 becomes 1; a stored 31 is kept.
  const int32_t monthStarts = reader.ReadInt(MonthStartsKey, DefaultMonthStarts);
  // A day outside the month cannot start one; the byte would also wrap it silently.
  FMonthStarts = static_cast<TDayOfMonth>(monthStarts >= 1 && monthStarts <= 31 ? monthStarts : DefaultMonthStarts);
  FLANFilterUsed = reader.ReadBool(FilterEnabledKey, DefaultFilterEnabled);
  const int32_t count = reader.ReadInt(FilterCountKey, 0);
  FFilterList.Clear();
  // A count of zero or less, including a missing count, loads the default ranges. A missing item
  // key reads as an empty text.
  if (count > 0) {
    for (int32_t index = 0; index < count; ++index)
      FFilterList.AddFromString(reader.ReadText(FilterItemKey(static_cast<size_t>(index)), {}));
  } else {
    for (const std::string_view range : DefaultFilterRanges)
      FFilterList.AddFromString(range);
  }
  reader.Free();
  // The password is replaced only after every read has succeeded, so a failing read leaves the old
  // one.
  FPassword = std::move(password);
  // False means a non-empty password that is not in hashed form, and LoadCommonParams then hashes
  // it.
  return FPassword.empty() || IsHashedPassword(FPassword);
}

void TSettings::SaveCommonParams() {
  TLockGuard<TSettings> settingsGuard(*this);
  TLockGuard<TSQLiteDBEx> databaseGuard(FDatabase);

  // All keys are written in one transaction, and the writer's statement is freed before the
  // commit.
  TSQLiteTransaction transaction(FDatabase);
  TParamWriter writer(FDatabase);
  writer.WriteText(PasswordKey, FPassword);
  writer.WriteInt(MonthStartsKey, FMonthStarts);
  writer.WriteBool(FilterEnabledKey, FLANFilterUsed);
  // Items past a smaller new count stay in the table, but reading never looks beyond the stored
  // count.
  writer.WriteInt(FilterCountKey, static_cast<int32_t>(FFilterList.Count()));
  for (size_t index = 0; index < FFilterList.Count(); ++index)
    writer.WriteText(FilterItemKey(index), FFilterList[index].AsString());
  writer.Free();
  transaction.Commit();
}

std::string TSettings::StoredPassword() {
  TLockGuard<TSettings> guard(*this);
  return FPassword;
}

// The stored form is copied under the lock, and the comparison runs on that copy.
bool TSettings::CheckPassword(std::string_view Password) { return FVerifier.Check(StoredPassword(), Password); }

std::optional<bool> TSettings::CheckPasswordAtOnce(std::string_view Password) {
  return FVerifier.CheckAtOnce(StoredPassword(), Password);
}

void TSettings::SetPassword(std::string_view Password) { SetStoredPassword(HashNewPassword(Password)); }

std::string TSettings::HashNewPassword(std::string_view Password) const {
  return HashPassword(Password, FHashIterations);
}

void TSettings::SetStoredPassword(std::string StoredForm) {
  TLockGuard<TSettings> guard(*this);
  FPassword = std::move(StoredForm);
  FVerifier.Forget();
}
