#pragma once

// Helpers of the country database reader's tests: the fixture folder, the reference
// reader mmdblookup, and a small encoder for hand-made databases that the fixture
// writer cannot produce (malformed ones, boundary sizes).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mmdbtest {

inline std::filesystem::path Fixture(std::string_view Name) { return std::filesystem::path(QV_MMDB_FIXTURES) / Name; }

inline bool HaveMMDBLookup() { return access(QV_MMDBLOOKUP, X_OK) == 0; }

struct TLookupResult {
  int ExitCode = -1;
  std::string Output; // stdout and stderr together
};

// Runs the reference reader on one address.
inline TLookupResult RunMMDBLookup(const std::filesystem::path& File, const std::string& Address) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  std::string program = QV_MMDBLOOKUP, fileOption = "--file", ipOption = "--ip", file = File.string(),
              address = Address;
  char* arguments[] = {program.data(), fileOption.data(), file.data(), ipOption.data(), address.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  TLookupResult result;
  char buffer[65536];
  for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    result.Output.append(buffer, count);
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

inline std::string ReadFile(const std::filesystem::path& File) {
  std::ifstream stream(File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

inline void WriteFile(const std::filesystem::path& File, const std::string& Bytes) {
  std::ofstream(File, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// ---------------------------------------------------------------------------------------
// Encoding, as the format describes it.

inline std::string BigEndian(uint64_t Value, size_t Count) {
  std::string bytes(Count, '\0');
  for (size_t i = Count; i-- > 0; Value >>= 8)
    bytes[i] = static_cast<char>(Value & 0xFF);
  return bytes;
}

// A control byte (and extended type byte) with the size in its shortest form.
inline std::string Control(uint32_t Type, uint32_t Size) {
  std::string bytes;
  const uint8_t typeBits = static_cast<uint8_t>((Type <= 7 ? Type : 0) << 5);
  std::string sizeBytes;
  uint8_t sizeBits = 0;
  if (Size < 29)
    sizeBits = static_cast<uint8_t>(Size);
  else if (Size < 285)
    sizeBits = 29, sizeBytes = BigEndian(Size - 29, 1);
  else if (Size < 65821)
    sizeBits = 30, sizeBytes = BigEndian(Size - 285, 2);
  else
    sizeBits = 31, sizeBytes = BigEndian(Size - 65821, 3);
  bytes += static_cast<char>(typeBits | sizeBits);
  if (Type > 7) bytes += static_cast<char>(Type - 7);
  return bytes + sizeBytes;
}

inline std::string Text(std::string_view Value) {
  return Control(2, static_cast<uint32_t>(Value.size())) + std::string(Value);
}
inline std::string UInt(uint32_t Type, uint64_t Value, size_t Bytes) {
  return Control(Type, static_cast<uint32_t>(Bytes)) + BigEndian(Value, Bytes);
}
inline std::string UInt16(uint64_t Value) { return UInt(5, Value, 2); }
inline std::string UInt32(uint64_t Value) { return UInt(6, Value, 4); }
inline std::string MapOf(uint32_t Count) { return Control(7, Count); }
inline std::string ArrayOf(uint32_t Count) { return Control(11, Count); }

// A pointer of the given byte count (1 to 4) to an offset in the data section.
inline std::string Pointer(uint64_t Offset, size_t Bytes) {
  static constexpr uint64_t kBias[] = {0, 2048, 526336, 0};
  const uint64_t value = Offset - kBias[Bytes - 1];
  const uint8_t high = Bytes == 4 ? 0 : static_cast<uint8_t>((value >> (8 * Bytes)) & 7);
  // Appended rather than joined with operator+, which trips g++ 12's -Wrestrict.
  std::string pointer(1, static_cast<char>(0x20 | ((Bytes - 1) << 3) | high));
  pointer += BigEndian(value, Bytes);
  return pointer;
}

// A pointer in its shortest form.
inline std::string Pointer(uint64_t Offset) {
  return Pointer(Offset, Offset < 2048 ? 1 : Offset < 526336 ? 2 : Offset < 134744064 ? 3 : 4);
}

constexpr std::string_view kMarker = "\xAB\xCD\xEFMaxMind.com";

// A metadata map of the given (key, encoded value) pairs.
inline std::string MetaData(const std::vector<std::pair<std::string, std::string>>& Pairs) {
  std::string bytes = MapOf(static_cast<uint32_t>(Pairs.size()));
  for (const auto& [key, value] : Pairs)
    bytes += Text(key) + value;
  return bytes;
}

inline std::vector<std::pair<std::string, std::string>> SoundMetaData(uint32_t IPVersion = 4, uint32_t NodeCount = 1) {
  return {{"binary_format_major_version", UInt16(2)},
          {"binary_format_minor_version", UInt16(0)},
          {"node_count", UInt32(NodeCount)},
          {"record_size", UInt16(24)},
          {"ip_version", UInt16(IPVersion)},
          {"database_type", Text("Hand-Made")},
          {"build_epoch", UInt(9, 1797259347, 4)},
          {"languages", ArrayOf(1) + Text("en")},
          {"description", MapOf(1) + Text("en") + Text("Hand-made test database")}};
}

// A database of one 24-bit node: addresses whose first bit is 0 (or, in an IPv6
// database, every IPv4 address) lead to the data section's first byte; the rest to
// nothing.
inline std::string OneNodeDatabase(const std::string& Data, uint32_t IPVersion = 4, uint32_t LeftRecord = 1 + 16) {
  return BigEndian(LeftRecord, 3) + BigEndian(1, 3) + std::string(16, '\0') + Data + std::string(kMarker) +
         MetaData(SoundMetaData(IPVersion));
}

} // namespace mmdbtest
