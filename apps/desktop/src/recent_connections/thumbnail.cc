// The store object: its folder, generation counters, listing and atomic
// JSON write, and the remembered passwords in the credential store.

#include "recent_connections/thumbnail.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "lan/endpoints.h"
#include "lan/password.h"
#include "logging/app_logger.h"
#include "trust/credential_store.h"

namespace brennvale {
namespace fs = std::filesystem;
namespace cs = credential_store;

namespace {

// Creates the folder and its missing parents, each owner-only.
void CreateOwnerOnly(const fs::path& directory) {
  std::vector<fs::path> missing;
  for (fs::path p = directory.lexically_normal(); !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(directory);
  for (const fs::path& p : missing) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file-clock time of a Unix time; nothing when it does not fit.
std::optional<fs::file_time_type> FileTimeOf(int64_t seconds) {
  using std::chrono::nanoseconds;
  const auto offset = fs::file_time_type::clock::now().time_since_epoch() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(
                          std::chrono::system_clock::now().time_since_epoch());
  const int64_t offset_s = std::chrono::round<std::chrono::seconds>(offset).count();
  __int128 total = static_cast<__int128>(seconds) + offset_s;
  total *= 1000000000;
  const __int128 limit = std::chrono::duration_cast<nanoseconds>(fs::file_time_type::duration::max()).count();
  if (total > limit || total < -limit) return std::nullopt;
  return fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
      nanoseconds(static_cast<int64_t>(total))));
}

bool IsHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Thumbnail::Thumbnail(const std::string& directory) {
  if (RAND_bytes(legacy_key.data(), 16) != 1 || RAND_bytes(legacy_iv.data(), 16) != 1) {
    throw std::runtime_error("Cannot draw recent-connection legacy values");
  }
  if (!directory.empty()) directory_ = directory;
  CreateOwnerOnly(directory_);
}

Thumbnail::Thumbnail(const std::string& directory, std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv) {
  std::copy(key.begin(), key.end(), legacy_key.begin());
  std::copy(iv.begin(), iv.end(), legacy_iv.begin());
  if (!directory.empty()) directory_ = directory;
  CreateOwnerOnly(directory_);
}

Thumbnail::~Thumbnail() {
  OPENSSL_cleanse(legacy_key.data(), legacy_key.size());
  OPENSSL_cleanse(legacy_iv.data(), legacy_iv.size());
}

fs::path Thumbnail::PathOf(const std::string& file_name) const { return fs::path(directory_) / file_name; }

int64_t Thumbnail::RecordGeneration(const std::string& key) {
  std::lock_guard lock(generation_lock);
  return record_generations[key];
}

int64_t Thumbnail::NextRecordGeneration(const std::string& key) {
  std::lock_guard lock(generation_lock);
  return ++record_generations[key];
}

int64_t Thumbnail::ClaimRecordGeneration(const std::string& key, int64_t seen) {
  std::lock_guard lock(generation_lock);
  int64_t& generation = record_generations[key];
  if (generation != seen) return seen;
  return ++generation;
}

int64_t Thumbnail::CredentialGeneration(const std::string& key) {
  std::lock_guard lock(record_lock);
  return credential_generations[key];
}

std::vector<fs::path> Thumbnail::FindThumbnailPath(const fs::path& directory) {
  if (!fs::is_directory(directory)) {
    BV_LOG_ERROR("Thumbnail directory does not exist");
    return {};
  }
  // Times are read once before sorting: a file changed during the sort must
  // not make the comparison inconsistent. A file gone meanwhile is skipped.
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    std::error_code error;
    if (!fs::is_regular_file(entry.path(), error)) continue;
    const fs::file_time_type time = fs::last_write_time(entry.path(), error);
    if (error) {
      if (!fs::exists(fs::symlink_status(entry.path()))) continue;
      throw fs::filesystem_error("Cannot read modification time", entry.path(), error);
    }
    found.emplace_back(time, entry.path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> paths;
  paths.reserve(found.size());
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}

bool Thumbnail::WriteJsonAtomically(const fs::path& path, const nlohmann::json& value,
                                    std::optional<fs::file_time_type> file_time, int64_t seconds) {
  fs::path temporary = path;
  temporary += ".tmp";
  // Invalid UTF-8 from a peer's host name is replaced rather than thrown.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Flushed before the rename so that a crash cannot leave an empty record.
  bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  written = (::close(fd) == 0) && written;
  std::error_code error;
  if (!written) {
    fs::remove(temporary, error);
    return false;
  }
  if (file_time) fs::last_write_time(temporary, *file_time, error);
  if (!error && seconds != 0) {
    if (std::optional<fs::file_time_type> time = FileTimeOf(seconds)) {
      fs::last_write_time(temporary, *time, error);
    } else {
      error = std::make_error_code(std::errc::value_too_large);
    }
  }
  if (!error) fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

std::string Thumbnail::ConnectionAccount(const std::string& key) const {
  fs::path normal = fs::path(directory_).lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  const std::string scope = normal.parent_path().filename().string();
  std::string material(reinterpret_cast<const char*>(legacy_iv.data()), legacy_iv.size());
  material += scope + "/" + key;
  std::string account = "Brennvale/Connection/" + HashHistoryKey(material);
  OPENSSL_cleanse(material.data(), material.size());
  return account;
}

std::string Thumbnail::UnlockHistoryAccount(const std::string& key) const {
  return "Brennvale/WindowsUnlock/history/" + HashHistoryKey(ConnectionAccount(key));
}

std::string Thumbnail::CredentialBinding(const ConnectionRecord& record) {
  if (record.address.empty()) return {};
  std::string binding = LanEndpointKey(record.address, record.port) + "/";
  if (lan::IsValidHostName(record.address)) binding += record.spki_sha256;
  binding += "\n";
  return binding;
}

bool Thumbnail::HasValidPassword(const ConnectionRecord& record) {
  if (!record.address.empty()) return IsValidAccessPassword(record.password);
  return !record.password.empty() && record.password.size() <= 6 &&
         record.password.find('\0') == std::string::npos;
}

bool Thumbnail::LoadPassword(const std::string& account, ConnectionRecord& record) const {
  if (!record.address.empty() && lan::IsValidHostName(record.address) && !IsHex64(record.spki_sha256)) return false;
  std::vector<uint8_t> secret;
  if (!cs::Read(cs::SecretKind::kConnection, account, secret)) {
    cs::SecureErase(secret);
    return false;
  }
  const std::string binding = CredentialBinding(record);
  const bool bound = secret.size() >= binding.size() && std::equal(binding.begin(), binding.end(), secret.begin());
  if (bound) {
    cs::SecureErase(record.password);
    record.password.assign(secret.begin() + static_cast<std::ptrdiff_t>(binding.size()), secret.end());
  }
  cs::SecureErase(secret);
  if (!bound) return false;
  if (!HasValidPassword(record)) {
    cs::SecureErase(record.password);
    record.password.clear();
    return false;
  }
  return true;
}

bool Thumbnail::StorePassword(const std::string& account, const ConnectionRecord& record) const {
  if (!HasValidPassword(record)) return false;
  const std::string binding = CredentialBinding(record);
  std::vector<uint8_t> secret(binding.begin(), binding.end());
  secret.insert(secret.end(), record.password.begin(), record.password.end());
  const bool stored = cs::Write(cs::SecretKind::kConnection, account, secret);
  cs::SecureErase(secret);
  return stored;
}

std::string Thumbnail::DecryptLegacyPassword(std::string_view text) const {
  if (text.size() == 33 && text[32] == '\0') text.remove_suffix(1);
  if (text.size() != 32) return {};
  uint8_t block[16];
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    block[i] = static_cast<uint8_t>(high << 4 | low);
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  uint8_t plain[32];
  int length = 0;
  int final_length = 0;
  std::string out;
  if (ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, legacy_key.data(), legacy_iv.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain, &length, block, sizeof block) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &final_length) == 1) {
    out.assign(reinterpret_cast<const char*>(plain), static_cast<size_t>(length + final_length));
  }
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

bool Thumbnail::MigrateCredentialAccess(const fs::path& marker_directory, const std::vector<std::string>& keys) {
  std::vector<std::string> accounts;
  accounts.reserve(keys.size());
  for (const std::string& key : keys) accounts.push_back(ConnectionAccount(key));
  return cs::MigrateAccess(marker_directory, accounts);
}

}  // namespace brennvale
