#pragma once

#include <functional>
#include <mutex>
#include <string>

class ESQLiteException;

// Follows a run of database writes that fail for lack of space. A full disk is an
// expected condition, not a fault: the writers keep what they could not write and try
// again, and the operator hears of it once when the run begins and once when it ends,
// on standard error and in the system log (the database itself cannot take the news).
class TStorageOutage final {
public:
  // Receives each of the two lines; the default writes to standard error and syslog.
  using TReport = std::function<void(const std::string& Line)>;

  explicit TStorageOutage(std::string FileName, TReport Report = nullptr);
  TStorageOutage(const TStorageOutage&) = delete;
  TStorageOutage& operator=(const TStorageOutage&) = delete;

  // Whether Failure is a lack of space; the first one of a run is reported. Any other
  // failure is the caller's to pass on.
  bool NoteFailure(const ESQLiteException& Failure);
  // A write went through: a run of failures, if any, has ended and is reported so.
  void NoteSuccess();
  // Whether the last write failed for lack of space.
  bool Active() const;
  // Sends the lines elsewhere (tests).
  void SetReport(TReport Report);

private:
  const std::string FFileName;
  TReport FReport;
  mutable std::mutex FLock;
  bool FActive = false;
};
