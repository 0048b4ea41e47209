#pragma once

#include <cstdint>

// What a thread logs of an operation that keeps failing (a receive on a handle the
// library has given up on fails at once, over and over): each of the first failures of
// a run, then one line a minute with how many came since. A success ends the run, and
// failures not yet told of are told then.
class TFailureRun {
public:
  static constexpr uint32_t LoggedEach = 10;
  static constexpr uint64_t SummaryIntervalMs = 60 * 1000;

  // Text: one failure, "%u" its error code. SummaryText: the failures since the last
  // line, "%u" how many and "%u" the last one's error code. Both are logged as errors.
  TFailureRun(const char* Text, const char* SummaryText) : FText(Text), FSummaryText(SummaryText) {}

  // A failure with ErrorCode at NowMs (a monotonic clock in milliseconds).
  void Failed(uint32_t ErrorCode, uint64_t NowMs);
  // A success: the next failure begins a new run.
  void Succeeded() {
    if (FRun != 0) EndRun();
  }

private:
  void EndRun();
  void LogSummary();

  const char* FText;
  const char* FSummaryText;
  uint32_t FRun = 0;        // failures in the current run
  uint32_t FUntold = 0;     // failures since the last line
  uint32_t FLastError = 0;  // of the last failure
  uint64_t FSummaryDue = 0; // when the next summary line is due
};
