#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "Common.Logger.h"
#include "Common.Types.h"
#include "Core.Reference.h"
#include "General.SQLiteDB.h"

// One entry of the service's event log.
class TLogItem final : public TCommonLogItem {
public:
  using TCommonLogItem::TCommonLogItem;
  void SetEventType(TEventType Value) { FEventType = Value; }
};

// The process status after a fatal entry: the service host restarts the service.
inline constexpr int FatalExitStatus = 1;

// Collects log entries from every thread and writes them to the EVENT table when the
// scheduler asks (Flush). A fatal entry is stored as an error followed by
// "Internal error: service will be restarted"; then the pending usage is written and
// the process ends with FatalExitStatus. No thread logs while it holds the database lock.
class TLogger final {
public:
  class TLoggerItemList : public TLockableObjectQueue<TLogItem> {};

  explicit TLogger(TSQLiteDBEx& Database);
  // Writes what is still pending.
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // Queues an entry stamped with the current local time; entries keep the order in
  // which their callers got the queue.
  void Log(std::string Message, TEventType EventType);
  void Error(std::string Message) { Log(std::move(Message), etError); }
  void Warning(std::string Message) { Log(std::move(Message), etWarning); }
  void Information(std::string Message) { Log(std::move(Message), etInformation); }
  void Fatal(std::string Message) { Log(std::move(Message), etFatal); }
  void ErrorFmt(const char* Template, ...) __attribute__((format(printf, 2, 3)));
  void WarningFmt(const char* Template, ...) __attribute__((format(printf, 2, 3)));
  void InformationFmt(const char* Template, ...) __attribute__((format(printf, 2, 3)));
  void FatalFmt(const char* Template, ...) __attribute__((format(printf, 2, 3)));

  // Writes every pending entry, oldest first. An entry whose insert fails is lost and
  // the failure passes on (also after a fatal entry); the entries after it stay queued.
  // Ends the process once a flush has written a fatal entry and the rest without failure.
  void Flush();

private:
  void LogFormatted(TEventType EventType, const char* Template, va_list Arguments)
      __attribute__((format(printf, 3, 0)));
  // Writes the pending entries; FatalWritten tells whether a fatal one reached the table.
  void WritePending(bool& FatalWritten);
  void WriteEntry(std::string_view Message, TDateTime Time, TEventType EventType);

  TSQLiteDBEx& FDatabase;
  TLoggerItemList FItems;
};

// The service's logger, published by the engine while it exists.
extern TComponentReference<TLogger> GLogger;
