/*
 * Keeps per-address login records and token buckets, each table behind its own mutex. Begin opens
 * a check only when no other check of the address runs and its wait has ended, and returns a
 * TCheck whose destructor calls End with the verdict. MarkDeriving flags a running check so that a
 * concurrent Begin gives up at once. End drops the record on acceptance, lengthens the wait after
 * repeated failures and counts crowding, while MakeRoom holds the record table under MaxAddresses.
 * Allow refills a bucket for the time since it was last filled before spending a token.
 */
#include "Core.Http.Throttle.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// TLoginThrottle

namespace {

// Far above any count that changes an address's place or wait.
constexpr unsigned MaxStanding = 1000;

} // namespace

// A record counts no more once Memory has passed since the later of its wait's end and its last
// failure; with Until at 0 s and Seen at 5 s, it is forgotten after 605 s.
bool TLoginThrottle::Forgotten(const TRecord& Record, TClock::time_point Now) {
  return std::max(Record.Until, Record.Seen) + Memory < Now;
}

std::unique_ptr<TLoginThrottle::TCheck> TLoginThrottle::Begin(const std::string& Address, TClock::time_point Now) {
  unsigned standing = 0;
  {
    std::unique_lock lock(FLock);
    // The loop waits on FCheckEnded while another check of the address runs, and rechecks after
    // each wake because End wakes every waiter. A deriving check, or one older than
    // ConcurrentCheckWait, refuses at once. The limit is measured with TClock::now, as
    // CheckStarted is, not with Now.
    for (;;) {
      const auto found = FRecords.find(Address);
      if (found == FRecords.end() || !found->second.Checking) break;
      if (found->second.Deriving) return nullptr;
      const auto giveUp = found->second.CheckStarted + ConcurrentCheckWait;
      if (TClock::now() >= giveUp) return nullptr;
      FCheckEnded.wait_until(lock, giveUp);
    }
    // Looked up again because the record may have been erased by an acceptance while the lock was
    // released during the wait.
    if (FRecords.find(Address) == FRecords.end()) MakeRoom(Now);
    TRecord& record = FRecords[Address];
    // Still inside its wait after a failure: refused, with the record left as it was.
    if (record.Until > Now) return nullptr;
    if (Forgotten(record, Now)) record.Failures = record.Crowded = 0;
    record.Checking = true;
    record.Deriving = false;
    record.CheckStarted = TClock::now();
    // Standing is read under the lock, as failures plus crowdings, for the TCheck built outside
    // it.
    standing = record.Failures + record.Crowded;
  }
  return std::make_unique<TCheck>(*this, Address, standing);
}

void TLoginThrottle::MarkDeriving(const std::string& Address) {
  std::lock_guard guard(FLock);
  if (const auto found = FRecords.find(Address); found != FRecords.end()) found->second.Deriving = true;
}

TLoginThrottle::TClock::duration TLoginThrottle::Wait(const std::string& Address, TClock::time_point Now) {
  std::lock_guard guard(FLock);
  const auto found = FRecords.find(Address);
  if (found == FRecords.end() || found->second.Until <= Now) return TClock::duration::zero();
  return found->second.Until - Now;
}

void TLoginThrottle::End(const std::string& Address, TVerdict Verdict, TClock::time_point Now) {
  std::lock_guard guard(FLock);
  FCheckEnded.notify_all();
  if (Verdict == TVerdict::Accepted) {
    // A success drops the whole record: failures, crowdings and wait alike.
    FRecords.erase(Address);
    return;
  }
  const auto found = FRecords.find(Address);
  // No verdict means the check raised, so only the running flags are cleared and the failures and
  // wait stay.
  if (Verdict == TVerdict::None) {
    if (found != FRecords.end()) found->second.Checking = found->second.Deriving = false;
    return;
  }
  if (found == FRecords.end()) MakeRoom(Now);
  TRecord& record = FRecords[Address];
  record.Checking = record.Deriving = false;
  if (Forgotten(record, Now)) record.Failures = record.Crowded = 0;
  record.Seen = Now;
  if (Verdict == TVerdict::Crowded) {
    record.Crowded = std::min(record.Crowded + 1, MaxStanding);
    return;
  }
  record.Failures = std::min(record.Failures + 1, MaxStanding);
  // The first failure sets no wait. From the second on, FirstWait doubles once for each failure
  // past two and is capped: 2 failures give 1 s, 3 give 2 s, 4 give 4 s, and 8 give 60 s (64 s
  // capped). The loop stops at MaxWait, so a large count cannot overflow the duration.
  if (record.Failures == 1) return;
  TClock::duration wait = FirstWait;
  for (unsigned failure = 2; failure < record.Failures && wait < MaxWait; ++failure)
    wait *= 2;
  record.Until = Now + std::min(wait, MaxWait);
}

void TLoginThrottle::MakeRoom(TClock::time_point Now) {
  // Eviction has three stages, each run only while the table is still full: first forgotten
  // records, then records whose wait has ended, then the one whose wait ends first.
  if (FRecords.size() < MaxAddresses) return;
  // Never a record whose check runs: its end would find it gone.
  std::erase_if(FRecords, [&](const auto& entry) { return !entry.second.Checking && Forgotten(entry.second, Now); });
  if (FRecords.size() < MaxAddresses) return;
  std::erase_if(FRecords, [&](const auto& entry) { return !entry.second.Checking && entry.second.Until <= Now; });
  // Every address is still waiting: forget the one whose wait ends first.
  if (FRecords.size() >= MaxAddresses)
    FRecords.erase(std::min_element(FRecords.begin(), FRecords.end(),
                                    [](const auto& a, const auto& b) { return a.second.Until < b.second.Until; }));
}

// ---------------------------------------------------------------------------
// TAddressRateLimiter

double TAddressRateLimiter::Refilled(const TBucket& Bucket, TClock::time_point Now) const {
  // Tokens grow at FRate per second since Filled, up to FBurst; with rate 2 and burst 5, 1.5
  // tokens left 1 s ago refill to 3.5.
  const double seconds = std::chrono::duration<double>(Now - Bucket.Filled).count();
  return std::min(FBurst, Bucket.Tokens + seconds * FRate);
}

bool TAddressRateLimiter::Allow(const std::string& Address, TClock::time_point Now) {
  std::lock_guard guard(FLock);
  auto found = FBuckets.find(Address);
  if (found == FBuckets.end()) {
    // A full table first drops buckets already refilled to FBurst, which act just like a new
    // bucket; when none can go, the new address is refused.
    if (FBuckets.size() >= FMaxAddresses)
      std::erase_if(FBuckets, [&](const auto& entry) { return Refilled(entry.second, Now) >= FBurst; });
    if (FBuckets.size() >= FMaxAddresses) return false;
    // A new address starts with a full bucket, so its first FBurst requests pass at once.
    found = FBuckets.emplace(Address, TBucket{FBurst, Now}).first;
  }
  TBucket& bucket = found->second;
  bucket.Tokens = Refilled(bucket, Now);
  bucket.Filled = Now;
  // Filled moves to Now even on a refusal, since Tokens already holds the refill up to Now.
  if (bucket.Tokens < 1) return false;
  bucket.Tokens -= 1;
  return true;
}
