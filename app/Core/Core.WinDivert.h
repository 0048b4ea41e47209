#pragma once

// The service's binding of the packet-diversion library: its operations, bound by
// name when the service starts from the library beside the program, or from the build
// that the environment variable QUORVANE_DRIVER names (the simulator in tests).
// The records, values and error codes are those of the library's own header.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Exceptions.h"
#include "QVDriver.h"

// The library's file beside the program, and the variable that may name another build.
constexpr std::string_view DriverLibraryFileName = "libQVDriver.so";
constexpr const char* DriverLibraryVariable = "QUORVANE_DRIVER";

// The sizes of one received batch: 254 address records and 381000 packet bytes.
constexpr uint32_t DivertBatchPackets = 254;
constexpr uint32_t DivertAddressBufferSize = DivertBatchPackets * sizeof(WINDIVERT_ADDRESS);
constexpr uint32_t DivertPacketBufferSize = 381000;
static_assert(DivertAddressBufferSize == 20320);

// A failed operating-system or library call, with its error code.
class EOSError : public Exception {
public:
  explicit EOSError(uint32_t Code);
  uint32_t ErrorCode() const { return FErrorCode; }

private:
  uint32_t FErrorCode;
};

// The text of an error code of the library ("Access is denied" for 5).
std::string SysErrorMessage(uint32_t Code);

// The library could not be loaded or lacks an operation.
class EDriverLoadError : public Exception {
public:
  using Exception::Exception;
};

// One loaded build of the library with its operations bound.
class TWinDivertLibrary {
public:
  // Loads the library at Path and binds every operation; raises EDriverLoadError.
  explicit TWinDivertLibrary(const std::string& Path);
  ~TWinDivertLibrary();
  TWinDivertLibrary(const TWinDivertLibrary&) = delete;
  TWinDivertLibrary& operator=(const TWinDivertLibrary&) = delete;

  const std::string& Path() const { return FPath; }
  // Another exported symbol of this build (for example a test control interface);
  // null when it has none.
  void* Symbol(const char* Name) const;

  // The error of the calling thread's last failed operation.
  uint32_t LastError() const { return GetLastError(); }
  // Raises EOSError with the calling thread's last error.
  [[noreturn]] void RaiseLastError() const;

  decltype(&::WinDivertOpen) Open = nullptr;
  decltype(&::WinDivertRecv) Recv = nullptr;
  decltype(&::WinDivertRecvEx) RecvEx = nullptr;
  decltype(&::WinDivertSendEx) SendEx = nullptr;
  decltype(&::WinDivertShutdown) Shutdown = nullptr;
  decltype(&::WinDivertClose) Close = nullptr;
  decltype(&::WinDivertHelperParsePacket) HelperParsePacket = nullptr;
  decltype(&::QVDriverGetLastError) GetLastError = nullptr;
  // Receiving in place and sending gathered packets; null in a build without them.
  decltype(&::QVDriverRecvInPlace) RecvInPlace = nullptr;
  decltype(&::QVDriverSendGathered) SendGathered = nullptr;
  // Handles with several kernel queues, received from one by one; null in a build without them.
  decltype(&::QVDriverOpenQueues) OpenQueues = nullptr;
  decltype(&::QVDriverRecvInPlaceFrom) RecvInPlaceFrom = nullptr;
  // Choosing which connections' packets come as short copies; null in a build without.
  decltype(&::QVDriverCopyHeadersOnly) CopyHeadersOnly = nullptr;
  decltype(&::QVDriverCopyAllWhole) CopyAllWhole = nullptr;
  // Asking for the owners of connections not yet announced; null in a build without.
  decltype(&::QVDriverAnnounceFlows) AnnounceFlows = nullptr;

private:
  struct TCloser {
    void operator()(void* Handle) const;
  };
  std::string FPath;
  std::unique_ptr<void, TCloser> FHandle;
};

// A handle of the library, shared by its copies and closed when the last one goes.
// Empty: the invalid handle.
class TDivertHandle {
public:
  TDivertHandle() = default;
  TDivertHandle(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle);

  WINDIVERT_HANDLE Get() const { return FHandle ? FHandle.get() : WINDIVERT_INVALID_HANDLE; }
  bool Valid() const { return FHandle != nullptr; }
  // Lets go of this copy's share.
  void Close() { FHandle.reset(); }

private:
  std::shared_ptr<void> FHandle;
};

// Where the service loads the library from: QUORVANE_DRIVER when it is set and
// not empty, otherwise libQVDriver.so in the program's own folder.
std::string DriverLibraryPath();

// The process's binding, loaded at the first call (from DriverLibraryPath); the
// service makes that call first thing at its start. Raises EDriverLoadError when that
// fails; the next call tries again.
TWinDivertLibrary& WinDivert();
