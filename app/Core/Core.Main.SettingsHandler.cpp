// The command server's change of the service's own settings.
#include "Common.Catalogue.h"
#include "Common.Format.h"
#include "Common.Types.h"
#include "Core.Main.h"
#include "Core.Settings.h"

namespace {

constexpr const char* InvalidMonthStartText = "Invalid first day of the accounting month: %d (1 to 31 expected)";

} // namespace

void THttpCommandServer::HandleSetSettings(TCommandReader& Reader, TCommandWriter&) {
  // Every value is read and checked before anything changes: a stored month start
  // outside the month would break every later report.
  const bool filtered = Reader.ReadBool(NodeFiltered);
  const int32_t monthStarts = Reader.ReadInteger(NodeMStarts);
  const std::string password = Reader.ReadString(NodePassword);
  if (monthStarts < 1 || monthStarts > 31) throw Exception(Format(InvalidMonthStartText, monthStarts));

  TSettings& settings = *GSettings;
  bool filterChanged = false;
  {
    TLockGuard guard(settings);
    const TCommonSettings previous = settings;
    try {
      settings.SetFilterUsed(filtered);
      settings.SetMonthStarts(static_cast<TDayOfMonth>(monthStarts));
      settings.SetPassword(password);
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
