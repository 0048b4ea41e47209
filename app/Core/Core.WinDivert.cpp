/*
 * Loads the packet-diversion shared library with dlopen and binds its operations by name into
 * TWinDivertLibrary's function-pointer members. WinDivert creates one process-wide binding at its
 * first call, under a mutex, from DriverLibraryPath. A missing required operation raises
 * EDriverLoadError, while optional ones stay null for callers to test. Library error codes become
 * texts through a lookup table for EOSError messages. TDivertHandle shares a raw handle and closes
 * it through the bound Close when the last copy goes.
 */
#include "Core.WinDivert.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "Common.Format.h"

namespace {

constexpr const char* OSErrorTemplate = "System error %u: %s";
constexpr const char* LoadErrorTemplate = "Cannot load the packet-diversion library %s: %s";
constexpr const char* MissingOperationTemplate = "The packet-diversion library %s lacks the operation %s";

struct TErrorText {
  uint32_t Code;
  const char* Text;
};
// Looked up linearly by SysErrorMessage; a code missing here reads as "Unknown error".
constexpr TErrorText ErrorTexts[] = {
    {WINDIVERT_ERROR_SUCCESS, "The operation completed successfully"},
    {WINDIVERT_ERROR_FILE_NOT_FOUND, "The packet-diversion driver is not available"},
    {WINDIVERT_ERROR_ACCESS_DENIED, "Access is denied"},
    {WINDIVERT_ERROR_INVALID_HANDLE, "The handle is invalid"},
    {WINDIVERT_ERROR_NOT_ENOUGH_MEMORY, "Not enough memory"},
    {WINDIVERT_ERROR_NOT_SUPPORTED, "The request is not supported"},
    {WINDIVERT_ERROR_INVALID_PARAMETER, "The parameter is incorrect"},
    {WINDIVERT_ERROR_INSUFFICIENT_BUFFER, "The buffer is too small"},
    {WINDIVERT_ERROR_NO_DATA, "No more data: the handle was shut down"},
    {WINDIVERT_ERROR_OPERATION_ABORTED, "The operation was aborted"},
    {WINDIVERT_ERROR_IO_PENDING, "The operation is in progress"},
    {WINDIVERT_ERROR_SERVICE_DOES_NOT_EXIST, "The packet-diversion driver is not installed"},
};

// A missing symbol raises EDriverLoadError, naming both the library path and the operation.
template <typename TFunction> void Bind(void* Library, const std::string& Path, const char* Name, TFunction& Target) {
  void* Address = dlsym(Library, Name);
  if (Address == nullptr) throw EDriverLoadError(Format(MissingOperationTemplate, Path.c_str(), Name));
  Target = reinterpret_cast<TFunction>(Address);
}

std::mutex GBindingLock;
// Stays null when loading throws, so the next WinDivert call tries again.
std::unique_ptr<TWinDivertLibrary> GBinding;

} // namespace

EOSError::EOSError(uint32_t Code)
    : Exception(Format(OSErrorTemplate, Code, SysErrorMessage(Code).c_str())), FErrorCode(Code) {}

std::string SysErrorMessage(uint32_t Code) {
  for (const TErrorText& Entry : ErrorTexts)
    if (Entry.Code == Code) return Entry.Text;
  return "Unknown error";
}

void TWinDivertLibrary::TCloser::operator()(void* Handle) const { dlclose(Handle); }

TWinDivertLibrary::TWinDivertLibrary(const std::string& Path) : FPath(Path) {
  // RTLD_NOW resolves every dependency at load, so an unresolved one fails here rather than at a
  // later call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
  FHandle.reset(dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!FHandle) {
    // dlerror may return null, so a fallback text is used.
    const char* Reason = dlerror();
    throw EDriverLoadError(Format(LoadErrorTemplate, Path.c_str(), Reason != nullptr ? Reason : "unknown reason"));
  }
  void* Library = FHandle.get();
  Bind(Library, FPath, "WinDivertOpen", Open);
  Bind(Library, FPath, "WinDivertRecv", Recv);
  Bind(Library, FPath, "WinDivertRecvEx", RecvEx);
  Bind(Library, FPath, "WinDivertSendEx", SendEx);
  Bind(Library, FPath, "WinDivertShutdown", Shutdown);
  Bind(Library, FPath, "WinDivertClose", Close);
  Bind(Library, FPath, "WinDivertHelperParsePacket", HelperParsePacket);
  Bind(Library, FPath, "QVDriverGetLastError", GetLastError);
  // The extensions are bound without a check: dlsym returns null for each one the build lacks, and
  // the member then stays null.
  RecvInPlace = reinterpret_cast<decltype(RecvInPlace)>(dlsym(Library, "QVDriverRecvInPlace"));
  SendGathered = reinterpret_cast<decltype(SendGathered)>(dlsym(Library, "QVDriverSendGathered"));
  OpenQueues = reinterpret_cast<decltype(OpenQueues)>(dlsym(Library, "QVDriverOpenQueues"));
  RecvInPlaceFrom = reinterpret_cast<decltype(RecvInPlaceFrom)>(dlsym(Library, "QVDriverRecvInPlaceFrom"));
  CopyHeadersOnly = reinterpret_cast<decltype(CopyHeadersOnly)>(dlsym(Library, "QVDriverCopyHeadersOnly"));
  CopyAllWhole = reinterpret_cast<decltype(CopyAllWhole)>(dlsym(Library, "QVDriverCopyAllWhole"));
  AnnounceFlows = reinterpret_cast<decltype(AnnounceFlows)>(dlsym(Library, "QVDriverAnnounceFlows"));
}

TWinDivertLibrary::~TWinDivertLibrary() = default;

void* TWinDivertLibrary::Symbol(const char* Name) const { return dlsym(FHandle.get(), Name); }

void TWinDivertLibrary::RaiseLastError() const { throw EOSError(LastError()); }

TDivertHandle::TDivertHandle(TWinDivertLibrary& Driver, WINDIVERT_HANDLE Handle) {
  // An invalid handle leaves FHandle empty, so Valid is false and Get returns the invalid handle.
  // The deleter holds Driver by reference, so the library must outlive the last copy.
  if (Handle != WINDIVERT_INVALID_HANDLE)
    FHandle = std::shared_ptr<void>(Handle, [&Driver](WINDIVERT_HANDLE Closed) { Driver.Close(Closed); });
}

std::string DriverLibraryPath() {
  const char* Named = std::getenv(DriverLibraryVariable);
  if (Named != nullptr && *Named != '\0') return Named;
  std::error_code Error;
  // /proc/self/exe names the running program; if it cannot be read, the current directory is used
  // instead.
  const std::filesystem::path Program = std::filesystem::read_symlink("/proc/self/exe", Error);
  const std::filesystem::path Folder = Error ? std::filesystem::current_path() : Program.parent_path();
  return (Folder / DriverLibraryFileName).string();
}

TWinDivertLibrary& WinDivert() {
  // The lock makes concurrent first calls load the library only once.
  std::scoped_lock Guard(GBindingLock);
  if (!GBinding) GBinding = std::make_unique<TWinDivertLibrary>(DriverLibraryPath());
  return *GBinding;
}
