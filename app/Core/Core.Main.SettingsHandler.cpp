// The command server's change of the service's own settings.
#include <optional>

#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Common.Types.h"
#include "Core.Main.h"
#include "Core.Settings.h"

namespace {

constexpr const char* InvalidMonthStartText = "Invalid first day of the accounting month: %d (1 to 31 expected)";

// Whether the request names Name at all: a value that is missing reads as empty.
bool HasElement(TCommandReader& Reader, const char* Name) {
  const TXMLBaseIO::TPushedNode pushed(Reader);
  try {
    Reader.SelectNode(Name);
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

} // namespace

void THttpCommandServer::HandleSetSettings(TCommandReader& Reader, TCommandWriter&) {
  // Every value is read and checked before anything changes: a stored month start
  // outside the month would break every later report.
  const bool filtered = Reader.ReadBool(NodeFiltered);
  const int32_t monthStarts = Reader.ReadInteger(NodeMStarts);
  // A request without the password keeps the stored one: saving other settings must not
  // open the service.
  const std::optional<std::string> password =
      HasElement(Reader, NodePassword) ? std::optional(Reader.ReadString(NodePassword)) : std::nullopt;
  if (monthStarts < 1 || monthStarts > 31) throw Exception(Format(InvalidMonthStartText, monthStarts));

  TSettings& settings = *GSettings;
  // The key derivation takes a good part of a second: it runs before the settings lock,
  // which the login checks and every new flow take.
  std::optional<std::string> storedForm;
  if (password) storedForm = settings.HashNewPassword(*password);
  bool filterChanged = false;
  {
    TLockGuard guard(settings);
    const TCommonSettings previous = settings;
    try {
      settings.SetFilterUsed(filtered);
      settings.SetMonthStarts(static_cast<TDayOfMonth>(monthStarts));
      if (storedForm) settings.SetStoredPassword(std::move(*storedForm));
      settings.SaveCommonParams();
    } catch (...) {
      // The save left the table as it was; so are the settings in force, and the
      // reply's failure tells the whole truth.
      static_cast<TCommonSettings&>(settings) = previous;
      throw;
    }
    filterChanged = settings.FilterUsed() != previous.FilterUsed();
  }
  // Outside the settings lock: the handler replaces the packet threads, which read them.
  if (filterChanged && settings.FilterChanged()) settings.FilterChanged()(settings);
}
