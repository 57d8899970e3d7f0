/*
 * Keeps small files and folders accessible to their owner alone. A write goes to a randomly named
 * temporary file that is flushed and then renamed over the target, so a reader finds either the
 * old or the new content. Reads and tree walks look at an entry first, open it without following
 * links and compare device and inode before relying on it. TightenTree builds on CreateDirectories
 * and EnsureDirectory and then descends through open descriptors; problems below its top folder
 * are collected, while other failures throw.
 */
#include "shell/private_file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"

namespace brennvale::PrivateFileStore {
namespace {

// Turns 16 random bytes into 32 hex digits, high half first: 0x3f becomes "3f". Throws when the
// generator fails, so no predictable name is ever used.
std::string RandomHex16() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("Secure random source unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// write may take fewer bytes than offered, so the loop goes on from what is done. An interrupted
// call is repeated; a result of zero counts as failure, which keeps the loop from spinning. An
// empty span succeeds without a call.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Folders deeper than this are left as they are: the program makes none.
constexpr int kMaxTreeDepth = 16;

// Works relative to the open descriptor; path serves only to name entries in failed. One entry
// that fails is recorded and the walk goes on with the next.
void TightenEntries(int directory, const std::filesystem::path& path, int depth,
                    std::vector<std::filesystem::path>& failed) {
  // fdopendir owns the descriptor it is given.
  const int copy = ::dup(directory);
  // Reading through a duplicate leaves the caller's descriptor open for the fstatat and openat
  // calls below, and closedir closes only the copy.
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    failed.push_back(path);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::getuid()) continue;
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) continue;
    if (folder && depth >= kMaxTreeDepth) continue;
    // A file keeps its own owner bits and loses the rest: 0755 becomes 0700 and 0444 becomes 0400.
    const mode_t wanted = folder ? 0700 : (st.st_mode & 0700);
    // Opened without following links and checked again, so a swap after
    // the look above cannot redirect the change.
    UniqueFd fd(::openat(directory, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    // The comparison covers all of 07777, so set-id and sticky bits are cleared as well. A mode
    // that is already right is not set again.
    struct stat opened {};
    if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
        ((opened.st_mode & 07777) != wanted && ::fchmod(fd.Get(), wanted) != 0)) {
      failed.push_back(path / name);
      continue;
    }
    // The descriptor stays open during the descent, so every level holds some; the depth limit
    // also bounds their number.
    if (folder) TightenEntries(fd.Get(), path / name, depth + 1, failed);
  }
  ::closedir(listing);
}

}  // namespace

void Write(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file must be in the target's folder, because a rename is atomic only within one
  // file system.
  const std::filesystem::path temp = parent / (".write-" + RandomHex16());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) throw std::runtime_error("Cannot create private file");
  // The data is flushed before the rename, so after a crash the new name cannot point at content
  // that never reached the disk.
  bool ok = WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
  // A failed close can also mean lost data.
  ok = (::close(fd.Release()) == 0) && ok;
  // A rename replaces a symbolic link itself and leaves the file it points to alone.
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    throw std::runtime_error("Cannot persist private file");
  }
  // The rename is lasting only once the folder is flushed too. When this step throws, the new
  // content is already in place under its name.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid() || ::fsync(dir.Get()) != 0) throw std::runtime_error("Cannot persist private directory entry");
}

std::vector<uint8_t> Read(const std::filesystem::path& path) {
  struct stat st {};
  // Any group or other bit is refused, while the owner's bits are free, so 0400 passes. A missing
  // file gets the same message.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error("private file must be owned by this user with mode 0600");
  if (st.st_size > static_cast<off_t>(kMaxPrivateFileBytes)) throw std::runtime_error("private file too large");
  // Open without following links and make sure it is still the file checked
  // above, so a swap between check and open cannot redirect the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    throw std::runtime_error("Cannot read private file");
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read private file");
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
    // The file may have grown after the size check.
    if (out.size() > kMaxPrivateFileBytes) throw std::runtime_error("private file too large");
  }
  return out;
}

void EnsureDirectory(const std::filesystem::path& path) {
  // Parents made here get the default mode under the umask; only the last folder is tightened.
  // Callers that want private parents run CreateDirectories first, as TightenTree does.
  if (path.has_parent_path() && !path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_directory(path);
  struct stat st {};
  // A sticky folder is a shared one (/tmp): tightening it would lock every
  // other user out, so it is never taken for a private folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & S_ISVTX) != 0)
    throw std::runtime_error("Invalid private directory owner or type");
  if (::chmod(path.c_str(), 0700) != 0) throw std::runtime_error("Cannot protect private directory");
}

void CreateDirectories(const std::filesystem::path& path) {
  std::filesystem::path built;
  // Builds the path up piece by piece: "a/b" makes "a", then "a/b". A trailing slash yields an
  // empty last part, which is skipped.
  for (const std::filesystem::path& part : path.lexically_normal()) {
    if (part.empty()) continue;
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("Cannot create private directory");
  }
  // An existing plain file also gives EEXIST above, so only this check tells it from a folder.
  if (!std::filesystem::is_directory(path)) throw std::runtime_error("Cannot create private directory");
}

std::vector<std::filesystem::path> TightenTree(const std::filesystem::path& path) {
  // This has to come first: EnsureDirectory would create missing parents with wider modes.
  CreateDirectories(path);
  EnsureDirectory(path);
  std::vector<std::filesystem::path> failed;
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return {path};
  TightenEntries(root.Get(), path, 0, failed);
  return failed;
}

}  // namespace brennvale::PrivateFileStore
