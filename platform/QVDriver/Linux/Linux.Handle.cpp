#include "Linux.Handle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "Linux.Error.h"

namespace {

QVDriver::TDivertFilter ParseFilter(const std::string& Text) {
  try {
    return QVDriver::TDivertFilter::Parse(Text);
  } catch (const QVDriver::EFilterError& error) {
    throw EDriverError(EINVAL, std::string("Invalid filter: ") + error.what());
  }
}

}  // namespace

TDriverHandle::TDriverHandle(const std::string& Filter, uint64_t Flags) : FFilter(ParseFilter(Filter)), FFlags(Flags) {
  // A netlink socket cannot be shut down; an event in every wait wakes a blocked receive.
  FShutdownEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FShutdownEvent < 0) RaiseSystemError("Cannot create the shutdown event");
}

TDriverHandle::~TDriverHandle() { close(FShutdownEvent); }

void TDriverHandle::Send(const uint8_t*, uint32_t, const WINDIVERT_ADDRESS*, uint32_t) {
  throw EDriverError(EOPNOTSUPP, "This handle cannot send");
}

void TDriverHandle::ShutdownReceive() {
  FReceiveShut = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(FShutdownEvent, &one, sizeof(one));
}

void TDriverHandle::RaiseShutdown() const { throw EDriverError(ESHUTDOWN, "The receive side was shut down"); }

bool TDriverHandle::WaitReadable(int Descriptor, int TimeoutMs) { return WaitReadable({Descriptor}, TimeoutMs); }

bool TDriverHandle::WaitReadable(std::initializer_list<int> Descriptors, int TimeoutMs) {
  std::array<pollfd, 4> fds{};
  size_t count = 0;
  fds[count++] = {FShutdownEvent, POLLIN, 0};
  for (int descriptor : Descriptors)
    if (count < fds.size()) fds[count++] = {descriptor, POLLIN, 0};
  for (;;) {
    if (FReceiveShut) RaiseShutdown();
    int ready = poll(fds.data(), count, TimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError("Cannot wait for packets");
    }
    if (fds[0].revents & POLLIN) RaiseShutdown();
    return ready > 0;
  }
}
