/*
 * Keeps device identities, history keys and a staged password change in one enciphered cache file,
 * whose key lives in the credential store. Loading tries the v3 file, then v2, then v1, and makes
 * new history keys if none is found; older forms are rewritten as v3. Saving rebuilds the v2
 * record from the runtime record, embeds it in v3, seals it and replaces the file in one step. A
 * mutex guards the record buffers, and methods ending in "Locked" expect the caller to hold it. If
 * there is no credential store at all, nothing is written and the state lasts for this run.
 */
#include "settings/settings_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/app_logger.h"
#include "shell/private_file_store.h"
#include "trust/credential_store.h"
#include "trust/secret_wipe.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
namespace cs = credential_store;

constexpr char kV3Magic[] = "XBV3";
// The enciphered cache: magic, nonce, the v3 record, tag.
constexpr char kSealedMagic[] = "XBE1";
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// 4 + 12 + 448 + 16 = 480 bytes. The cipher adds no padding, so the enciphered record is as long
// as the clear one.
constexpr size_t kSealedBytes = 4 + kNonceBytes + kV3RecordBytes + kTagBytes;
constexpr size_t kKeyBytes = 32;

// Offsets of the records.
constexpr size_t kIdentity = 0;
// These three offsets are relative to the v2 record: 16 key bytes at 39, 16 IV bytes at 55, then
// the self-hosted identity at 71. Inside v3 they move up by kEmbeddedV2.
constexpr size_t kHistoryKey = 39;
constexpr size_t kHistoryIv = 55;
constexpr size_t kSelfHosted = 71;
constexpr size_t kEmbeddedV2 = 8;
// The staged change fills the space between the embedded v2 record and the checksum: identity 96
// to 112, host 113 to 368, port 372 to 375, flag 376, request id 377 to 440. These positions are
// the file format, so moving one makes existing caches unreadable.
constexpr size_t kPendingIdentity = 96;
constexpr size_t kPendingHost = 113;
constexpr size_t kPendingPort = 372;
constexpr size_t kPendingFlag = 376;
constexpr size_t kPendingRequest = 377;
constexpr size_t kChecksum = 444;

// Zeroes a copy of a record (identities, keys) when its scope ends.
template <size_t N>
struct CleanseOnExit {
  std::array<uint8_t, N>& bytes;
  ~CleanseOnExit() { OPENSSL_cleanse(bytes.data(), N); }
};

// Closes the descriptor on every way out of a scope. Code that closes it by hand must set fd to
// -1, or the same number would be closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to the first zero byte or max bytes, so a field without a terminator can't run into its
// neighbour.
std::string FieldText(const uint8_t* field, size_t max) {
  size_t length = 0;
  while (length < max && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

void PutField(uint8_t* field, size_t width, const std::string& text, size_t max_chars) {
  // Clearing the full width first removes the tail of a longer old value and provides the
  // terminator. With width 17 and max_chars 16, a text of 20 characters keeps 16 and byte 16 stays
  // zero.
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), max_chars));
}

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The caller must supply a whole record of 448 bytes. The checksum covers the 444 bytes before it
// and finds damage, while protection against changes comes from the sealing tag.
bool ValidV3(const uint8_t* record) {
  return std::memcmp(record, kV3Magic, 4) == 0 && ReadLe32(record + 4) == 3 &&
         ReadLe32(record + kChecksum) == Fnv1a(std::span(record, kChecksum));
}

enum class KeyResult { kOk, kAbsent, kUnavailable };

// Keeps "there is no key" apart from "the store can't answer". Only the first lets a save create a
// new key; doing so in the second case would replace a key that the existing file still needs.
KeyResult ReadCacheKey(std::vector<uint8_t>& key) {
  bool not_found = false;
  if (!cs::Read(cs::SecretKind::kConnection, kCacheKeyAccount, key, &not_found))
    return not_found ? KeyResult::kAbsent : KeyResult::kUnavailable;
  // A key of the wrong length can't open anything, so it counts as absent and the next save
  // replaces it.
  return key.size() == kKeyBytes ? KeyResult::kOk : KeyResult::kAbsent;
}

// Seals or opens exactly one v3 record with AES-256-GCM. The tag is an output when sealing and an
// input when opening. When opening fails, out may already hold deciphered bytes that were never
// verified, so the caller must wipe them.
bool Crypt(bool seal, const std::vector<uint8_t>& key, const uint8_t* nonce, const uint8_t* in, uint8_t* out,
           uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int length = 0;
  // The first four file bytes go in as additional data: they stay readable but are covered by the
  // tag. The nonce length is set before the key and nonce are loaded.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(kSealedMagic), 4) == 1 &&
            EVP_CipherUpdate(ctx, out, &length, in, kV3RecordBytes) == 1;
  // When opening, the expected tag must be set before the final call, which does the comparison.
  // When sealing, the tag exists only after that call.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + length, &length) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Overwrites a clear legacy file before removing it.
void EraseFile(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!error) {
    // A symbolic link is not followed, so its target isn't overwritten; the remove below then
    // deletes just the link.
    FdCloser fd{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd >= 0) {
      // At most 1 MiB of zeros is written, whatever size the file reports. The file is removed
      // even if the overwrite fails.
      const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uintmax_t>(size, 1 << 20)), 0);
      if (::write(fd.fd, zeros.data(), zeros.size()) >= 0) ::fsync(fd.fd);
    }
  }
  fs::remove(path, error);
}

}  // namespace

uint32_t Fnv1a(std::span<const uint8_t> bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) {
    hash ^= b;
    // Unsigned multiplication wraps at 32 bits, which the hash relies on. Empty input returns the
    // start value.
    hash *= 16777619u;
  }
  return hash;
}

// Readers see either the old content or the whole new one: the bytes go to a temporary file, are
// flushed, and are then renamed over the target. False means that the target was not replaced.
bool WriteFileDurably(const fs::path& path, const uint8_t* bytes, size_t length) {
  std::error_code error;
  if (path.has_parent_path()) {
    try {
      PrivateFileStore::CreateDirectories(path.parent_path());
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. Time and thread make the name distinct, and O_EXCL refuses a name that is already
  // taken.
  const fs::path temporary = path.string() + ".tmp-" + std::to_string(ticks) + "-" +
                             std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    FdCloser fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
      const ssize_t n = ::write(fd.fd, bytes + done, length - done);
      // An interrupted write is simply tried again. A result of 0 counts as failure, since
      // otherwise the loop might never end.
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd.fd) == 0;
    // Closed by hand because a close can report a late write error, which the destructor would
    // drop.
    const int closed = ::close(fd.fd);
    fd.fd = -1;
    if (!ok || closed != 0) {
      fs::remove(temporary, error);
      return false;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    fs::remove(temporary, error);
    return false;
  }
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  FdCloser dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) {
    // The new content is in place; only its directory entry may not have
    // reached the disk yet. Reporting failure now would make callers undo
    // state that the file already holds.
    BV_LOG_WARN("Could not flush the directory of {}", path.filename().string());
  }
  return true;
}

SettingsManager::SettingsManager(SettingsRecord& runtime, const SettingsConfig& config,
                                 RecentConnectionStoreFactory& stores)
    : runtime_(runtime), config_(config), stores_(stores) {}

SettingsManager::~SettingsManager() {
  std::lock_guard lock(mutex_);
  // OPENSSL_cleanse is used because a plain fill just before the memory goes away may be optimised
  // out.
  OPENSSL_cleanse(v1_.data(), v1_.size());
  OPENSSL_cleanse(v2_.data(), v2_.size());
  OPENSSL_cleanse(v3_.data(), v3_.size());
}

// The first identity byte is enough to tell, because staging refuses an empty identity and
// clearing zeroes the whole field.
bool SettingsManager::PendingLocked() const { return v3_[kPendingIdentity] != 0; }

// Splits "id@password": "123456789@abc123" gives the id "123456789" and the password "abc123", 9 +
// 1 + 6 = 16 characters in all. Longer parts are cut, and without an "@" the password is cleared
// so that an old one can't stay with a new id.
void SettingsManager::ApplyIdentitySplit(const std::string& identity) {
  const size_t at = identity.find('@');
  if (at == std::string::npos) {
    runtime_.device_id = identity.substr(0, 9);
    runtime_.device_password.clear();
  } else {
    runtime_.device_id = identity.substr(0, std::min<size_t>(at, 9));
    runtime_.device_password = identity.substr(at + 1, 6);
  }
}

int SettingsManager::SaveLocked() {
  // Set by Load when the existing file couldn't be read. Writing now would replace identities and
  // a staged change that may become readable later.
  if (blocked_) {
    BV_LOG_WARN("Credential cache not written: the existing cache could not be read yet");
    return -1;
  }
  PutField(v2_.data() + kIdentity, 17, runtime_.active_identity, 16);
  std::copy(runtime_.history_key.begin(), runtime_.history_key.end(), v2_.begin() + kHistoryKey);
  std::copy(runtime_.history_iv.begin(), runtime_.history_iv.end(), v2_.begin() + kHistoryIv);
  PutField(v2_.data() + kSelfHosted, 17, runtime_.self_hosted_identity, 16);
  std::memcpy(v3_.data(), kV3Magic, 4);
  WriteLe32(v3_.data() + 4, 3);
  // Only the embedded part is replaced. The staged change already in v3_ is carried along by every
  // save.
  std::copy(v2_.begin(), v2_.end(), v3_.begin() + kEmbeddedV2);
  // The last bytes of the staged identity, host and request id, kept zero as terminators.
  v3_[112] = v3_[368] = v3_[440] = 0;
  // Must come after all other changes to the record, since it covers every byte before it.
  WriteLe32(v3_.data() + kChecksum, Fnv1a(std::span(v3_.data(), kChecksum)));

  std::vector<uint8_t> key;
  trust::WipeOnExit wipe(key);
  const KeyResult have = ReadCacheKey(key);
  // No Secret Service at all is kept apart from one that refused (locked).
  const auto unavailable = [] {
    if (!cs::Available()) return kNoCredentialStore;
    BV_LOG_WARN("Credential cache not written: the credential store is unavailable");
    return -1;
  };
  if (have == KeyResult::kUnavailable) return unavailable();
  if (have == KeyResult::kAbsent) {
    key.assign(kKeyBytes, 0);
    if (RAND_bytes(key.data(), kKeyBytes) != 1) return -1;
    // The new key is stored before the file is written. In the other order, a failure here would
    // leave a file that nothing can open.
    if (!cs::Write(cs::SecretKind::kConnection, kCacheKeyAccount, key)) return unavailable();
  }
  std::array<uint8_t, kSealedBytes> sealed{};
  std::memcpy(sealed.data(), kSealedMagic, 4);
  // Each save draws a new nonce, because GCM loses its protection when a nonce repeats under one
  // key. In the file the nonce starts at 4, the record at 16 and the tag at 464.
  if (RAND_bytes(sealed.data() + 4, kNonceBytes) != 1 ||
      !Crypt(true, key, sealed.data() + 4, v3_.data(), sealed.data() + 4 + kNonceBytes,
             sealed.data() + 4 + kNonceBytes + kV3RecordBytes))
    return -1;
  if (!WriteFileDurably(CachePath(kCacheV3File), sealed.data(), sealed.size())) return -1;
  // Reached only once the sealed file is in place, so a failed save leaves the older caches to
  // load from.
  EraseLegacyFilesLocked();
  return 0;
}

// Decides whether a save result lets the caller go on. Having no credential store counts as kept,
// in memory; any other failure returns false, and callers with a staged change then roll back.
bool SettingsManager::KeptLocked(int saved) {
  if (saved == 0) return true;
  if (saved != kNoCredentialStore) return false;
  // No file fallback: the identity would lie on disk unprotected.
  if (!memory_only_) BV_LOG_WARN("No credential store (Secret Service): the device identity is kept for this run only");
  memory_only_ = true;
  return true;
}

// Returns true once, on the first call after the memory-only state began, so the user is told a
// single time.
bool SettingsManager::TakeKeptForThisRunNotice() {
  std::lock_guard lock(mutex_);
  if (!memory_only_ || memory_only_noticed_) return false;
  memory_only_noticed_ = true;
  return true;
}

bool SettingsManager::KeptForThisRunOnly() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return memory_only_;
}

void SettingsManager::EraseLegacyFilesLocked() {
  for (const char* name : {kCacheV2File, kCacheV1File}) {
    std::error_code error;
    if (fs::exists(CachePath(name), error)) {
      EraseFile(CachePath(name));
      BV_LOG_INFO("Erased legacy credential cache {}", name);
    }
  }
}

SettingsManager::ReadResult SettingsManager::ReadV3Locked() {
  std::ifstream in(CachePath(kCacheV3File), std::ios::binary);
  if (!in) {
    std::error_code error;
    // A file that exists but won't open, or whose existence can't be determined, is unavailable
    // rather than missing. Load would otherwise go on to an older file.
    return fs::exists(CachePath(kCacheV3File), error) || error ? ReadResult::kUnavailable : ReadResult::kMissing;
  }
  std::vector<uint8_t> bytes(kSealedBytes);
  trust::WipeOnExit wipe_bytes(bytes);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return ReadResult::kUnavailable;
  // A short file leaves fewer bytes than asked for, and the size checks below depend on the true
  // count.
  bytes.resize(static_cast<size_t>(in.gcount()));
  V3 record{};
  ReadResult result;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), kSealedMagic, 4) == 0) {
    if (bytes.size() != kSealedBytes) {
      BV_LOG_WARN("Ignore invalid v3 credential cache");
      return ReadResult::kInvalid;
    }
    std::vector<uint8_t> key;
    trust::WipeOnExit wipe_key(key);
    const KeyResult have = ReadCacheKey(key);
    if (have == KeyResult::kUnavailable) return ReadResult::kUnavailable;
    if (have == KeyResult::kAbsent ||
        !Crypt(false, key, bytes.data() + 4, bytes.data() + 4 + kNonceBytes, record.data(),
               bytes.data() + 4 + kNonceBytes + kV3RecordBytes) ||
        !ValidV3(record.data())) {
      // The record may hold deciphered bytes even though the tag or checksum was wrong.
      OPENSSL_cleanse(record.data(), record.size());
      BV_LOG_WARN("Ignore invalid v3 credential cache");
      return ReadResult::kInvalid;
    }
    result = ReadResult::kValid;
  } else {
    // A clear record of an older release; bytes after the first 448 are ignored.
    if (bytes.size() < kV3RecordBytes || !ValidV3(bytes.data())) {
      BV_LOG_WARN("Ignore invalid v3 credential cache");
      return ReadResult::kInvalid;
    }
    std::copy(bytes.begin(), bytes.begin() + kV3RecordBytes, record.begin());
    result = ReadResult::kValidClear;
  }
  // Forces terminators at the ends of both identities, 8 + 16 = 24 and 8 + 87 = 95. This comes
  // after the checksum test because it may change bytes which that covers; the next save computes
  // it anew.
  record[kEmbeddedV2 + 16] = record[kEmbeddedV2 + 87] = 0;
  record[112] = record[368] = record[440] = 0;
  // The members change only after every check has passed, so a bad file leaves them as they were.
  v3_ = record;
  std::copy(record.begin() + kEmbeddedV2, record.begin() + kEmbeddedV2 + kV2RecordBytes, v2_.begin());
  OPENSSL_cleanse(record.data(), record.size());
  return result;
}

bool SettingsManager::ReadV2Locked() {
  std::ifstream in(CachePath(kCacheV2File), std::ios::binary);
  if (!in) return false;
  V2 record{};
  in.read(reinterpret_cast<char*>(record.data()), kV2RecordBytes);
  // This format has no magic or checksum, so a full-length read is the only test.
  if (static_cast<size_t>(in.gcount()) != kV2RecordBytes) return false;
  record[16] = record[87] = 0;
  v2_ = record;
  OPENSSL_cleanse(record.data(), record.size());
  return true;
}

// Returns 0 when a cache was loaded. It returns -1 both when the cache must stay untouched and on
// a first start, where new keys and a legacy store are ready for use.
int SettingsManager::Load() {
  std::unique_lock lock(mutex_);
  blocked_ = false;
  bool loaded = false;
  const ReadResult v3 = ReadV3Locked();
  if (v3 == ReadResult::kUnavailable) {
    // Keep the file (and a password change staged in it) until it can be
    // read; an older file must not take its place.
    blocked_ = true;
    BV_LOG_ERROR("Credential cache kept unread: the credential store or the file is unavailable");
    return -1;
  }
  if (v3 == ReadResult::kInvalid) {
    std::error_code error;
    // Moved rather than deleted, since the save that may follow would otherwise overwrite it. The
    // search then continues with v2 and v1.
    fs::rename(CachePath(kCacheV3File), CachePath(kCacheV3File).string() + ".invalid", error);
    BV_LOG_WARN("Invalid v3 credential cache moved aside; a password change staged in it is lost");
  }
  const auto copy_v2 = [&] {
    runtime_.active_identity = FieldText(v2_.data() + kIdentity, 16);
    runtime_.self_hosted_identity = FieldText(v2_.data() + kSelfHosted, 16);
    std::copy(v2_.begin() + kHistoryKey, v2_.begin() + kHistoryKey + 16, runtime_.history_key.begin());
    std::copy(v2_.begin() + kHistoryIv, v2_.begin() + kHistoryIv + 16, runtime_.history_iv.begin());
  };
  if (v3 == ReadResult::kValid || v3 == ReadResult::kValidClear) {
    copy_v2();
    if (v3 == ReadResult::kValidClear) {
      // A failed rewrite doesn't fail the load: the values are already in memory and the old file
      // is still there for the next start.
      if (SaveLocked() == 0) BV_LOG_INFO("Migrated settings from clear v3 to the enciphered v3 cache file");
    } else {
      BV_LOG_INFO("Load settings from v3 cache file");
    }
    loaded = true;
  } else if (ReadV2Locked()) {
    copy_v2();
    // The older formats have no staged change, so its fields must start empty.
    v3_.fill(0);
    if (SaveLocked() == 0) BV_LOG_INFO("Migrated settings from v2 to v3 cache file");
    loaded = true;
  } else if (std::ifstream in{CachePath(kCacheV1File), std::ios::binary}) {
    v1_.fill(0);
    in.read(reinterpret_cast<char*>(v1_.data()), kV1RecordBytes);
    v2_.fill(0);
    // The first 71 bytes, up to the end of the history IV, are laid out alike in v1 and v2. The
    // self-hosted identity after them stays empty.
    std::copy(v1_.begin(), v1_.begin() + kSelfHosted, v2_.begin());
    v2_[16] = 0;
    runtime_.active_identity = FieldText(v2_.data() + kIdentity, 16);
    std::copy(v2_.begin() + kHistoryKey, v2_.begin() + kHistoryKey + 16, runtime_.history_key.begin());
    std::copy(v2_.begin() + kHistoryIv, v2_.begin() + kHistoryIv + 16, runtime_.history_iv.begin());
    runtime_.self_hosted_identity.clear();
    v3_.fill(0);
    if (SaveLocked() == 0) BV_LOG_INFO("Migrated settings from v1 to v3 cache file");
    loaded = true;
  }
  if (!loaded) {
    // The mutex is released before the calls into the store factory and taken again just for the
    // save.
    lock.unlock();
    runtime_.device_password.clear();
    runtime_.self_hosted_identity.clear();
    HistoryBytes key{};
    HistoryBytes iv{};
    if (RAND_bytes(key.data(), 16) != 1 || RAND_bytes(iv.data(), 16) != 1) return -1;
    runtime_.history_key = key;
    runtime_.history_iv = iv;
    legacy_history_ = stores_.Create(runtime_.cache_directory / "thumbnails", key, iv);
    lock.lock();
    KeptLocked(SaveLocked());
    return -1;
  }
  lock.unlock();
  SelectActiveIdentity();
  legacy_history_ = stores_.Create(runtime_.cache_directory / "thumbnails", runtime_.history_key,
                                   runtime_.history_iv);
  runtime_.language = config_.Language();
  runtime_.codec = config_.Codec();
  runtime_.self_hosted = config_.EnableSelfHosted();
  runtime_.autostart = config_.EnableAutostart();
  runtime_.daemon = config_.EnableDaemon();
  runtime_.file_transfer_save_path = config_.FileTransferSavePath();
  runtime_.file_transfer_save_path_field = runtime_.file_transfer_save_path.substr(0, 511);
  runtime_.applied_language = runtime_.language;
  runtime_.applied_self_hosted = runtime_.self_hosted;
  runtime_.applied_autostart = runtime_.autostart;
  BV_LOG_INFO("Load settings from cache file");
  return 0;
}

// Every failure becomes -1 for the caller, including a missing credential store, but that case
// still switches to memory-only.
int SettingsManager::Save() {
  std::lock_guard lock(mutex_);
  const int saved = SaveLocked();
  KeptLocked(saved);
  return saved == 0 ? 0 : -1;
}

// Returns false when no id results, as with an empty identity or one that starts with "@".
bool SettingsManager::SelectActiveIdentity() {
  ApplyIdentitySplit(runtime_.active_identity);
  return !runtime_.device_id.empty();
}

bool SettingsManager::SelectSelfHostedIdentity() {
  std::lock_guard lock(mutex_);
  const ReadResult v3 = ReadV3Locked();
  // The v2 file is read only if v3 gave nothing valid. A successful read also replaces the
  // buffers, including any staged change, with what is on disk.
  const bool read = v3 == ReadResult::kValid || v3 == ReadResult::kValidClear || ReadV2Locked();
  std::string identity = read ? FieldText(v2_.data() + kSelfHosted, 16) : std::string();
  // Without a credential store the identity of this run lives in memory only.
  if (identity.empty() && memory_only_) identity = runtime_.self_hosted_identity;
  if (!identity.empty()) {
    runtime_.self_hosted_identity = identity;
    ApplyIdentitySplit(identity);
    return true;
  }
  // Id and password are cleared too, so that the identity used before isn't presented to the
  // self-hosted server.
  runtime_.self_hosted_identity.clear();
  runtime_.device_id.clear();
  runtime_.device_password.clear();
  return false;
}

void SettingsManager::PersistSelfHostedIdentity(const char* identity) {
  if (!identity) return;
  std::lock_guard lock(mutex_);
  runtime_.self_hosted_identity = std::string(identity).substr(0, 16);
  if (!KeptLocked(SaveLocked())) BV_LOG_ERROR("Failed to persist self-hosted identity atomically");
}

// Records a new identity on disk before it takes effect, so that it survives a crash. The size
// limits leave room for each terminator: 16 of 17, 255 of 256 and 63 of 64.
bool SettingsManager::StagePendingPasswordChange(const std::string& identity, bool self_hosted,
                                                 const std::string& host, int32_t port,
                                                 const std::string& request_id) {
  if (identity.empty() || identity.size() > 16 || host.empty() || host.size() >= 256 || port <= 0 ||
      request_id.empty() || request_id.size() >= 64)
    return false;
  std::lock_guard lock(mutex_);
  if (PendingLocked()) {
    // The same request may be staged again, even with another identity. A change for another
    // server or request is refused until the first is committed or cleared.
    const bool same = (v3_[kPendingFlag] != 0) == self_hosted &&
                      static_cast<int32_t>(ReadLe32(v3_.data() + kPendingPort)) == port &&
                      FieldText(v3_.data() + kPendingHost, 255) == host &&
                      FieldText(v3_.data() + kPendingRequest, 63) == request_id;
    if (!same) {
      BV_LOG_WARN("Refuse to overwrite an unresolved password change");
      return false;
    }
  }
  // SaveLocked writes from v3_ itself, so the new values must go in before the outcome is known.
  // This copy undoes them if the save fails.
  V3 saved = v3_;
  CleanseOnExit<kV3RecordBytes> wipe_saved{saved};
  PutField(v3_.data() + kPendingIdentity, 17, identity, 16);
  PutField(v3_.data() + kPendingHost, 256, host, 255);
  WriteLe32(v3_.data() + kPendingPort, static_cast<uint32_t>(port));
  v3_[kPendingFlag] = self_hosted ? 1 : 0;
  PutField(v3_.data() + kPendingRequest, 64, request_id, 63);
  if (!KeptLocked(SaveLocked())) {
    v3_ = saved;
    return false;
  }
  return true;
}

std::string SettingsManager::PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port,
                                                   std::string* request_id) {
  std::lock_guard lock(mutex_);
  // Cleared first, so the caller doesn't mistake an old id for a match when the server differs.
  if (request_id) request_id->clear();
  if (!PendingLocked() || (v3_[kPendingFlag] != 0) != self_hosted ||
      static_cast<int32_t>(ReadLe32(v3_.data() + kPendingPort)) != port ||
      FieldText(v3_.data() + kPendingHost, 255) != host)
    return {};
  if (request_id) *request_id = FieldText(v3_.data() + kPendingRequest, 63);
  return FieldText(v3_.data() + kPendingIdentity, 16);
}

bool SettingsManager::CommitPendingPasswordChange() {
  std::lock_guard lock(mutex_);
  // Nothing staged counts as success, so the call can be repeated.
  if (!PendingLocked()) return true;
  V3 saved = v3_;
  CleanseOnExit<kV3RecordBytes> wipe_saved{saved};
  const std::string identity = FieldText(v3_.data() + kPendingIdentity, 16);
  if (v3_[kPendingFlag] != 0) {
    runtime_.self_hosted_identity = identity;
  } else {
    runtime_.active_identity = identity;
  }
  ApplyIdentitySplit(identity);
  // Clears 96 to 443 and stops at the checksum, which SaveLocked writes. One file replacement thus
  // installs the new identity and drops the staged copy together.
  std::fill(v3_.begin() + kPendingIdentity, v3_.begin() + kChecksum, 0);
  if (!KeptLocked(SaveLocked())) {
    // Putting the record back keeps the change staged, so the commit can be tried again.
    v3_ = saved;
    return false;
  }
  return true;
}

bool SettingsManager::ClearPendingPasswordChange() {
  std::lock_guard lock(mutex_);
  if (!PendingLocked()) return true;
  V3 saved = v3_;
  CleanseOnExit<kV3RecordBytes> wipe_saved{saved};
  // Drops the staged change and leaves the identities in use alone, unlike a commit.
  std::fill(v3_.begin() + kPendingIdentity, v3_.begin() + kChecksum, 0);
  if (!KeptLocked(SaveLocked())) {
    v3_ = saved;
    return false;
  }
  return true;
}

}  // namespace brennvale
