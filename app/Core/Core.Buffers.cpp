#include "Core.Buffers.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "Common.Exceptions.h"
#include "Core.TcpSegment.h"

namespace {
constexpr std::string_view UnitName = "Core.Buffers";
}

std::unique_ptr<TDataBuffer> TDataBuffer::Create(const WINDIVERT_ADDRESS& Addr, const uint8_t* Packet, int32_t Size,
                                                 uint64_t Hash, uint32_t Time) {
  Assert(Size >= 0 && (Size == 0 || Packet != nullptr), UnitName, __LINE__);
  void* Block = ::operator new(sizeof(TDataBuffer) + static_cast<size_t>(Size));
  auto* Buffer = new (Block) TDataBuffer{Addr, Time, Size, Hash, nullptr};
  Buffer->Data = reinterpret_cast<uint8_t*>(Buffer + 1);
  if (Size != 0) std::memcpy(Buffer->Data, Packet, static_cast<size_t>(Size));
  return std::unique_ptr<TDataBuffer>(Buffer);
}

bool PushToPassQueue(TPacketQueue& Pass, std::unique_ptr<TDataBuffer>& Block) {
  if (Pass.size() >= PassQueueLimit) return false;
  Pass.push_back(std::move(Block));
  return true;
}

bool TProcessQueue::Push(std::unique_ptr<TDataBuffer>& Block) {
  if (Size() >= Limit) return false;
  FArrivals.push_back(std::move(Block));
  return true;
}

const TDataBuffer* TProcessQueue::Head() const {
  if (!FAcknowledgements.empty()) return FAcknowledgements.front().get();
  return FArrivals.empty() ? nullptr : FArrivals.front().get();
}

std::unique_ptr<TDataBuffer> TProcessQueue::PopHead() {
  TPacketQueue& lane = FAcknowledgements.empty() ? FArrivals : FAcknowledgements;
  if (lane.empty()) return nullptr;
  std::unique_ptr<TDataBuffer> head = std::move(lane.front());
  lane.pop_front();
  if (&lane == &FArrivals && FSorted > 0) --FSorted;
  return head;
}

void TProcessQueue::SortArrivals() {
  // The capture threads only append; anything else that shortened the arrivals has
  // at worst left a few unsorted, which then wait among the data.
  FSorted = std::min(FSorted, FArrivals.size());
  auto kept = FArrivals.begin() + static_cast<ptrdiff_t>(FSorted);
  for (auto next = kept; next != FArrivals.end(); ++next) {
    if (IsPureAcknowledgement(**next)) {
      FAcknowledgements.push_back(std::move(*next));
      continue;
    }
    if (IsHeldAlready(**next, static_cast<size_t>(kept - FArrivals.begin()))) {
      next->reset();
      continue;
    }
    if (kept != next) *kept = std::move(*next);
    ++kept;
  }
  FArrivals.erase(kept, FArrivals.end());
  FSorted = FArrivals.size();
}

bool TProcessQueue::IsHeldAlready(const TDataBuffer& Block, size_t Before) {
  TSegmentSpan copy;
  if (!ReadDataSpan(Block, copy)) return false;
  // A segment that goes on where the last new one of its connection ended brings new
  // bytes: the front is searched only for the others. After a copy, the segments
  // that follow it are searched too (a sender repeats a run of segments).
  const bool inOrder = Block.Hash == FLastData.Hash && copy.Seq == FLastData.End;
  bool held = false;
  for (size_t index = 0, reach = std::min(Before, RetransmissionReach); !inOrder && !held && index < reach; ++index) {
    const TDataBuffer& front = *FArrivals[index];
    TSegmentSpan span;
    held = front.Hash == Block.Hash && ReadDataSpan(front, span) && Covers(span, copy);
  }
  FLastData = {held ? 0 : Block.Hash, held ? 0 : copy.Seq + copy.Length};
  return held;
}

bool TProcessQueue::SplitHead(int32_t MaxSize) {
  if (!FAcknowledgements.empty() || FArrivals.empty() || FArrivals.front()->Size <= MaxSize) return false;
  std::vector<std::unique_ptr<TDataBuffer>> pieces = SplitTcpSegment(*FArrivals.front(), MaxSize);
  // A queue too full for the pieces keeps the segment whole: it leaves whole, once the
  // bucket lets it.
  if (pieces.empty() || Size() - 1 + pieces.size() > Limit) return false;
  FArrivals.pop_front();
  // The pieces stand where the original stood: sorted already when it was.
  if (FSorted > 0) FSorted += pieces.size() - 1;
  FArrivals.insert(FArrivals.begin(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  return true;
}
