/*
 * Logs the first ten failures of a run one by one, then counts the rest into a summary at most
 * once a minute.
 */
#include "Core.FailureRun.h"

#include "Core.Logger.h"

void TFailureRun::Failed(uint32_t ErrorCode, uint64_t NowMs) {
  FLastError = ErrorCode;
  if (FRun < LoggedEach) {
    ++FRun;
    // The tenth logged failure starts the first minute.
    if (FRun == LoggedEach) FSummaryDue = NowMs + SummaryIntervalMs;
    if (TLogger* logger = GLogger.Get()) logger->ErrorFmt(FText, ErrorCode);
    return;
  }
  ++FUntold;
  if (NowMs < FSummaryDue) return;
  LogSummary();
  FSummaryDue = NowMs + SummaryIntervalMs;
}

void TFailureRun::EndRun() {
  if (FUntold != 0) LogSummary();
  FRun = 0;
}

void TFailureRun::LogSummary() {
  if (TLogger* logger = GLogger.Get()) logger->ErrorFmt(FSummaryText, FUntold, FLastError);
  FUntold = 0;
}
