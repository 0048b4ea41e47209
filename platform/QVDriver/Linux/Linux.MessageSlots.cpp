/*
 * Allocates one buffer cut into Count slots of Size bytes, each tied to its own mmsghdr through a
 * one-element iovec, so one recvmmsg fills the slots in place and Length reports each message's
 * size.
 */
#include "Linux.MessageSlots.h"

TMessageSlots::TMessageSlots(uint32_t Count, uint32_t Size)
    : FSize(Size), FStorage(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(Count) * Size)),
      FMessages(Count), FVectors(Count) {
  for (uint32_t index = 0; index < Count; ++index) {
    FVectors[index] = {FStorage.get() + static_cast<size_t>(index) * Size, Size};
    FMessages[index].msg_hdr.msg_iov = &FVectors[index];
    FMessages[index].msg_hdr.msg_iovlen = 1;
  }
}

uint32_t TMessageSlots::Receive(int Descriptor) {
  if (!FStorage) return 0;
  // Returns at once; an error and an empty socket both count as 0.
  const int received = recvmmsg(Descriptor, FMessages.data(), Count(), MSG_DONTWAIT, nullptr);
  return received > 0 ? static_cast<uint32_t>(received) : 0;
}

void TMessageSlots::Release() {
  FStorage.reset();
  FVectors.clear();
  FMessages.clear();
}
