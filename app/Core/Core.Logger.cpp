#include "Core.Logger.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "Common.Format.h"
#include "Core.UsageQueue.h"

TComponentReference<TLogger> GLogger;

namespace {

constexpr const char* InsertEventSQL = "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)";
constexpr std::string_view ServiceRestartText = "Internal error: service will be restarted";

constexpr const char* UnwritableLogText = "Cannot write the event log to the database %s: %s";

void WriteToStandardError(const char* Message) {
  std::fprintf(stderr, "%s\n", Message);
  std::fflush(stderr);
}

// News the service must give also when its database cannot take it: standard error (the
// journal) and the system log.
void ReportToSystem(const std::string& Message) {
  WriteToStandardError(Message.c_str());
  syslog(LOG_ERR, "%s", Message.c_str());
}

// Ends the process after a fatal entry was stored. The usage counted since the last
// write goes to the database first, so a restart loses none of it. Static objects are
// not destroyed, because other threads still run; handlers registered with
// at_quick_exit do run.
[[noreturn]] void EndProcessAfterFatalEntry() {
  if (TUsageQueue* usage = GUsageQueue.Get()) {
    try {
      usage->DequeueDatabase();
    } catch (const std::exception& E) {
      WriteToStandardError(E.what());
    }
  }
  std::fflush(nullptr);
  std::quick_exit(FatalExitStatus);
}

} // namespace

TLogger::TLogger(TDatabase& Database, size_t MaxPending) : FDatabase(Database), FMaxPending(MaxPending) {}

TLogger::~TLogger() {
  try {
    Flush();
  } catch (const std::exception& E) {
    WriteToStandardError(E.what());
  }
}

void TLogger::Log(std::string Message, TEventType EventType) {
  // The reason the service ends is told at once, whatever becomes of the database.
  if (EventType == etFatal) ReportToSystem(Message);
  TLockGuard guard(FItems);
  // Only a full disk lets the queue grow this far: the oldest entries make room.
  while (FItems.Count() >= FMaxPending)
    if (const std::unique_ptr<TLogItem> dropped = FItems.Extract(); dropped && dropped->EventType() == etFatal)
      --FFatalPending;
  if (EventType == etFatal) ++FFatalPending;
  // Made under the lock, so that the entries' times follow their order.
  FItems.Enqueue(std::make_unique<TLogItem>(std::move(Message), EventType));
}

void TLogger::LogFormatted(TEventType EventType, const char* Template, va_list Arguments) {
  Log(FormatV(Template, Arguments), EventType);
}

void TLogger::ErrorFmt(const char* Template, ...) {
  va_list arguments;
  va_start(arguments, Template);
  LogFormatted(etError, Template, arguments);
  va_end(arguments);
}

void TLogger::WarningFmt(const char* Template, ...) {
  va_list arguments;
  va_start(arguments, Template);
  LogFormatted(etWarning, Template, arguments);
  va_end(arguments);
}

void TLogger::InformationFmt(const char* Template, ...) {
  va_list arguments;
  va_start(arguments, Template);
  LogFormatted(etInformation, Template, arguments);
  va_end(arguments);
}

void TLogger::FatalFmt(const char* Template, ...) {
  va_list arguments;
  va_start(arguments, Template);
  LogFormatted(etFatal, Template, arguments);
  va_end(arguments);
}

void TLogger::Flush() {
  TFatalOutcome fatal;
  try {
    WritePending(fatal);
  } catch (const std::exception& E) {
    // A failure after a stored fatal entry passes on like any other: the scheduler logs
    // it as a fatal entry of its own, whose flush then ends the process with its cause on
    // record. When the fatal news itself cannot be stored, the database cannot take that
    // one either: the process ends now, its reasons told on standard error and syslog.
    if (!fatal.Unstored && !FatalPending()) throw;
    ReportToSystem(Format(UnwritableLogText, FDatabase.FileName().c_str(), E.what()));
    EndProcessAfterFatalEntry();
  }
  if (fatal.Seen) EndProcessAfterFatalEntry();
}

bool TLogger::FatalPending() {
  TLockGuard guard(FItems);
  return FFatalPending > 0;
}

void TLogger::WritePending(TFatalOutcome& Fatal) {
  TLockGuard queueGuard(FItems);
  if (FItems.IsEmpty()) return;
  TLockGuard databaseGuard(FDatabase);
  TSQLiteQuery query(FDatabase, InsertEventSQL);
  while (std::unique_ptr<TLogItem> item = FItems.Extract()) {
    const bool fatal = item->EventType() == etFatal;
    if (fatal) {
      --FFatalPending;
      Fatal.Seen = Fatal.Unstored = true;
      // The table knows errors, warnings and information only.
      item->SetEventType(etError);
    }
    if (!WriteEntry(item->Message(), item->Time(), item->EventType())) {
      // A fatal entry ends the process all the same; any other waits for space.
      if (!fatal) FItems.EnqueueFront(std::move(item));
      return;
    }
    if (fatal) Fatal.Unstored = false;
    if (fatal && !WriteEntry(ServiceRestartText, Now(), etError)) return;
  }
  query.Free();
}

bool TLogger::WriteEntry(std::string_view Message, TDateTime Time, TEventType EventType) {
  FDatabase.SetParamAsString(1, Message);
  FDatabase.SetParamAsDateTime(2, Time);
  FDatabase.SetParamAsInt(3, EventType);
  try {
    FDatabase.Exec();
  } catch (const ESQLiteException& E) {
    if (FDatabase.Outage().NoteFailure(E)) return false;
    throw;
  }
  FDatabase.Outage().NoteSuccess();
  return true;
}
