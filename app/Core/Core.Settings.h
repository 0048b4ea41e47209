#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Common.Settings.h"
#include "Core.DB.h"
#include "Core.Password.h"
#include "Core.Reference.h"

// CONFIG keys of the service's settings.
inline constexpr std::string_view PasswordKey = "access.password";
inline constexpr std::string_view MonthStartsKey = "dates.month.starts";
inline constexpr std::string_view FilterEnabledKey = "filter.enabled";
inline constexpr std::string_view FilterCountKey = "filter.count";
inline constexpr std::string_view FilterItemKeyPrefix = "filter.item.";

// The exempt ranges used while no range is stored, in this order.
inline constexpr std::string_view DefaultFilterRanges[] = {
    "224.0.0.0-224.0.0.255",
    "10.0.0.0-10.255.255.255",
    "172.16.0.0-172.31.255.255",
    "192.168.0.0-192.168.255.255",
    "169.254.0.0-169.254.255.255",
    "ff02::-ff02:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

// The service's settings: the common settings, their lock, and their load from and save
// to the CONFIG table. Password() holds the password's stored form, never the password.
// After start every read and change of the fields holds the lock (TLockGuard<TSettings>);
// the settings lock comes before the database lock.
class TSettings : public TCommonSettings {
public:
  using TFilterChangedEvent = std::function<void(TSettings& Sender)>;

  explicit TSettings(TDatabase& Database);
  // Destroying locked settings is a programming error: it ends the process with the
  // assertion failure text, as a destructor cannot raise.
  ~TSettings() override;
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  void Lock();
  void Unlock();

  // Reads every key; a password still stored as typed is replaced by its stored form.
  void LoadCommonParams();
  // Reads every key and writes nothing; false when the password is still stored as typed.
  bool ReadCommonParams();
  // Writes every key in one transaction: a failed save leaves the table as it was.
  void SaveCommonParams();
  // Whether Password is accepted. The key derivation runs outside the settings lock,
  // and a repeated check of the last accepted password costs no derivation.
  bool CheckPassword(std::string_view Password);
  // The same when it needs no key derivation (the last accepted password among others);
  // nothing when it does.
  std::optional<bool> CheckPasswordAtOnce(std::string_view Password);
  // Replaces the stored form by that of Password with a fresh salt (empty stays empty),
  // and forgets the last accepted password; it reaches the table at the next save. The
  // key derivation runs before the settings lock is taken.
  void SetPassword(std::string_view Password);
  // The stored form of Password with a fresh salt: the key derivation alone, which takes
  // no lock, so that a caller that holds the settings lock afterwards holds it briefly.
  std::string HashNewPassword(std::string_view Password) const;
  // Replaces the stored form by StoredForm (from HashNewPassword), as SetPassword does.
  void SetStoredPassword(std::string StoredForm);

  // Called by the settings command when it changed the address-filter switch.
  const TFilterChangedEvent& FilterChanged() const { return FFilterChanged; }
  void SetFilterChanged(TFilterChangedEvent Handler) { FFilterChanged = std::move(Handler); }

  // The iteration count of new stored forms; tests lower it to stay fast.
  void SetPasswordHashIterations(uint32_t Iterations) { FHashIterations = Iterations; }

private:
  // The stored form, read under the settings lock.
  std::string StoredPassword();

  TDatabase& FDatabase;
  int32_t FLockCount = 0;
  std::recursive_mutex FCriticalSection;
  TFilterChangedEvent FFilterChanged;
  uint32_t FHashIterations = PasswordHashIterations;
  TPasswordVerifier FVerifier;
};

// Reads the settings stored in Database and writes nothing: a value that cannot be read
// raises "its settings cannot be read: ...". A file without settings passes. The
// engine's check of the file before its first write.
void CheckStoredSettings(TDatabase& Database);

// The service's settings, published by the engine while they exist.
extern TComponentReference<TSettings> GSettings;
