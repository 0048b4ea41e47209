/*
 * Tests the functions that seal bytes with a per-user key file. ProtectData makes or reads the key
 * at the given path and returns a value laid out as form byte, nonce, ciphertext and tag.
 * UnprotectData reverses this and reports Authentic, Failed or NotProtected, and KeyFileProblem
 * describes a key file that cannot be used. Each test gets a fresh temporary folder with a key
 * path in it, so no key carries over between tests.
 */
#include "DataProtection.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies the bytes unchanged, so "pässwörd with blanks" becomes its 22 UTF-8 bytes rather than 20
// characters.
std::vector<uint8_t> Bytes(std::string_view Text) { return std::vector<uint8_t>(Text.begin(), Text.end()); }

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
std::vector<uint8_t> FileBytes(const std::filesystem::path& Path) {
  std::ifstream file(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// lstat reports a symbolic link's own mode, not its target's. The mask keeps the permission and
// special bits, so 0100600 becomes 0600.
mode_t FileMode(const std::filesystem::path& Path) {
  struct stat status {};
  EXPECT_EQ(lstat(Path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

class DataProtectionTest : public testing::Test {
protected:
  qvtest::TempFolder Folder;
  // Only a path at first: ProtectData creates the file on first use.
  std::filesystem::path KeyFile = Folder.Path() / "Quorvane.key";
};

TEST_F(DataProtectionTest, ProtectedValueUnprotectsToTheSameBytesAndHasTheStoredForm) {
  for (const std::string_view plain :
       {std::string_view(""), std::string_view("p"), std::string_view("pässwörd with blanks")}) {
    const std::vector<uint8_t> protectedBytes = ProtectData(Bytes(plain), KeyFile);
    // The growth is fixed, so the empty text gives a value of exactly ProtectionOverhead bytes.
    ASSERT_EQ(protectedBytes.size(), ProtectionOverhead + plain.size());
    EXPECT_EQ(protectedBytes.front(), ProtectedFormVersion);
    EXPECT_TRUE(IsProtectedForm(protectedBytes));
    // A text of a byte or two turns up in random bytes by chance (a single byte about one
    // time in ten): only longer texts tell.
    if (plain.size() >= 4) {
      EXPECT_EQ(std::search(protectedBytes.begin(), protectedBytes.end(), plain.begin(), plain.end()),
                protectedBytes.end())
          << "the plain text shows in the protected value";
    }

    const TUnprotectedData result = UnprotectData(protectedBytes, KeyFile);
    EXPECT_EQ(result.Status, TUnprotectStatus::Authentic);
    EXPECT_EQ(result.Data, plain);
  }
}

TEST_F(DataProtectionTest, EveryValueGetsAFreshNonce) {
  const std::vector<uint8_t> first = ProtectData(Bytes("secret"), KeyFile);
  const std::vector<uint8_t> second = ProtectData(Bytes("secret"), KeyFile);
  // The nonce follows the form byte at offset 1. Two seals of the same text must differ there, and
  // so as a whole.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 1, first.begin() + 1 + ProtectionNonceSize),
            std::vector<uint8_t>(second.begin() + 1, second.begin() + 1 + ProtectionNonceSize));
  EXPECT_NE(first, second);
}

TEST_F(DataProtectionTest, KeyFileIsMadeOnceOnlyForTheUserAndNeverReplaced) {
  ProtectData(Bytes("one"), KeyFile);
  ASSERT_TRUE(std::filesystem::is_regular_file(KeyFile));
  EXPECT_EQ(FileMode(KeyFile), 0600u);
  // The key is stored as its raw bytes, so the file's size is the key size.
  const std::vector<uint8_t> key = FileBytes(KeyFile);
  EXPECT_EQ(key.size(), ProtectionKeySize);

  const std::vector<uint8_t> protectedBytes = ProtectData(Bytes("two"), KeyFile);
  EXPECT_EQ(FileBytes(KeyFile), key);
  EXPECT_EQ(UnprotectData(protectedBytes, KeyFile).Data, "two");
  // Nothing but the key is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder.Path()), {}), 1);
}

TEST_F(DataProtectionTest, KeyFileOthersMayReadIsMadeTheUsersAloneAndAnotherUsersIsRefused) {
  const std::vector<uint8_t> protectedBytes = ProtectData(Bytes("secret"), KeyFile);
  // Lets others read the key; unprotecting must still work and narrow the mode back to 0600.
  ASSERT_EQ(chmod(KeyFile.c_str(), 0644), 0);
  EXPECT_EQ(UnprotectData(protectedBytes, KeyFile).Data, "secret");
  EXPECT_EQ(FileMode(KeyFile), 0600u) << "mended before use";
  EXPECT_EQ(KeyFileProblem(KeyFile), "");

  // Giving the file to uid 65534 needs root; otherwise the test ends here as skipped.
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  ASSERT_EQ(chown(KeyFile.c_str(), 65534, 65534), 0);
  // Another user's key is refused both ways: unprotecting fails, and protecting throws.
  EXPECT_EQ(UnprotectData(protectedBytes, KeyFile).Status, TUnprotectStatus::Failed);
  EXPECT_THROW(ProtectData(Bytes("other"), KeyFile), std::runtime_error);
  EXPECT_EQ(KeyFileProblem(KeyFile), "The key file " + KeyFile.string() + " belongs to another user");
}

TEST_F(DataProtectionTest, AlteredValuesAndOtherKeysFailAuthentication) {
  const std::vector<uint8_t> good = ProtectData(Bytes("secret"), KeyFile);
  struct TCase {
    const char* Name;
    std::size_t Offset;
  };
  // One case per part: offset 1 is the first nonce byte, 1 + ProtectionNonceSize is the first
  // ciphertext byte, and the last byte belongs to the tag.
  const TCase cases[] = {
      {"nonce", 1},
      {"ciphertext", 1 + ProtectionNonceSize},
      {"tag", good.size() - 1},
  };
  for (const TCase& item : cases) {
    std::vector<uint8_t> altered = good;
    // XOR with 0x01 flips the lowest bit, so the byte always changes.
    altered[item.Offset] ^= 0x01;
    const TUnprotectedData result = UnprotectData(altered, KeyFile);
    EXPECT_EQ(result.Status, TUnprotectStatus::Failed) << item.Name;
    EXPECT_TRUE(result.Data.empty()) << item.Name;
  }
  // One byte short, the value no longer holds a whole tag.
  std::vector<uint8_t> shortened(good.begin(), good.end() - 1);
  EXPECT_EQ(UnprotectData(shortened, KeyFile).Status, TUnprotectStatus::Failed);

  qvtest::TempFolder other;
  // The second folder gets its own key, generated apart from the first, which must not open the
  // first value.
  ProtectData(Bytes("x"), other.Path() / "Quorvane.key");
  EXPECT_EQ(UnprotectData(good, other.Path() / "Quorvane.key").Status, TUnprotectStatus::Failed);
}

TEST_F(DataProtectionTest, MissingKeyFailsAProtectedValueWithoutMakingAKey) {
  std::vector<uint8_t> value = ProtectData(Bytes("secret"), KeyFile);
  std::filesystem::remove(KeyFile);
  // With the key gone, unprotecting fails and must not create a replacement that could never
  // match.
  EXPECT_EQ(UnprotectData(value, KeyFile).Status, TUnprotectStatus::Failed);
  EXPECT_FALSE(std::filesystem::exists(KeyFile));
}

TEST_F(DataProtectionTest, BytesOfAnyOtherFormAreNotProtected) {
  // Older values are a password's UTF-8 bytes, which never start with the form byte.
  for (const std::string_view text : {std::string_view(""), std::string_view("short"),
                                      std::string_view("a long password of the older form, over thirty bytes")}) {
    // None of these starts with the form byte, so nothing is decrypted and no key is needed.
    const TUnprotectedData result = UnprotectData(Bytes(text), KeyFile);
    EXPECT_EQ(result.Status, TUnprotectStatus::NotProtected) << text;
    EXPECT_TRUE(result.Data.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(KeyFile));
}

TEST_F(DataProtectionTest, KeyFileThatHoldsNoKeyFailsProtectionAndStays) {
  {
    std::ofstream file(KeyFile, std::ios::binary);
    file << "too short";
  }
  // The file holds no valid key; protecting throws and leaves the file's content as it was.
  EXPECT_THROW(ProtectData(Bytes("secret"), KeyFile), std::runtime_error);
  EXPECT_EQ(FileBytes(KeyFile), Bytes("too short"));

  // A symbolic link in the key's place is not followed.
  std::filesystem::remove(KeyFile);
  const std::filesystem::path elsewhere = Folder.Path() / "elsewhere";
  // Makes a real key elsewhere, so the link points to a usable key and the refusal comes from the
  // link itself, as a system_error.
  ProtectData(Bytes("x"), elsewhere);
  std::filesystem::create_symlink(elsewhere, KeyFile);
  EXPECT_THROW(ProtectData(Bytes("secret"), KeyFile), std::system_error);
}

TEST_F(DataProtectionTest, KeyInAMissingFolderFailsProtection) {
  // The parent folder is not created, so opening the key fails with a system_error.
  EXPECT_THROW(ProtectData(Bytes("secret"), Folder.Path() / "missing" / "Quorvane.key"), std::system_error);
}

} // namespace
