#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The stored form of the service password: PBKDF2 with HMAC-SHA-256 over the password's
// UTF-8 bytes with a fresh 16-byte salt, kept as one text
//   "pbkdf2-sha256$<iterations>$<salt, hex>$<derived key, hex>"
// whose prefix tells it from a password an older version stored as it was typed, and
// keeps the value a text in a column of numeric affinity.

// The iteration count of new stored forms (the current recommendation for this hash).
inline constexpr uint32_t PasswordHashIterations = 600000;

// The stored form of Password with a fresh salt; the empty password stays empty.
std::string HashPassword(std::string_view Password, uint32_t Iterations = PasswordHashIterations);

// Whether StoredForm carries the hashed form's prefix. Anything else that is not empty is a
// password stored in plain text by an older version.
bool IsHashedPassword(std::string_view StoredForm);

// Whether Password is accepted by StoredForm: empty accepts only the empty password; the
// hashed form is recomputed with its own salt and count and compared in constant time; a
// plain-text value accepts exactly itself. A damaged hashed form accepts nothing.
bool PasswordMatches(std::string_view StoredForm, std::string_view Password);

// A keyed hash of secrets under a key drawn for this object (one service run): what is
// kept to recognise a secret seen before, never the secret itself.
class TSecretTag {
public:
  using TDigest = std::array<uint8_t, 32>;

  TSecretTag();
  TSecretTag(const TSecretTag&) = delete;
  TSecretTag& operator=(const TSecretTag&) = delete;

  // The tag of the pair; the first text's length goes in too, so that no two pairs share
  // one input.
  TDigest Of(std::string_view First, std::string_view Second) const;
  // Compared in constant time.
  static bool Same(const TDigest& Left, const TDigest& Right);

private:
  TDigest FKey{};
};

// Checks passwords against a stored form and remembers the last pair it accepted, so that
// a console that logs in with every request costs one key derivation, not one a request.
// What it remembers is a keyed hash under a key drawn for this object (one service run),
// never the password, and only in memory. The check is in two steps, so that a caller
// serving requests never runs or waits for a derivation: CheckAtOnce answers whatever
// needs none, and Check, which may derive, runs where waiting costs no one.
class TPasswordVerifier {
public:
  TPasswordVerifier();
  TPasswordVerifier(const TPasswordVerifier&) = delete;
  TPasswordVerifier& operator=(const TPasswordVerifier&) = delete;

  // Whether Password is accepted, when no key derivation is needed to tell: the stored
  // form is empty, plain text or damaged, or the pair is the one last accepted (compared
  // in constant time). Nothing when only a derivation can tell.
  std::optional<bool> CheckAtOnce(std::string_view StoredForm, std::string_view Password);
  // Whether Password is accepted, deriving its key when needed; remembers the pair it
  // accepts.
  bool Check(std::string_view StoredForm, std::string_view Password);
  // Forgets the remembered pair (the password changed).
  void Forget();

private:
  using TDigest = TSecretTag::TDigest;

  TSecretTag FTags;
  std::mutex FLock;
  std::optional<TDigest> FLastAccepted;
};
