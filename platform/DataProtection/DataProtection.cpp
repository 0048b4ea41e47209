/*
 * Protects byte values with AES-256-GCM under a per-user key kept in a file, and reverses that.
 * ProtectData loads the key or makes one; CreateKey publishes a new key file through a temporary
 * file and link. It then writes the version byte, a random nonce, the cipher text and the tag,
 * also feeding the version byte in as authenticated data. UnprotectData only reads an existing key
 * and reports key and cipher failures as Failed rather than raising. TProtectionKey wipes key
 * bytes when it goes, and descriptors and cipher contexts are released by RAII owners.
 */
#include "DataProtection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void RaiseSystemError(int Error, const std::string& What) {
  throw std::system_error(Error, std::generic_category(), What);
}

// A descriptor closed when it goes.
class TFileDescriptor {
public:
  explicit TFileDescriptor(int Descriptor) : FDescriptor(Descriptor) {}
  // A negative descriptor, such as one from a failed open, is not closed.
  ~TFileDescriptor() {
    if (FDescriptor >= 0) close(FDescriptor);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return FDescriptor; }
  bool IsOpen() const { return FDescriptor >= 0; }
  // Closes now, reporting the error close gives (a write it could not complete).
  int Close() {
    const int result = close(FDescriptor);
    // Setting -1 stops the destructor from closing the number again, after which it could belong
    // to another file.
    FDescriptor = -1;
    return result;
  }

private:
  int FDescriptor;
};

// The key's bytes, wiped when they go.
class TProtectionKey {
public:
  TProtectionKey() = default;
  // OPENSSL_cleanse is used because a plain memset of an object about to end could be optimised
  // away.
  ~TProtectionKey() { OPENSSL_cleanse(FBytes.data(), FBytes.size()); }
  TProtectionKey(const TProtectionKey&) = delete;
  TProtectionKey& operator=(const TProtectionKey&) = delete;

  uint8_t* Data() { return FBytes.data(); }
  const uint8_t* Data() const { return FBytes.data(); }

private:
  std::array<uint8_t, ProtectionKeySize> FBytes{};
};

struct TCipherContextFree {
  void operator()(EVP_CIPHER_CTX* Context) const { EVP_CIPHER_CTX_free(Context); }
};
using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, TCipherContextFree>;

TCipherContext NewCipherContext() {
  TCipherContext context(EVP_CIPHER_CTX_new());
  // EVP_CIPHER_CTX_new returns null when it cannot allocate.
  if (!context) throw std::runtime_error("Cannot create a cipher context");
  return context;
}

bool ReadAll(int Descriptor, uint8_t* Data, std::size_t Size) {
  while (Size > 0) {
    const ssize_t done = read(Descriptor, Data, Size);
    // Interrupted calls are retried. A 0 from read before Size bytes arrive means the file was
    // shorter, and it returns false like an error.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    Data += done;
    Size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool WriteAll(int Descriptor, const uint8_t* Data, std::size_t Size) {
  while (Size > 0) {
    const ssize_t done = write(Descriptor, Data, Size);
    if (done < 0 && errno == EINTR) continue;
    // A write returning 0 would make no progress, so it counts as failure.
    if (done <= 0) return false;
    Data += done;
    Size -= static_cast<std::size_t>(done);
  }
  return true;
}

// Reads the key; false when the file does not exist. Raises when it exists but cannot
// be read or holds no key (a symbolic link is not followed).
bool ReadKey(const std::filesystem::path& KeyFile, TProtectionKey& Key) {
  // O_NOFOLLOW makes open fail on a symbolic link instead of reading its target.
  TFileDescriptor file(open(KeyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.IsOpen()) {
    // Only a missing file lets the caller create a key; every other open error raises.
    if (errno == ENOENT) return false;
    RaiseSystemError(errno, "Cannot open the key file " + KeyFile.string());
  }
  struct stat status {};
  if (fstat(file.Get(), &status) != 0) RaiseSystemError(errno, "Cannot read the key file " + KeyFile.string());
  // Only a regular file of exactly ProtectionKeySize bytes is accepted.
  if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(ProtectionKeySize))
    throw std::runtime_error("The key file " + KeyFile.string() + " holds no key");
  // Another user's key could have been put there to read what is protected with it.
  if (status.st_uid != geteuid())
    throw std::runtime_error("The key file " + KeyFile.string() + " belongs to another user");
  // Group and other permissions are removed through the open descriptor, so it is the file just
  // checked that gets changed.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(file.Get(), S_IRUSR | S_IWUSR) != 0)
    RaiseSystemError(errno, "Cannot make the key file " + KeyFile.string() + " the user's alone");
  if (!ReadAll(file.Get(), Key.Data(), ProtectionKeySize))
    RaiseSystemError(errno == 0 ? EIO : errno, "Cannot read the key file " + KeyFile.string());
  return true;
}

void SyncFolder(const std::filesystem::path& Folder) {
  TFileDescriptor folder(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This is best effort: a folder that cannot be opened or synced is ignored.
  if (folder.IsOpen()) fsync(folder.Get());
}

// Makes a new key file: a complete, synced temporary file (0600, O_EXCL) that is then
// linked to the key's name, which fails rather than replace a key file that another
// program made meanwhile. So the key file is never seen half-written and never replaced.
void CreateKey(const std::filesystem::path& KeyFile) {
  TProtectionKey key;
  if (RAND_bytes(key.Data(), static_cast<int>(ProtectionKeySize)) != 1)
    throw std::runtime_error("Cannot make a new protection key");
  // mkostemp replaces the six X characters in place, so the name must live in a writable buffer.
  // It creates the file with O_EXCL and mode 0600.
  std::string temporary = KeyFile.string() + ".XXXXXX";
  TFileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.IsOpen()) RaiseSystemError(errno, "Cannot create the key file " + KeyFile.string());
  const auto removeTemporary = [&] { unlink(temporary.c_str()); };
  // fsync runs before the name appears, so a linked key is complete on disk. Close is checked
  // because a write error can surface only then.
  if (!WriteAll(file.Get(), key.Data(), ProtectionKeySize) || fsync(file.Get()) != 0 || file.Close() != 0) {
    // errno is saved before unlink can change it.
    const int error = errno == 0 ? EIO : errno;
    removeTemporary();
    RaiseSystemError(error, "Cannot write the key file " + KeyFile.string());
  }
  // link never replaces an existing name. EEXIST means another program's key got there first, and
  // LoadOrCreateKey then reads that one.
  const int linked = link(temporary.c_str(), KeyFile.c_str());
  const int error = errno;
  // The temporary name goes either way; after a successful link the key stays under KeyFile.
  removeTemporary();
  if (linked != 0 && error != EEXIST) RaiseSystemError(error, "Cannot create the key file " + KeyFile.string());
  // Syncing the folder makes the new directory entry durable as well.
  SyncFolder(KeyFile.parent_path());
}

void LoadOrCreateKey(const std::filesystem::path& KeyFile, TProtectionKey& Key) {
  if (ReadKey(KeyFile, Key)) return;
  CreateKey(KeyFile);
  // This second read gets whichever key won the race, whether ours or another program's.
  if (!ReadKey(KeyFile, Key)) RaiseSystemError(ENOENT, "Cannot read the key file " + KeyFile.string());
}

void CheckCipher(int Result) {
  if (Result != 1) throw std::runtime_error("The cipher failed");
}

// The version byte serves as one byte of additional authenticated data, so a changed version byte
// fails the tag check.
const uint8_t FormByte[1] = {ProtectedFormVersion};

} // namespace

std::string KeyFileProblem(const std::filesystem::path& KeyFile) {
  TProtectionKey key;
  try {
    // An empty result means the key file exists and passes every check of ReadKey; the key read
    // for that is wiped on return.
    if (!ReadKey(KeyFile, key)) return "The key file " + KeyFile.string() + " does not exist";
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return {};
}

bool IsProtectedForm(std::span<const uint8_t> Bytes) {
  // Even an empty value carries the version byte, nonce and tag, so anything shorter than
  // ProtectionOverhead cannot be protected data.
  return Bytes.size() >= ProtectionOverhead && Bytes.front() == ProtectedFormVersion;
}

std::vector<uint8_t> ProtectData(std::span<const uint8_t> Data, const std::filesystem::path& KeyFile) {
  // The size is checked before the key is loaded, so an oversized value never creates a key file.
  if (Data.size() > MaxProtectedDataSize) throw std::runtime_error("The value is too large to protect");
  TProtectionKey key;
  LoadOrCreateKey(KeyFile, key);

  // The layout is the version byte, then the nonce, then cipher text as long as Data, then the
  // tag.
  std::vector<uint8_t> result(ProtectionOverhead + Data.size());
  result[0] = ProtectedFormVersion;
  uint8_t* nonce = result.data() + 1;
  uint8_t* cipherText = nonce + ProtectionNonceSize;
  uint8_t* tag = cipherText + Data.size();
  // A fresh random nonce is drawn for every call, under the same key.
  if (RAND_bytes(nonce, static_cast<int>(ProtectionNonceSize)) != 1) throw std::runtime_error("Cannot make a nonce");

  TCipherContext context = NewCipherContext();
  int length = 0;
  CheckCipher(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  CheckCipher(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, ProtectionNonceSize, nullptr));
  // The key and nonce come in a second init call, after the nonce length is set on the chosen
  // cipher.
  CheckCipher(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.Data(), nonce));
  // A null output makes this update additional authenticated data rather than encrypted text.
  CheckCipher(EVP_EncryptUpdate(context.get(), nullptr, &length, FormByte, sizeof FormByte));
  // An empty Data skips the update; the tag then covers only the version byte.
  if (!Data.empty())
    CheckCipher(EVP_EncryptUpdate(context.get(), cipherText, &length, Data.data(), static_cast<int>(Data.size())));
  // GCM writes no bytes at Final; the pointer only has to be valid.
  CheckCipher(EVP_EncryptFinal_ex(context.get(), cipherText + Data.size(), &length));
  // The tag can only be read after Final.
  CheckCipher(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, ProtectionTagSize, tag));
  return result;
}

TUnprotectedData UnprotectData(std::span<const uint8_t> Bytes, const std::filesystem::path& KeyFile) {
  // Values not in the protected form come back as NotProtected, so callers can tell plain values
  // from ones that failed.
  if (!IsProtectedForm(Bytes)) return {TUnprotectStatus::NotProtected, {}};
  const TUnprotectedData failed{TUnprotectStatus::Failed, {}};
  const std::size_t size = Bytes.size() - ProtectionOverhead;
  // This is the same limit as in ProtectData, which can have made no larger value.
  if (size > MaxProtectedDataSize) return failed;
  TProtectionKey key;
  try {
    // The key is never created here: a new key could not decrypt anything protected before.
    if (!ReadKey(KeyFile, key)) return failed;
  } catch (const std::exception&) {
    return failed;
  }

  const uint8_t* nonce = Bytes.data() + 1;
  const uint8_t* cipherText = nonce + ProtectionNonceSize;
  // The tag is handed over as a writable buffer.
  std::array<uint8_t, ProtectionTagSize> tag{};
  std::copy_n(cipherText + size, ProtectionTagSize, tag.begin());
  std::string plain(size, '\0');
  auto* plainBytes = reinterpret_cast<uint8_t*>(plain.data());

  // A null context is folded into the check below instead of raising.
  TCipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // These steps mirror ProtectData. The expected tag is set before Final, which fails when any
  // byte of the version, nonce, cipher text or tag was changed.
  const bool authentic =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, ProtectionNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.Data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, FormByte, sizeof FormByte) == 1 &&
      (size == 0 || EVP_DecryptUpdate(context.get(), plainBytes, &length, cipherText, static_cast<int>(size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, ProtectionTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plainBytes + size, &length) == 1;
  if (!authentic) {
    // Decrypted bytes of a value that failed authentication are wiped before the string is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return failed;
  }
  return {TUnprotectStatus::Authentic, std::move(plain)};
}
