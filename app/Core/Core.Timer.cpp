#include "Core.Timer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <cxxabi.h>

#include "Common.Format.h"
#include "Core.Logger.h"

TComponentReference<TTimer> GTimer;

namespace {

constexpr const char* UnexpectedExceptionText = "Unexpected exception in %s: %s";
constexpr std::chrono::milliseconds TickPeriod{1000};

// Without a logger the failure still reaches the service's standard error (the journal).
void WriteFailureToStandardError(const std::string& Message) {
  std::fprintf(stderr, "%s\n", Message.c_str());
  std::fflush(stderr);
}

// A failing item becomes a fatal entry of the service's logger, which ends the process
// at its next flush.
void LogFatalFailure(const std::string& Message) {
  if (TLogger* logger = GLogger.Get())
    logger->Fatal(Message);
  else
    WriteFailureToStandardError(Message);
}

} // namespace

std::string ClassNameOf(const std::type_info& Type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(Type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(Type.name());
}

TTimer::TTimer(std::unique_ptr<TTickSource> Ticks, TFailureHandler OnFailure)
    : FTicks(Ticks ? std::move(Ticks) : std::make_unique<TPeriodicTicks>(TickPeriod)),
      FOnFailure(OnFailure ? std::move(OnFailure) : TFailureHandler(LogFatalFailure)) {}

TTimer::~TTimer() {
  Stop();
  // The owner removes its items first; an item left behind would run on a freed object.
  if (!FItems.IsEmpty()) AbortOnAssertionFailure("Core.Timer", __LINE__);
}

void TTimer::AddItem(TTimerMethod Method, uint32_t Interval) {
  Assert(Interval >= 1 && Method.Code != nullptr, "Core.Timer", __LINE__);
  auto item = std::make_unique<TTimerItem>(std::move(Method), Interval);
  TLockGuard guard(FItems);
  FItems.Add(std::move(item));
}

void TTimer::RemoveItem(const TTimerMethod& Method) {
  TLockGuard guard(FItems);
  for (size_t i = FItems.Count(); i-- > 0;)
    if (FItems[i].Method().Code == Method.Code) FItems.Delete(i);
}

void TTimer::Execute() {
  while (!Terminated()) {
    FTickCount.fetch_add(1, std::memory_order_acq_rel);
    bool due = false;
    try {
      due = FTicks->WaitForTick(FShutdown);
    } catch (...) {
      due = false; // a failed wait ends the scheduler like a shutdown request
    }
    if (!due) break;
    try {
      RunTick();
    } catch (const std::exception& E) {
      ReportFailure(E.what());
    }
  }
}

void TTimer::RunTick() {
  // The list stays locked for the whole tick, so AddItem and RemoveItem from other
  // threads wait until the tick's items have run.
  TLockGuard guard(FItems);
  const uint32_t tick = TickCount();
  // By index: an item may add or remove items on this thread.
  for (size_t i = 0; i < FItems.Count(); ++i) {
    const TTimerItem& item = FItems[i];
    if (tick % item.Interval() != 0) continue;
    const TTimerMethod& method = item.Method();
    try {
      method.Code(method.Data);
    } catch (const std::exception& E) {
      throw Exception(Format(UnexpectedExceptionText, method.ClassName.c_str(), E.what()));
    } catch (...) {
      throw Exception(Format(UnexpectedExceptionText, method.ClassName.c_str(), "unknown exception"));
    }
  }
}

void TTimer::ReportFailure(const std::string& Message) noexcept {
  try {
    FOnFailure(Message);
  } catch (...) {
    WriteFailureToStandardError(Message);
  }
}
