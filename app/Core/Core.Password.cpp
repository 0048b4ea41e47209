/*
 * Stores passwords as one prefixed text holding the PBKDF2-HMAC-SHA-256 iteration count, hex salt
 * and hex key, and checks a password against that form, a plain-text value or an empty one. Every
 * field is checked before any derivation runs, so a damaged form accepts nothing. TSecretTag keys
 * an HMAC with random bytes drawn when it is built. TPasswordVerifier keeps only the tag of the
 * last accepted stored-form and password pair, guarded by a mutex. CheckAtOnce uses that tag to
 * answer a repeat without deriving; Check derives and then records the tag.
 */
#include "Core.Password.h"

#include <charconv>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "Common.Exceptions.h"

namespace {

constexpr std::string_view HashPrefix = "pbkdf2-sha256$";
constexpr char FieldSeparator = '$';
constexpr size_t SaltSize = 16;
constexpr size_t KeySize = 32;
// A stored count above this is refused rather than run: a damaged or tampered value must
// not turn every login into minutes of work.
constexpr uint32_t MaxIterations = 10000000;

using TSalt = std::array<uint8_t, SaltSize>;
using TKey = std::array<uint8_t, KeySize>;

// All fields stay zero until ParseHashedForm has checked and filled each of them.
struct THashedForm {
  uint32_t Iterations = 0;
  TSalt Salt{};
  TKey Key{};
};

void FillRandom(uint8_t* Buffer, size_t Size) {
  // A failed draw throws instead of leaving a zero-filled salt or key in use.
  if (RAND_bytes(Buffer, static_cast<int>(Size)) != 1) throw Exception("The system's random source failed");
}

TKey Derive(std::string_view Password, const TSalt& Salt, uint32_t Iterations) {
  TKey key{};
  // The int casts hold because the count is at most MaxIterations, both when hashing and when
  // parsing.
  if (PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()), Salt.data(), static_cast<int>(Salt.size()),
                        static_cast<int>(Iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw Exception("Password hashing failed");
  return key;
}

std::string ToHex(const uint8_t* Bytes, size_t Size) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(Size * 2);
  for (size_t i = 0; i < Size; ++i) {
    // Example: byte 0xA7 gives 'a' then '7'.
    text += Digits[Bytes[i] >> 4];
    text += Digits[Bytes[i] & 0x0f];
  }
  return text;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  // Only lowercase digits are accepted, as ToHex writes them, so an uppercase stored form counts
  // as damaged.
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

template <size_t Size> bool FromHex(std::string_view Text, std::array<uint8_t, Size>& Bytes) {
  // The salt needs exactly 32 characters and the key 64, so a short or long field fails before any
  // digit is read.
  if (Text.size() != Size * 2) return false;
  for (size_t i = 0; i < Size; ++i) {
    const int high = HexDigit(Text[2 * i]), low = HexDigit(Text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    Bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Splits off the text up to the next separator.
std::string_view NextField(std::string_view& Rest) {
  // Example: from "600000$ab$cd" the field is "600000" and Rest becomes "ab$cd". With no separator
  // left, the whole text is the field and Rest becomes empty.
  const size_t end = Rest.find(FieldSeparator);
  const std::string_view field = Rest.substr(0, end);
  Rest = end == std::string_view::npos ? std::string_view() : Rest.substr(end + 1);
  return field;
}

std::optional<THashedForm> ParseHashedForm(std::string_view StoredForm) {
  if (!IsHashedPassword(StoredForm)) return std::nullopt;
  std::string_view rest = StoredForm.substr(HashPrefix.size());
  // The key takes everything that is left, so an extra '$' stays in it and FromHex rejects it.
  const std::string_view count = NextField(rest), salt = NextField(rest), key = rest;
  THashedForm form;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), form.Iterations);
  // from_chars must use the whole field: "" gives an error, "60x" fails the end check, and too
  // large a number reports out of range.
  if (error != std::errc() || end != count.data() + count.size() || form.Iterations == 0 ||
      form.Iterations > MaxIterations || !FromHex(salt, form.Salt) || !FromHex(key, form.Key))
    return std::nullopt;
  return form;
}

// Plain texts compared without revealing where they differ or how long they are.
bool SameText(std::string_view Left, std::string_view Right) {
  // Digests of equal size let the constant-time compare cover texts of any length.
  std::array<uint8_t, SHA256_DIGEST_LENGTH> left{}, right{};
  SHA256(reinterpret_cast<const uint8_t*>(Left.data()), Left.size(), left.data());
  SHA256(reinterpret_cast<const uint8_t*>(Right.data()), Right.size(), right.data());
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

} // namespace

std::string HashPassword(std::string_view Password, uint32_t Iterations) {
  if (Password.empty()) return {};
  // The same range that parsing accepts, so a freshly made form always parses back.
  Assert(Iterations > 0 && Iterations <= MaxIterations, "Core.Password", __LINE__);
  TSalt salt{};
  FillRandom(salt.data(), salt.size());
  const TKey key = Derive(Password, salt, Iterations);
  // Example: 600000 iterations gives "pbkdf2-sha256$600000$", 32 hex digits, '$', then 64 hex
  // digits.
  return std::string(HashPrefix) + std::to_string(Iterations) + FieldSeparator + ToHex(salt.data(), salt.size()) +
         FieldSeparator + ToHex(key.data(), key.size());
}

bool IsHashedPassword(std::string_view StoredForm) { return StoredForm.starts_with(HashPrefix); }

bool PasswordMatches(std::string_view StoredForm, std::string_view Password) {
  // This is tested before the prefix, so an empty stored form never reaches SameText.
  if (StoredForm.empty()) return Password.empty();
  if (!IsHashedPassword(StoredForm)) return SameText(StoredForm, Password);
  const std::optional<THashedForm> form = ParseHashedForm(StoredForm);
  if (!form) return false;
  const TKey key = Derive(Password, form->Salt, form->Iterations);
  return CRYPTO_memcmp(key.data(), form->Key.data(), key.size()) == 0;
}

// ---------------------------------------------------------------------------
// TSecretTag

TSecretTag::TSecretTag() { FillRandom(FKey.data(), FKey.size()); }

TSecretTag::TDigest TSecretTag::Of(std::string_view First, std::string_view Second) const {
  // The length prefix keeps pairs apart: ("ab","c") gives "2:abc" and ("a","bc") gives "1:abc".
  std::string input = std::to_string(First.size());
  input += ':';
  input += First;
  input += Second;
  TDigest tag{};
  unsigned int size = 0;
  const bool done = HMAC(EVP_sha256(), FKey.data(), static_cast<int>(FKey.size()),
                         reinterpret_cast<const uint8_t*>(input.data()), input.size(), tag.data(), &size) != nullptr;
  // The joined copy holds the password, so it is wiped before the result is checked or thrown.
  OPENSSL_cleanse(input.data(), input.size());
  if (!done || size != tag.size()) throw Exception("Password hashing failed");
  return tag;
}

bool TSecretTag::Same(const TDigest& Left, const TDigest& Right) {
  return CRYPTO_memcmp(Left.data(), Right.data(), Left.size()) == 0;
}

// ---------------------------------------------------------------------------
// TPasswordVerifier

TPasswordVerifier::TPasswordVerifier() = default;

std::optional<bool> TPasswordVerifier::CheckAtOnce(std::string_view StoredForm, std::string_view Password) {
  if (!IsHashedPassword(StoredForm)) return PasswordMatches(StoredForm, Password);
  if (!ParseHashedForm(StoredForm)) return false;
  // The HMAC runs before the lock is taken, so FLock guards only the read of FLastAccepted.
  const TDigest tag = FTags.Of(StoredForm, Password);
  std::lock_guard guard(FLock);
  if (FLastAccepted && TSecretTag::Same(tag, *FLastAccepted)) return true;
  return std::nullopt;
}

bool TPasswordVerifier::Check(std::string_view StoredForm, std::string_view Password) {
  if (const std::optional<bool> known = CheckAtOnce(StoredForm, Password)) return *known;
  // The derivation runs without the lock, so two callers may derive at once; the later one's tag
  // is the one kept.
  if (!PasswordMatches(StoredForm, Password)) return false;
  const TDigest tag = FTags.Of(StoredForm, Password);
  std::lock_guard guard(FLock);
  // Only accepted pairs are stored; a wrong password leaves the earlier tag in place.
  FLastAccepted = tag;
  return true;
}

void TPasswordVerifier::Forget() {
  std::lock_guard guard(FLock);
  FLastAccepted.reset();
}
