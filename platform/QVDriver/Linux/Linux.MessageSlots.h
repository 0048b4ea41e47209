#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

// Slots that one read of a netlink socket fills with several messages (recvmmsg).
// The slots' storage is left uninitialised: the kernel writes each message before it
// is read, and a queue or log made at every change of mode would otherwise clear
// megabytes each time.
class TMessageSlots {
public:
  TMessageSlots(uint32_t Count, uint32_t Size);
  TMessageSlots(const TMessageSlots&) = delete;
  TMessageSlots& operator=(const TMessageSlots&) = delete;

  uint32_t Count() const { return static_cast<uint32_t>(FMessages.size()); }
  // Reads as many messages as there are slots without blocking: how many arrived
  // (0 when none did or the read failed, or after Release).
  uint32_t Receive(int Descriptor);
  uint8_t* Message(uint32_t Index) { return FStorage.get() + static_cast<size_t>(Index) * FSize; }
  uint32_t Length(uint32_t Index) const { return FMessages[Index].msg_len; }
  // Frees the storage; no read takes place afterwards.
  void Release();

private:
  uint32_t FSize;
  std::unique_ptr<uint8_t[]> FStorage;
  std::vector<mmsghdr> FMessages;
  std::vector<iovec> FVectors;
};
