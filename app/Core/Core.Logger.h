#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "Common.Logger.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Reference.h"

// One entry of the service's event log.
class TLogItem final : public TCommonLogItem {
public:
  using TCommonLogItem::TCommonLogItem;
  void SetEventType(TEventType Value) { FEventType = Value; }
};

// The process status after a fatal entry: the service host restarts the service.
inline constexpr int FatalExitStatus = 1;
// The entries kept while the disk is full; beyond it the oldest go first.
inline constexpr size_t DefaultMaxPendingEntries = 10000;

// Collects log entries from every thread and writes them to the EVENT table when the
// scheduler asks (Flush). A fatal entry goes to standard error and the system log when
// it is made, and is stored as an error followed by "Internal error: service will be
// restarted"; then the pending usage is written and the process ends with
// FatalExitStatus. While the disk is full the entries wait in the queue, at most
// MaxPending of them (the oldest are dropped first), and a fatal entry still ends the
// process. So does a flush that fails otherwise while a fatal entry waits or could not
// be stored: a file that cannot be written (read-only, immutable, failing) ends the
// service instead of failing again every second. No thread logs while it holds the
// database lock.
class TLogger final {
public:
  class TLoggerItemList : public TLockableObjectQueue<TLogItem> {};

  explicit TLogger(TDatabase& Database, size_t MaxPending = DefaultMaxPendingEntries);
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
  // the failure passes on (also after a fatal entry that was stored); the entries after
  // it stay queued. A full disk is no failure: the entry and those after it stay queued
  // for the next flush. Ends the process once a flush has met a fatal entry and the rest
  // without failure, and at once when a flush fails while a fatal entry waits or was not
  // stored (the failure then goes to standard error and the system log).
  void Flush();

private:
  void LogFormatted(TEventType EventType, const char* Template, va_list Arguments)
      __attribute__((format(printf, 3, 0)));
  // What a flush met of fatal entries.
  struct TFatalOutcome {
    bool Seen = false;     // one came out of the queue
    bool Unstored = false; // one came out and could not be stored
  };
  // Writes the pending entries, telling Fatal what came out of the queue.
  void WritePending(TFatalOutcome& Fatal);
  // Whether a fatal entry waits in the queue.
  bool FatalPending();
  // False when the disk is full: the entry was not stored.
  bool WriteEntry(std::string_view Message, TDateTime Time, TEventType EventType);

  TDatabase& FDatabase;
  const size_t FMaxPending;
  TLoggerItemList FItems;
  // The fatal entries in FItems; guarded by its lock.
  size_t FFatalPending = 0;
};

// The service's logger, published by the engine while it exists.
extern TComponentReference<TLogger> GLogger;
