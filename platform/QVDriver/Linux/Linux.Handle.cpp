/*
 * Holds what every handle kind shares: the parsed filter, the flags, and an eventfd that
 * ShutdownReceive signals so that any wait in WaitReadable ends by raising ESHUTDOWN. Receives
 * that block are expected to wait through WaitReadable so that a shutdown can wake them. The
 * byte-buffer Send splits back-to-back IP packets by their header lengths and passes them as a
 * gathered array to the virtual Send, which raises EOPNOTSUPP unless a derived handle overrides
 * it.
 */
#include "Linux.Handle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "Linux.Error.h"

namespace {

// Turns a parse failure into EINVAL, so a bad filter fails construction with the same error type
// as every other operation.
QVDriver::TDivertFilter ParseFilter(const std::string& Text) {
  try {
    return QVDriver::TDivertFilter::Parse(Text);
  } catch (const QVDriver::EFilterError& error) {
    throw EDriverError(EINVAL, std::string("Invalid filter: ") + error.what());
  }
}

} // namespace

TDriverHandle::TDriverHandle(const std::string& Filter, uint64_t Flags) : FFilter(ParseFilter(Filter)), FFlags(Flags) {
  // A netlink socket cannot be shut down; an event in every wait wakes a blocked receive.
  FShutdownEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The event is never read, so once written it stays readable and every later poll reports it.
  if (FShutdownEvent < 0) RaiseSystemError("Cannot create the shutdown event");
}

TDriverHandle::~TDriverHandle() { close(FShutdownEvent); }

// IPv4 total length (bytes 2-3) covers the whole packet, while IPv6 payload length (bytes 4-5)
// leaves out the 40-byte fixed header: a payload length of 20 gives 60. A size below 20 or past
// Left gives 0, which stops the split.
uint32_t WholePacketSize(const uint8_t* Packet, uint32_t Left) {
  uint32_t size = 0;
  if (Left >= 20 && (Packet[0] >> 4) == 4)
    size = static_cast<uint32_t>(Packet[2] << 8 | Packet[3]);
  else if (Left >= 40 && (Packet[0] >> 4) == 6)
    size = 40 + static_cast<uint32_t>(Packet[4] << 8 | Packet[5]);
  return size >= 20 && size <= Left ? size : 0;
}

void TDriverHandle::Send(const uint8_t* Packets, uint32_t Length, const WINDIVERT_ADDRESS* Addr, uint32_t Count) {
  std::array<QVDRIVER_PACKET, WINDIVERT_BATCH_MAX> packets;
  uint32_t found = 0;
  // Stops at Count, at the array's capacity or at the buffer's end, whichever comes first; bytes
  // after the last packet taken are ignored.
  for (uint32_t offset = 0; found < Count && found < packets.size() && offset < Length; ++found) {
    const uint32_t size = WholePacketSize(Packets + offset, Length - offset);
    if (size == 0) {
      // The packets before it still go, as they would one by one.
      Send(packets.data(), Addr, found);
      throw EDriverError(EINVAL, "The batch holds something that is not an IP packet");
    }
    packets[found] = {Packets + offset, size};
    offset += size;
  }
  // found can be below Count when Length ran out first.
  Send(packets.data(), Addr, found);
}

void TDriverHandle::Send(const QVDRIVER_PACKET*, const WINDIVERT_ADDRESS*, uint32_t) {
  throw EDriverError(EOPNOTSUPP, "This handle cannot send");
}

// The flag is what the wait checks before each poll, so a failed write below still stops later
// waits.
void TDriverHandle::ShutdownReceive() {
  FReceiveShut = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(FShutdownEvent, &one, sizeof(one));
}

void TDriverHandle::RaiseShutdown() const { throw EDriverError(ESHUTDOWN, "The receive side was shut down"); }

bool TDriverHandle::WaitReadable(int Descriptor, int TimeoutMs) { return WaitReadable({Descriptor}, TimeoutMs); }

bool TDriverHandle::WaitReadable(std::initializer_list<int> Descriptors, int TimeoutMs) {
  return WaitReadable(std::span<const int>(Descriptors.begin(), Descriptors.size()), TimeoutMs);
}

bool TDriverHandle::WaitReadable(std::span<const int> Descriptors, int TimeoutMs) {
  // Slot 0 is the shutdown event; descriptors past MaxWaitedDescriptors are dropped without
  // notice.
  std::array<pollfd, 1 + MaxWaitedDescriptors> fds{};
  size_t count = 0;
  fds[count++] = {FShutdownEvent, POLLIN, 0};
  for (int descriptor : Descriptors)
    if (count < fds.size()) fds[count++] = {descriptor, POLLIN, 0};
  for (;;) {
    if (FReceiveShut) RaiseShutdown();
    int ready = poll(fds.data(), count, TimeoutMs);
    if (ready < 0) {
      // An interrupted poll restarts with the full time-out again.
      if (errno == EINTR) continue;
      RaiseSystemError("Cannot wait for packets");
    }
    // Shutdown wins even when a caller's descriptor is readable too; otherwise true means poll
    // counted a caller's descriptor, and 0 means the time-out passed.
    if (fds[0].revents & POLLIN) RaiseShutdown();
    return ready > 0;
  }
}
