/*
 * Follows whether database writes fail for lack of space and reports only the changes. NoteFailure
 * and NoteSuccess flip one flag under the lock, so a run of failures gives one line when it begins
 * and one when it ends. The report is made after the lock is released. An empty report function is
 * replaced by ReportToSystem.
 */
#include "Core.StorageOutage.h"

#include <syslog.h>

#include <cstdio>

#include "Common.Format.h"
#include "General.SQLiteDB.h"

namespace {

constexpr const char* OutageBeganText =
    "Cannot write to the database %s: %s. Counting and shaping go on; usage and events are kept until space is freed";
constexpr const char* OutageEndedText = "The database %s can be written again; the usage and events kept meanwhile "
                                        "are being written";

void ReportToSystem(const std::string& Line) {
  std::fprintf(stderr, "%s\n", Line.c_str());
  std::fflush(stderr);
  syslog(LOG_ERR, "%s", Line.c_str());
}

} // namespace

TStorageOutage::TStorageOutage(std::string FileName, TReport Report)
    : FFileName(std::move(FileName)), FReport(Report ? std::move(Report) : TReport(ReportToSystem)) {}

bool TStorageOutage::NoteFailure(const ESQLiteException& Failure) {
  // Any other failure leaves the flag as it was and goes back to the caller.
  if (!Failure.StorageFull()) return false;
  {
    std::lock_guard guard(FLock);
    // Later failures of the same run are absorbed with no further line.
    if (FActive) return true;
    FActive = true;
  }
  FReport(Format(OutageBeganText, FFileName.c_str(), Failure.what()));
  return true;
}

void TStorageOutage::NoteSuccess() {
  {
    std::lock_guard guard(FLock);
    // A success outside a run reports nothing, so ordinary writes stay silent.
    if (!FActive) return;
    FActive = false;
  }
  FReport(Format(OutageEndedText, FFileName.c_str()));
}

bool TStorageOutage::Active() const {
  std::lock_guard guard(FLock);
  return FActive;
}

void TStorageOutage::SetReport(TReport Report) {
  std::lock_guard guard(FLock);
  FReport = Report ? std::move(Report) : TReport(ReportToSystem);
}
