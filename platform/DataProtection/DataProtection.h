#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Protection of the secrets a program keeps because it must send them again (the
// console's passwords of its services): authenticated encryption, AES-256-GCM, under a
// key of the user's own that lies in a file only that user may read. The key file is
// made once, when the first value is protected, and never replaced. A key file of another
// user is refused; one that others may read or write is made the user's alone first.
//
// A protected value is the form byte, a fresh 12-byte nonce, the ciphertext and the
// 16-byte tag; the form byte is also the authenticated additional data. The form byte
// is one that never starts UTF-8 text, so a value stored in the older form (a
// password's UTF-8 bytes) is never taken for a protected one.

inline constexpr uint8_t ProtectedFormVersion = 0xF5;
inline constexpr std::size_t ProtectionKeySize = 32;
inline constexpr std::size_t ProtectionNonceSize = 12;
inline constexpr std::size_t ProtectionTagSize = 16;
inline constexpr std::size_t ProtectionOverhead = 1 + ProtectionNonceSize + ProtectionTagSize;
// The largest value protected or unprotected (secrets are small).
inline constexpr std::size_t MaxProtectedDataSize = 64 * 1024;

// The bytes protected under the key in KeyFile, which is created (mode 0600, in a folder
// that must exist) when missing. Raises std::system_error when the key file can neither
// be read nor created, std::runtime_error when it is not a key (wrong size, not a regular
// file), when Data is larger than MaxProtectedDataSize, or when the cipher fails.
std::vector<uint8_t> ProtectData(std::span<const uint8_t> Data, const std::filesystem::path& KeyFile);

enum class TUnprotectStatus {
  NotProtected, // the bytes are not in the protected form: the caller's older form
  Authentic,    // decrypted and authenticated
  Failed,       // in the protected form, but not authentic under the key (or no key)
};

struct TUnprotectedData {
  TUnprotectStatus Status = TUnprotectStatus::NotProtected;
  std::string Data; // the plain bytes when Authentic, else empty
};

// The plain bytes of a protected value. Never creates the key file; a missing or
// unreadable key fails the value as a forged one would. Never raises for any Bytes.
TUnprotectedData UnprotectData(std::span<const uint8_t> Bytes, const std::filesystem::path& KeyFile);

// Why the key in KeyFile cannot be used ("... does not exist", "... holds no key", "...
// belongs to another user", a system error); empty when it can. Never creates the file.
std::string KeyFileProblem(const std::filesystem::path& KeyFile);

// Whether Bytes has the protected form (form byte and length), authentic or not.
bool IsProtectedForm(std::span<const uint8_t> Bytes);
