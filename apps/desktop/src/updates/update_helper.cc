/*
 * Prepares and starts the update helper as a detached process. An installation counts as supported
 * only at one given path with the helper beside it, and CopyHelper can place a copy of that helper
 * in a private work directory. LaunchHelper forks twice and learns through a close-on-exec pipe
 * whether the program really started, throwing if it did not.
 */
#include "updates/update_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/unique_fd.h"

#ifndef BV_SUPPORTED_INSTALLATION
#define BV_SUPPORTED_INSTALLATION "/usr/bin/brennvale"
#endif

namespace brennvale::updater {

namespace fs = std::filesystem;

fs::path SupportedInstallationPath() { return BV_SUPPORTED_INSTALLATION; }

fs::path HelperPath(const fs::path& executable) { return executable.parent_path() / kHelperName; }

// Paths are compared as written, without resolving symlinks, and a file system error counts as
// unsupported instead of throwing.
bool IsSupportedInstallation(const fs::path& executable, const fs::path& supported) {
  if (supported.empty() || executable != supported) return false;
  std::error_code ec;
  return fs::is_regular_file(HelperPath(executable), ec);
}

fs::path CreatePrivateWorkDirectory(const fs::path& parent) {
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable string; the directory it creates
  // has mode 0700.
  std::string path = (parent / "brennvale-update-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("Cannot create private update directory");
  return path;
}

fs::path CopyHelper(const fs::path& helper, const fs::path& work) {
  const fs::path copy = work / helper.filename();
  // Without an overwrite option, an existing target makes this throw.
  fs::copy_file(helper, copy, fs::copy_options::none);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::replace);
  return copy;
}

std::vector<std::string> RestartArguments() { return {}; }

void LaunchHelper(const fs::path& program, const std::vector<std::string>& arguments) {
  // Everything the children need is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const std::string path = program.string();
  std::vector<std::string> strings;
  strings.push_back(path);
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once strings is complete, since growing it later could leave them
  // dangling.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create launch pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setsid() < 0) ::_exit(127);
    // The second fork lets the parent reap the first child at once while the helper runs on in the
    // new session.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(127);
    if (grandchild > 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // If open returned 0, 1 or 2, closing it would undo a standard stream.
      if (null > 2) ::close(null);
    }
    ::execv(path.c_str(), argv.data());
    const int error = errno;
    const char* bytes = reinterpret_cast<const char*>(&error);
    size_t written = 0;
    while (written < sizeof(error)) {
      const ssize_t n = ::write(fds[1], bytes + written, sizeof(error) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(127);
  }
  // The read below sees end of file only when every write end is closed, so the parent must drop
  // its own first.
  write_end.Reset();
  if (child < 0) throw std::runtime_error("Cannot launch update helper");

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(read_end.Get(), &error, sizeof(error));
  } while (n < 0 && errno == EINTR);
  read_end.Reset();
  // End of file without bytes: the exec closed the grandchild's end.
  if (n != 0 || waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("Cannot execute update helper");
}

}  // namespace brennvale::updater
