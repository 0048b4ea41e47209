#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sqlite3.h>

namespace qvtest {

// How writes of database files end while the disk is "full".
enum class TDiskWrites {
  Pass,            // as the real file system does
  Full,            // SQLite's own "full" (what its file layer makes of ENOSPC)
  IoErrorNoSpace,  // an I/O error whose cause is ENOSPC
  IoErrorHardware, // an I/O error with EIO: a fault, not a full disk
};

// An SQLite file layer over the default one that fails every write of every database
// file (and its journals) of this process as told, until told otherwise: a full disk
// for the whole process without root or a small file system. Installed as the default
// on first use, so that every connection opened afterwards goes through it; reading
// always passes.
class FullDiskVfs {
public:
  static void Set(TDiskWrites Mode) {
    Install();
    ModeFlag().store(Mode);
  }

  // Sets Mode for its lifetime; writes pass again when it goes.
  class Scope {
  public:
    explicit Scope(TDiskWrites Mode) { Set(Mode); }
    ~Scope() { Set(TDiskWrites::Pass); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  static void Install() {
    static const bool installed = [] {
      sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
      if (real == nullptr) throw std::runtime_error("no default SQLite file layer");
      static sqlite3_vfs vfs;
      vfs = *real;
      vfs.zName = "qvtest-full-disk";
      vfs.pAppData = real;
      vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
      vfs.xOpen = Open;
      vfs.xGetLastError = GetLastError;
      if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the file layer");
      return true;
    }();
    (void)installed;
  }

private:
  struct File {
    sqlite3_file Base;
    sqlite3_file* Real;
  };

  static std::atomic<TDiskWrites>& ModeFlag() {
    static std::atomic<TDiskWrites> mode{TDiskWrites::Pass};
    return mode;
  }
  static sqlite3_vfs* RealVfs(sqlite3_vfs* Vfs) { return static_cast<sqlite3_vfs*>(Vfs->pAppData); }
  static sqlite3_file* Real(sqlite3_file* Handle) { return reinterpret_cast<File*>(Handle)->Real; }

  static int Open(sqlite3_vfs* Vfs, const char* Name, sqlite3_file* Handle, int Flags, int* OutFlags) {
    auto* file = reinterpret_cast<File*>(Handle);
    file->Real = reinterpret_cast<sqlite3_file*>(file + 1);
    std::memset(file->Real, 0, static_cast<size_t>(RealVfs(Vfs)->szOsFile));
    const int result = RealVfs(Vfs)->xOpen(RealVfs(Vfs), Name, file->Real, Flags, OutFlags);
    file->Base.pMethods = file->Real->pMethods != nullptr ? &Methods() : nullptr;
    return result;
  }

  static int GetLastError(sqlite3_vfs* Vfs, int Size, char* Text) {
    switch (ModeFlag().load()) {
    case TDiskWrites::IoErrorNoSpace:
      return ENOSPC;
    case TDiskWrites::IoErrorHardware:
      return EIO;
    default:
      return RealVfs(Vfs)->xGetLastError(RealVfs(Vfs), Size, Text);
    }
  }

  static int Write(sqlite3_file* Handle, const void* Data, int Amount, sqlite3_int64 Offset) {
    switch (ModeFlag().load()) {
    case TDiskWrites::Full:
      return SQLITE_FULL;
    case TDiskWrites::IoErrorNoSpace:
      errno = ENOSPC; // as the failed write(2) leaves it
      return SQLITE_IOERR_WRITE;
    case TDiskWrites::IoErrorHardware:
      errno = EIO;
      return SQLITE_IOERR_WRITE;
    case TDiskWrites::Pass:
      break;
    }
    return Real(Handle)->pMethods->xWrite(Real(Handle), Data, Amount, Offset);
  }

  static const sqlite3_io_methods& Methods() {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m{};
      m.iVersion = 3;
      m.xClose = [](sqlite3_file* H) { return Real(H)->pMethods->xClose(Real(H)); };
      m.xRead = [](sqlite3_file* H, void* D, int A, sqlite3_int64 O) {
        return Real(H)->pMethods->xRead(Real(H), D, A, O);
      };
      m.xWrite = Write;
      m.xTruncate = [](sqlite3_file* H, sqlite3_int64 S) { return Real(H)->pMethods->xTruncate(Real(H), S); };
      m.xSync = [](sqlite3_file* H, int F) { return Real(H)->pMethods->xSync(Real(H), F); };
      m.xFileSize = [](sqlite3_file* H, sqlite3_int64* S) { return Real(H)->pMethods->xFileSize(Real(H), S); };
      m.xLock = [](sqlite3_file* H, int L) { return Real(H)->pMethods->xLock(Real(H), L); };
      m.xUnlock = [](sqlite3_file* H, int L) { return Real(H)->pMethods->xUnlock(Real(H), L); };
      m.xCheckReservedLock = [](sqlite3_file* H, int* R) { return Real(H)->pMethods->xCheckReservedLock(Real(H), R); };
      m.xFileControl = [](sqlite3_file* H, int O, void* A) { return Real(H)->pMethods->xFileControl(Real(H), O, A); };
      m.xSectorSize = [](sqlite3_file* H) { return Real(H)->pMethods->xSectorSize(Real(H)); };
      m.xDeviceCharacteristics = [](sqlite3_file* H) { return Real(H)->pMethods->xDeviceCharacteristics(Real(H)); };
      m.xShmMap = [](sqlite3_file* H, int P, int S, int E, void volatile** M) {
        return Real(H)->pMethods->xShmMap(Real(H), P, S, E, M);
      };
      m.xShmLock = [](sqlite3_file* H, int O, int N, int F) { return Real(H)->pMethods->xShmLock(Real(H), O, N, F); };
      m.xShmBarrier = [](sqlite3_file* H) { Real(H)->pMethods->xShmBarrier(Real(H)); };
      m.xShmUnmap = [](sqlite3_file* H, int D) { return Real(H)->pMethods->xShmUnmap(Real(H), D); };
      m.xFetch = [](sqlite3_file* H, sqlite3_int64 O, int A, void** P) {
        return Real(H)->pMethods->xFetch(Real(H), O, A, P);
      };
      m.xUnfetch = [](sqlite3_file* H, sqlite3_int64 O, void* P) { return Real(H)->pMethods->xUnfetch(Real(H), O, P); };
      return m;
    }();
    return methods;
  }
};

} // namespace qvtest
