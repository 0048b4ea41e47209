#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TrafficProbe.h"

namespace qvtest {

// A small tmpfs mounted on Folder for the object's lifetime.
class TSmallDisk {
public:
  TSmallDisk(const std::filesystem::path& Folder, const char* Options) : FFolder(Folder) {
    std::filesystem::create_directories(Folder);
    if (mount("tmpfs", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Options) != 0)
      throw std::runtime_error("cannot mount a tmpfs: " + std::string(std::strerror(errno)));
  }
  ~TSmallDisk() { umount2(FFolder.c_str(), MNT_DETACH); }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  // Fills what is left of the disk into File; returns the bytes written.
  size_t Fill(const std::filesystem::path& File) const {
    TSocket output(open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::vector<char> chunk(4096, 'f');
    size_t written = 0;
    for (ssize_t n; (n = write(output.Get(), chunk.data(), chunk.size())) > 0;)
      written += static_cast<size_t>(n);
    return written;
  }

private:
  std::filesystem::path FFolder;
};

} // namespace qvtest
