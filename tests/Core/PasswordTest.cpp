/*
 * Tests the stored password form and its check: HashPassword writes "pbkdf2-sha256$count$"
 * followed by two fields, and PasswordMatches accepts a presented password only if it matches that
 * form, an empty stored value, or a plain stored text. TPasswordVerifier wraps the check,
 * remembering the last accepted password for its stored form. CheckAtOnce answers without a key
 * derivation when it can and returns nullopt when one is needed.
 */
#include "Core.Password.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Few iterations keep these tests fast; the count is recorded in the value, so checks
// follow it. One test below runs the real count.
constexpr uint32_t FastIterations = 1000;

} // namespace

// Two hashes of the same password differ, which shows a new salt per call.
TEST(Password, StoredFormHoldsNoPlainTextAndUsesAFreshSaltEachTime) {
  const std::string first = HashPassword("s3cret!", FastIterations);
  const std::string second = HashPassword("s3cret!", FastIterations);
  EXPECT_TRUE(IsHashedPassword(first));
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("pbkdf2-sha256$1000$")) << first;
  // After the prefix come a 32-character field, one separator and a 64-character field.
  EXPECT_EQ(first.size(), std::string("pbkdf2-sha256$1000$").size() + 32 + 1 + 64) << first;
  for (const auto& stored : {first, second}) {
    EXPECT_TRUE(PasswordMatches(stored, "s3cret!"));
    EXPECT_FALSE(PasswordMatches(stored, "s3cret"));
    EXPECT_FALSE(PasswordMatches(stored, ""));
  }
}

// Without a count, HashPassword uses 600000 iterations, and non-ASCII text must round-trip.
TEST(Password, NewStoredFormsUseTheRecommendedIterationCount) {
  const std::string stored = HashPassword("pässwörd");
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$600000$")) << stored;
  EXPECT_TRUE(PasswordMatches(stored, "pässwörd"));
  EXPECT_FALSE(PasswordMatches(stored, "passwort"));
}

TEST(Password, StoredCountAboveTheCapIsRefusedWithoutRunningIt) {
  // The service writes 600000; a larger count than 10000000 can only be damage or
  // tampering, and would make every wrong login from the network cost that much work.
  const std::string hashed = HashPassword("pw", FastIterations);
  // The prefix "pbkdf2-sha256$" has 14 characters, so the search from index 14 skips its separator
  // and, for "...$1000$...", finds the one after the count at index 18; rest is then "$salt$key".
  const std::string rest = hashed.substr(hashed.find('$', 14));
  EXPECT_TRUE(PasswordMatches("pbkdf2-sha256$" + std::to_string(FastIterations) + rest, "pw"));
  const auto started = std::chrono::steady_clock::now();
  // Both counts exceed the cap, and 4294967295 is the largest 32-bit unsigned value. Finishing
  // within a second shows neither derivation ran.
  EXPECT_FALSE(PasswordMatches("pbkdf2-sha256$10000001" + rest, "pw"));
  EXPECT_FALSE(PasswordMatches("pbkdf2-sha256$4294967295" + rest, "pw"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(Password, EmptyAndPlainStoredValuesFollowTheirOwnRules) {
  const std::string hashed = HashPassword("pw", FastIterations);
  // An empty stored value accepts only an empty password, and plain text is compared exactly, case
  // and spaces included. Hashed forms with a short key, non-hex key, zero count or oversized count
  // are refused, and hashing an empty password gives an empty stored value.
  const struct {
    std::string Stored;
    std::string Presented;
    bool Accepted;
  } cases[] = {
      {"", "", true},
      {"", "anything", false},
      {"Secret", "Secret", true}, // an older version's plain text
      {"Secret", "secret", false},
      {"Secret", "Secret ", false},
      {"Secret", "", false},
      {hashed, "pw", true},
      {hashed.substr(0, hashed.size() - 1), "pw", false},                          // key cut short
      {hashed.substr(0, hashed.size() - 1) + "g", "pw", false},                    // not hex
      {"pbkdf2-sha256$0$" + hashed.substr(hashed.find('$', 14) + 1), "pw", false}, // no iterations
      {"pbkdf2-sha256$99999999999$00$00", "pw", false},
      {"pbkdf2-sha256$", "", false},
      {"pbkdf2-sha256$", "pbkdf2-sha256$", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PasswordMatches(c.Stored, c.Presented), c.Accepted) << c.Stored << " / " << c.Presented;
  EXPECT_EQ(HashPassword(""), "");
  EXPECT_FALSE(IsHashedPassword("Secret"));
  EXPECT_FALSE(IsHashedPassword(""));
}

TEST(PasswordVerifier, AcceptsRepeatedChecksAndFollowsAChangedStoredForm) {
  TPasswordVerifier verifier;
  const std::string stored = HashPassword("first", FastIterations);
  EXPECT_TRUE(verifier.Check(stored, "first"));
  // The second check is answered from the remembered acceptance, and a wrong password in between
  // does not clear it.
  EXPECT_TRUE(verifier.Check(stored, "first")); // from the remembered check
  EXPECT_FALSE(verifier.Check(stored, "First"));
  EXPECT_TRUE(verifier.Check(stored, "first"));

  const std::string changed = HashPassword("second", FastIterations);
  // A changed stored form is checked afresh, so the old password fails.
  EXPECT_FALSE(verifier.Check(changed, "first"));
  EXPECT_TRUE(verifier.Check(changed, "second"));
  EXPECT_FALSE(verifier.Check("", "second"));
  EXPECT_TRUE(verifier.Check("", ""));
}

// Empty, plain and malformed stored values get a yes or no at once. A well-formed hash gets
// nullopt until Check has accepted that password for that exact stored form.
TEST(PasswordVerifier, AnswersAtOnceOnlyWhatNeedsNoDerivationAndForgetsOnAChange) {
  TPasswordVerifier verifier;
  const std::string stored = HashPassword("right", FastIterations);
  const std::string damaged = stored.substr(0, stored.size() - 2);
  const struct {
    std::string Stored;
    std::string Presented;
    std::optional<bool> AtOnce;
  } cases[] = {
      {"", "", true},
      {"", "x", false},
      {"plain", "plain", true},
      {"plain", "Plain", false},
      {damaged, "right", false},
      {stored, "right", std::nullopt}, // not yet accepted
      {stored, "wrong", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifier.CheckAtOnce(c.Stored, c.Presented), c.AtOnce) << c.Stored << " / " << c.Presented;

  ASSERT_TRUE(verifier.Check(stored, "right"));
  EXPECT_EQ(verifier.CheckAtOnce(stored, "right"), true) << "the remembered password";
  EXPECT_EQ(verifier.CheckAtOnce(stored, "wrong"), std::nullopt);
  // A new hash of the same password has another salt, so the remembered acceptance does not apply.
  EXPECT_EQ(verifier.CheckAtOnce(HashPassword("right", FastIterations), "right"), std::nullopt)
      << "remembered with its stored form only";
  // After Forget, the same password and form need a derivation again.
  verifier.Forget();
  EXPECT_EQ(verifier.CheckAtOnce(stored, "right"), std::nullopt);
}
