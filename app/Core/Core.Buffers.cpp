#include "Core.Buffers.h"

#include <cstring>
#include <new>

#include "Common.Exceptions.h"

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
