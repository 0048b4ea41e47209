#include "Common.Types.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Common.Format.h"

// ---------------------------------------------------------------------------
// Threads

TInterruptibleThread::~TInterruptibleThread() {
  // Owners stop their threads first; this only keeps a forgotten thread from
  // taking the whole program down.
  if (FThread.joinable()) {
    Terminate();
    FThread.join();
  }
}

TWaitableThread::~TWaitableThread() {
  // Here the termination hook still reaches SignalShutdown and FShutdown still exists;
  // in the base destructor the body would wait on a closed descriptor for ever.
  Stop();
}

void TInterruptibleThread::Start() {
  Assert(!FThread.joinable(), "Common.Types", __LINE__);
  FThread = std::thread(&TInterruptibleThread::Run, this);
}

void TInterruptibleThread::Run() {
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
}

void TInterruptibleThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  TerminationRequested();
}

void TInterruptibleThread::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TInterruptibleThread::Stop() {
  Terminate();
  WaitFor();
}

// ---------------------------------------------------------------------------
// Version string

TFileVersion ProgramFileVersion() { return {QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_RELEASE, QV_VERSION_BUILD}; }

std::string FormatVersionString(const TFileVersion& Version) {
  std::string text = Format("%d.%d.%d", Version.Major, Version.Minor, Version.Release);
  if (Version.Build != 0) text = Format("%s build %d", text.c_str(), Version.Build);
  return text;
}

std::string GetVersionString() { return FormatVersionString(ProgramFileVersion()); }

// ---------------------------------------------------------------------------
// Natural order

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// A byte that starts no valid UTF-8 sequence stands for itself, above every code point.
constexpr UChar32 InvalidByteBase = 0x110000;

// The character at Position in its caseless form (letters of every script); Position
// moves past it.
UChar32 TakeFoldedCharacter(std::string_view Text, size_t& Position) {
  const auto byte = static_cast<unsigned char>(Text[Position]);
  int32_t next = static_cast<int32_t>(Position);
  UChar32 character = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(Text.data()), next, static_cast<int32_t>(Text.size()), character);
  if (character < 0) {
    ++Position;
    return InvalidByteBase + byte;
  }
  Position = static_cast<size_t>(next);
  return u_foldCase(character, U_FOLD_CASE_DEFAULT);
}

// The digit run starting at Position, without its leading zeros; Position moves past it.
std::string_view TakeDigitRun(std::string_view Text, size_t& Position) {
  size_t start = Position;
  while (Position < Text.size() && IsDigit(Text[Position]))
    ++Position;
  while (start + 1 < Position && Text[start] == '0')
    ++start;
  return Text.substr(start, Position - start);
}

} // namespace

int CompareNatural(std::string_view Left, std::string_view Right) {
  size_t l = 0;
  size_t r = 0;
  while (l < Left.size() && r < Right.size()) {
    if (IsDigit(Left[l]) && IsDigit(Right[r])) {
      // Without leading zeros, the longer run is the larger number; equal lengths
      // compare digit by digit. This never overflows, however long the run.
      const std::string_view leftRun = TakeDigitRun(Left, l);
      const std::string_view rightRun = TakeDigitRun(Right, r);
      if (leftRun.size() != rightRun.size()) return leftRun.size() < rightRun.size() ? -1 : 1;
      if (const int order = leftRun.compare(rightRun); order != 0) return order < 0 ? -1 : 1;
      continue;
    }
    const UChar32 leftChar = TakeFoldedCharacter(Left, l);
    const UChar32 rightChar = TakeFoldedCharacter(Right, r);
    if (leftChar != rightChar) return leftChar < rightChar ? -1 : 1;
  }
  if (l < Left.size()) return 1;
  if (r < Right.size()) return -1;
  return 0;
}
