// The Debian packages' life cycle on a copy of this machine: the host's root
// under an overlay whose upper layer is a tmpfs, in a mount and network
// namespace of the test's own, and apt run in a chroot of it, so the
// machine's dpkg database and /usr stay as they are and nothing is fetched
// (the namespace has loopback only: every dependency must already be here).
// Its steps run in order, one test each: apt install of both packages of
// this tree under an earlier version number, the administrator's configuration
// and the running server, the upgrade to this version, a re-install, apt
// remove and apt purge, after which the overlay's upper layer holds nothing
// of the packages but what Debian keeps.
//
// systemd does not run here. The root has /run/systemd/system, so the
// packages' scripts act as on a machine that runs it, and a stand-in
// systemctl (testing/service_manager.sh) starts the unit's ExecStart as its
// user in its state folder and writes down every call the scripts make.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/testing/package_test_support.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/test_pki.h"
#include "testing/wait_until.h"
#include "testing/ws_test_client.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Login;
using ::testing::Not;
using testing::ReadFile;
using testing::RunSaying;
using testing::WriteFile;

constexpr char kServerUnit[] = "brennvale-signal-server.service";
constexpr char kServerUser[] = "brennvale-signal";
constexpr char kConfig[] = "/etc/brennvale/signal-server.conf";
constexpr char kStateFolder[] = "/var/lib/brennvale-signal-server";
constexpr char kEnableLink[] = "/etc/systemd/system/multi-user.target.wants/brennvale-signal-server.service";
constexpr int kServerPort = 19443;
// Earlier than this version in dpkg's order, whatever this version is.
const std::string kEarlierVersion = BV_VERSION "~earlier";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of a key of a desktop entry's or a unit's file.
std::string Key(const std::string& file, const std::string& key) {
  for (const std::string& line : Lines(file)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Whether the bytes name the packages (their files, their names, the user).
bool NamesThePackages(const std::string& bytes) {
  std::string lower = bytes;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("brennvale") != std::string::npos;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  char bx[1 << 16];
  char by[1 << 16];
  while (x && y) {
    x.read(bx, sizeof(bx));
    y.read(by, sizeof(by));
    if (x.gcount() != y.gcount() || std::memcmp(bx, by, static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return !x && !y;
}

// The test and everything it starts: a mount namespace for the overlay and a
// network namespace with only loopback, where the server listens.
class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << "cannot make private namespaces: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(testing::RunCommand({"ip", "link", "set", "lo", "up"}), 0);
  }
};
[[maybe_unused]] const auto* const kNamespaces = ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);

// The steps, in the order they are declared; each starts from what the one
// before left, so once one fails the rest are skipped.
class PackageLifeCycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testing::TempDir>("bv-life-cycle");
    ASSERT_NO_FATAL_FAILURE(MakePackages());
    ASSERT_NO_FATAL_FAILURE(LayTheOverlay());
    ASSERT_NO_FATAL_FAILURE(PurgeTheMachinesOwnInstallation());
  }

  static void TearDownTestSuite() {
    StopWhatRunsInTheRoot();
    if (!root_.empty()) umount2(root_.c_str(), MNT_DETACH);
    umount2((scratch_->Path() / "layer").c_str(), MNT_DETACH);
    // Never remove a folder something is still mounted below.
    if (ReadFile("/proc/self/mountinfo").find(scratch_->Path().string()) != std::string::npos) {
      ADD_FAILURE() << "still mounted below " << scratch_->Path() << ": left in place";
      [[maybe_unused]] testing::TempDir* kept = scratch_.release();
    }
    scratch_.reset();
    pki_.reset();
  }

  void SetUp() override {
    if (broken_) GTEST_SKIP() << "an earlier step failed";
  }
  void TearDown() override { broken_ = broken_ || HasFailure(); }

  // Both packages, made with cpack from this tree, and the same at an
  // earlier version: repacked with that number, what a build of the tree
  // at that version would give (and a second cpack would take as long
  // again, most of it in dpkg-shlibdeps).
  static void MakePackages() {
    std::string arch;
    ASSERT_EQ(testing::RunCommand({"dpkg", "--print-architecture"}, &arch), 0);
    arch = arch.substr(0, arch.find('\n'));
    const fs::path packages = scratch_->Path() / "packages";
    std::string said;
    ASSERT_EQ(RunSaying({BV_CPACK_COMMAND, "-G", "DEB", "--config", std::string(BV_BUILD_DIR) + "/CPackConfig.cmake",
                         "-B", (packages / "current").string()},
                        &said, 240s),
              0)
        << said;
    for (const char* name : {"brennvale", "brennvale-signal-server"}) {
      const std::string current = std::string(name) + "_" BV_VERSION "_" + arch + ".deb";
      const std::string earlier = std::string(name) + "_" + kEarlierVersion + "_" + arch + ".deb";
      ASSERT_TRUE(fs::is_regular_file(packages / "current" / current)) << said;
      const fs::path tree = scratch_->Path() / "repack" / name;
      fs::create_directories(packages / "earlier");
      fs::create_directories(tree.parent_path());
      ASSERT_EQ(
          RunSaying({"sh", "-c",
                     "dpkg-deb -R \"$0\" \"$1\" && sed -i \"s/^Version: .*/Version: $3/\" \"$1/DEBIAN/control\" && "
                     "dpkg-deb -Zgzip -z1 -b \"$1\" \"$2\" && rm -r \"$1\"",
                     (packages / "current" / current).string(), tree.string(),
                     (packages / "earlier" / earlier).string(), kEarlierVersion},
                    &said, 120s),
          0)
          << said;
      current_.push_back("/tmp/packages/current/" + current);  // as the root sees them
      earlier_.push_back("/tmp/packages/earlier/" + earlier);
    }
    ASSERT_EQ(testing::RunCommand({"dpkg", "--compare-versions", kEarlierVersion, "lt", BV_VERSION}), 0);
    // Every file and link the packages hold, for the checks after remove.
    for (const std::string& deb : current_) {
      const fs::path file = packages / fs::path(deb).lexically_relative("/tmp/packages");
      std::string listing;
      ASSERT_EQ(RunSaying({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t", file.string()}, &listing), 0)
          << listing;
      for (const std::string& path : Lines(listing)) {
        if (path.size() > 1 && path.back() != '/') shipped_.push_back(path.substr(1));  // "./usr/x" as "/usr/x"
      }
    }
  }

  // The host's root under an overlay, with a proc, the host's devices, and
  // /run and /tmp of its own (so the test's own files never reach the upper
  // layer), the stand-in systemctl laid over the real one, and the packages
  // bound under /tmp/packages.
  static void LayTheOverlay() {
    const fs::path layer = scratch_->Path() / "layer";
    fs::create_directories(layer);
    ASSERT_EQ(mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    upper_ = layer / "upper";
    fs::create_directories(upper_);
    fs::create_directories(layer / "work");
    root_ = scratch_->Path() / "root";
    fs::create_directories(root_);
    const std::string options = "lowerdir=/,upperdir=" + upper_.string() + ",workdir=" + (layer / "work").string();
    ASSERT_EQ(mount("overlay", root_.c_str(), "overlay", 0, options.c_str()), 0) << strerror(errno);
    ASSERT_EQ(mount("proc", In("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
        << strerror(errno);
    ASSERT_EQ(mount("/dev", In("/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", In("/run").c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", In("/tmp").c_str(), "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
    const auto bind = [](const fs::path& from, const fs::path& onto) {
      ASSERT_EQ(mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
          << from << " onto " << onto << ": " << strerror(errno);
    };
    // What the packages' scripts test to know systemd runs.
    fs::create_directories(In("/run/systemd/system"));
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/systemctl")) << "systemd is not installed";
    WriteFile(In("/run/service-manager/systemctl"), "");
    ASSERT_NO_FATAL_FAILURE(bind("/usr/bin/systemctl", In("/run/service-manager/systemctl")));
    ASSERT_NO_FATAL_FAILURE(bind(BV_SERVICE_MANAGER, In("/usr/bin/systemctl")));
    // A container's policy that no service starts is not a machine's.
    if (fs::exists(In("/usr/sbin/policy-rc.d"))) {
      ASSERT_NO_FATAL_FAILURE(bind("/dev/null", In("/usr/sbin/policy-rc.d")));
    }
    fs::create_directories(In("/tmp/packages"));
    ASSERT_NO_FATAL_FAILURE(bind(scratch_->Path() / "packages", In("/tmp/packages")));
  }

  // Whatever was started in the root (the server) is stopped.
  static void StopWhatRunsInTheRoot() {
    if (root_.empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      if (fs::read_symlink(entry.path() / "root", unreadable) == root_) kill(std::stoi(name), SIGKILL);
    }
  }

  // A path of the root as this process reaches it.
  static fs::path In(const std::string& path) { return root_ / path.substr(1); }

  // `argv` run in the root as root with a plain environment (and `env`).
  static int InRoot(const std::vector<std::string>& argv, std::string* said, std::chrono::milliseconds limit = 60s,
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> command = {"chroot",
                                        root_.string(),
                                        "env",
                                        "-i",
                                        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "HOME=/root",
                                        "LANG=C.UTF-8",
                                        "DEBIAN_FRONTEND=noninteractive"};
    command.insert(command.end(), env.begin(), env.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return RunSaying(command, said, limit);
  }

  // apt with `arguments`, as an administrator types it; every step is
  // bounded, and the output comes with a failure.
  static void Apt(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"apt", "-y"});
    std::string said;
    ASSERT_EQ(InRoot(arguments, &said, 180s), 0) << said;
  }

  // "<version> <status>" of a package as dpkg knows it; empty when it knows
  // nothing of it.
  static std::string Package(const std::string& name) {
    std::string said;
    if (InRoot({"dpkg-query", "-W", "-f=${Version} ${Status}", name}, &said) != 0) return {};
    return said;
  }

  static std::string UserLine(const std::string& database) {
    std::string said;
    InRoot({"getent", database, kServerUser}, &said);
    return said;
  }

  // What the packages' scripts asked the service manager since the step
  // began.
  std::string ServiceCalls() const { return ReadFile(In("/run/service-manager/calls")).substr(calls_seen_); }
  void MarkServiceCalls() { calls_seen_ = ReadFile(In("/run/service-manager/calls")).size(); }
  static std::string ServiceLog() { return ReadFile(In("/run/service-manager/" + std::string(kServerUnit) + ".log")); }

  // The server's pid as the service manager keeps it; 0 when it does not run.
  static pid_t ServerPid() {
    const pid_t pid = std::atoi(ReadFile(In("/run/service-manager/" + std::string(kServerUnit) + ".pid")).c_str());
    return pid > 0 && Alive(pid) ? pid : 0;
  }
  static bool Alive(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
  }

  // The running server answers a login over TLS with the certificate the
  // administrator configured, on the address configured.
  static void ExpectTheServerAnswersALogin() {
    std::unique_ptr<testing::WsTestClient> client;
    std::string error;
    const std::string url = "wss://127.0.0.1:" + std::to_string(kServerPort);
    // A client connects once: a new one for each try while the server starts.
    ASSERT_TRUE(testing::WaitUntil(
        20s,
        [&] {
          client = std::make_unique<testing::WsTestClient>(pki_->ca_cert_path());
          return client->Connect(url, &error);
        },
        100ms))
        << error << "\n"
        << ServiceLog();
    ASSERT_TRUE(client->SendJson(Login()));
    const std::optional<nlohmann::json> reply = client->ReceiveType("login", 10s);
    ASSERT_TRUE(reply.has_value()) << ServiceLog();
    EXPECT_EQ(reply->value("status", ""), "success") << reply->dump();
    client->Close();
  }

  // The user's "Start with system" as a desktop session reads it: the unit
  // systemd-xdg-autostart-generator makes of the autostart entries (it
  // leaves out an entry whose TryExec program is not there); empty when it
  // makes none for Brennvale.
  static std::string AutostartUnit() {
    std::string said;
    InRoot({"sh", "-c", "rm -rf /tmp/generated && mkdir /tmp/generated"}, nullptr);
    EXPECT_EQ(InRoot({"/lib/systemd/user-generators/systemd-xdg-autostart-generator", "/tmp/generated",
                      "/tmp/generated", "/tmp/generated"},
                     &said, 20s, UserEnvironment()),
              0)
        << said;
    return ReadFile(In("/tmp/generated/app-Brennvale@autostart.service"));
  }
  static std::vector<std::string> UserEnvironment() {
    return {"HOME=/tmp/home", "XDG_CONFIG_HOME=/tmp/home/.config", "XDG_CACHE_HOME=/tmp/home/.cache",
            "XDG_STATE_HOME=/tmp/home/.local/state", "XDG_CONFIG_DIRS=/etc/xdg"};
  }

  // Checks the configuration, the user, the state and the enabling an
  // administrator made are as they were.
  static void ExpectTheServersSetUpKept() {
    EXPECT_EQ(ReadFile(In(kConfig)), edited_config_);
    for (const auto& entry : fs::directory_iterator(In("/etc/brennvale"))) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".dpkg-"))) << "dpkg asked about the configuration";
    }
    EXPECT_EQ(UserLine("passwd"), user_line_);
    EXPECT_EQ(ReadFile(In(std::string(kStateFolder) + "/kept")), "the server's state\n");
    EXPECT_TRUE(fs::is_symlink(In(kEnableLink))) << "no longer enabled";
  }

  // Every change in the upper layer that is not one of those a purge
  // leaves (see AptPurgeLeavesOnlyWhatDebianKeeps), a line each.
  static std::string UnaccountedChanges() {
    // May name the packages: what dpkg and apt did.
    const char* const history[] = {"var/log/", "var/lib/dpkg/status-old"};
    // Their databases and caches, and the caches other packages' triggers
    // rebuild: may change, never naming the packages. (The manual pages'
    // index keeps removed pages' records until man-db's daily job.)
    const char* const bookkeeping[] = {"var/lib/dpkg/",
                                       "var/lib/apt/",
                                       "var/cache/apt/",
                                       "var/cache/debconf/",
                                       "usr/share/icons/hicolor/icon-theme.cache",
                                       "usr/share/applications/mimeinfo.cache",
                                       "etc/.pwd.lock"};
    const char* const index = "var/cache/man/";
    // The user database and its backups: the system user's lines added to
    // the machine's, nothing else.
    const std::set<std::string> users = {"etc/passwd",  "etc/group",  "etc/shadow",  "etc/gshadow",
                                         "etc/passwd-", "etc/group-", "etc/shadow-", "etc/gshadow-"};
    // Not the packages': dpkg leaves what it did not install.
    const std::set<std::string> administrators = {"etc/brennvale", "etc/brennvale/tls", "etc/brennvale/tls/server.pem",
                                                  "etc/brennvale/tls/server.key"};
    const auto starts = [](const std::string& path, const char* prefix) { return path.rfind(prefix, 0) == 0; };
    const auto any = [&](const auto& prefixes, const std::string& path) {
      return std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char* p) { return starts(path, p); });
    };
    std::string left;
    for (auto it = fs::recursive_directory_iterator(upper_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = fs::relative(it->path(), upper_).string();
      if (administrators.count(path)) continue;
      const fs::path before = Before(path);
      struct stat now {
      }, then{};
      if (lstat(it->path().c_str(), &now) != 0) {
        left += "unreadable: " + path + "\n";
        continue;
      }
      const bool was = lstat(before.c_str(), &then) == 0 && !Whiteout(then);
      if (Whiteout(now)) {
        if (was) left += "removed from the machine: " + path + "\n";
        continue;
      }
      if (S_ISDIR(now.st_mode)) {
        if (!was || !S_ISDIR(then.st_mode)) left += "a new folder: " + path + "\n";
        continue;
      }
      // Copied up unchanged (a hard link to Node copies it up).
      if (was && now.st_mode == then.st_mode && now.st_uid == then.st_uid &&
          (S_ISLNK(now.st_mode) ? fs::read_symlink(it->path()) == fs::read_symlink(before)
                                : S_ISREG(now.st_mode) && SameContent(it->path(), before))) {
        continue;
      }
      const bool link = S_ISLNK(now.st_mode);
      const std::string content = link ? fs::read_symlink(it->path()).string() : ReadFile(it->path());
      if (any(history, path) || starts(path, index)) continue;
      if (users.count(path)) {
        // A backup ("passwd-") holds the database as it was before a change.
        const std::string database = path.back() == '-' ? path.substr(0, path.size() - 1) : path;
        left += AddedLinesBesidesTheUser(path, ReadFile(Before(database)), content);
        continue;
      }
      if (any(bookkeeping, path) && !NamesThePackages(path) && !NamesThePackages(content)) continue;
      left +=
          (link ? "a link: " : "a file: ") + path + (NamesThePackages(content) ? " (naming the packages)" : "") + "\n";
    }
    return left;
  }

  // What `database` lost, and gained besides the system user's lines.
  static std::string AddedLinesBesidesTheUser(const std::string& database, const std::string& before,
                                              const std::string& after) {
    const std::vector<std::string> lines = Lines(after);
    std::multiset<std::string> added(lines.begin(), lines.end());
    std::string changes;
    for (const std::string& line : Lines(before)) {
      const auto found = added.find(line);
      if (found == added.end()) {
        changes += database + " lost a line: " + line + "\n";
      } else {
        added.erase(found);
      }
    }
    for (const std::string& line : added) {
      if (line.rfind(std::string(kServerUser) + ":", 0) != 0) changes += database + " gained a line: " + line + "\n";
    }
    return changes;
  }

  // A path of the upper layer as the steps found it: the machine's, or
  // what the purge of the machine's own installation made of it.
  static fs::path Before(const std::string& path) {
    struct stat purged {};
    if (!baseline_.empty() && lstat((baseline_ / path).c_str(), &purged) == 0) return baseline_ / path;
    return "/" + path;
  }
  static bool Whiteout(const struct stat& entry) { return S_ISCHR(entry.st_mode) && entry.st_rdev == makedev(0, 0); }

  // Where the machine has the packages itself, the steps start from their
  // purge in the root (the machine keeps them); what that changed is kept
  // aside, for the check after the purge.
  static void PurgeTheMachinesOwnInstallation() {
    if (Package("brennvale").empty() && Package("brennvale-signal-server").empty()) return;
    ASSERT_NO_FATAL_FAILURE(Apt({"purge", "brennvale", "brennvale-signal-server"}));
    baseline_ = scratch_->Path() / "baseline";
    std::string said;
    ASSERT_EQ(RunSaying({"cp", "-a", upper_.string(), baseline_.string()}, &said), 0) << said;
  }

  static std::unique_ptr<testing::TempDir> scratch_;
  static fs::path upper_;
  static fs::path baseline_;
  static fs::path root_;
  static std::vector<std::string> earlier_;
  static std::vector<std::string> current_;
  static std::vector<std::string> shipped_;
  static std::unique_ptr<testing::TestPki> pki_;
  static std::string edited_config_;
  static std::string user_line_;
  static pid_t server_pid_;
  static bool broken_;
  size_t calls_seen_ = 0;
};
std::unique_ptr<testing::TempDir> PackageLifeCycleTest::scratch_;
fs::path PackageLifeCycleTest::upper_;
fs::path PackageLifeCycleTest::baseline_;
fs::path PackageLifeCycleTest::root_;
std::vector<std::string> PackageLifeCycleTest::earlier_;
std::vector<std::string> PackageLifeCycleTest::current_;
std::vector<std::string> PackageLifeCycleTest::shipped_;
std::unique_ptr<testing::TestPki> PackageLifeCycleTest::pki_;
std::string PackageLifeCycleTest::edited_config_;
std::string PackageLifeCycleTest::user_line_;
pid_t PackageLifeCycleTest::server_pid_ = 0;
bool PackageLifeCycleTest::broken_ = false;

// apt installs both from their files with what this machine has; the
// administrator then configures and starts the server as the README says,
// and the user turns on "Start with system".
TEST_F(PackageLifeCycleTest, AptInstallsBothPackagesAndTheServerStartsAsConfigured) {
  ASSERT_NO_FATAL_FAILURE(Apt({"install", earlier_[0], earlier_[1]}));
  for (const char* name : {"brennvale", "brennvale-signal-server"}) {
    EXPECT_EQ(Package(name), kEarlierVersion + " install ok installed") << name;
  }
  std::string said;
  EXPECT_EQ(InRoot({"apt-get", "check"}, &said), 0) << said;
  EXPECT_EQ(InRoot({"dpkg", "--audit"}, &said), 0) << said;
  EXPECT_EQ(said, "") << "dpkg --audit";
  EXPECT_EQ(InRoot({"brennvale", "--version"}, &said), 0) << said;
  EXPECT_THAT(said, HasSubstr("Brennvale " BV_VERSION));
  EXPECT_TRUE(fs::equivalent(In("/usr/lib/brennvale/Brennvale"), In("/usr/bin/node")));
  user_line_ = UserLine("passwd");
  EXPECT_THAT(user_line_, ::testing::StartsWith(std::string(kServerUser) + ":x:")) << "no system user";
  EXPECT_THAT(user_line_, HasSubstr(":/usr/sbin/nologin\n"));
  EXPECT_EQ(InRoot({"man", "-w", "brennvale-signal-server"}, &said), 0) << said;
  EXPECT_EQ(said, "/usr/share/man/man1/brennvale-signal-server.1.gz\n");

  // The certificate and key where the configuration says, as its comment
  // puts them, their lines and an address filled in.
  ASSERT_EQ(InRoot({"install", "-d", "-m", "0700", "/tmp/pki"}, &said), 0) << said;
  pki_ = std::make_unique<testing::TestPki>();
  fs::copy_file(pki_->valid().cert_path, In("/tmp/pki/server.pem"));
  fs::copy_file(pki_->valid().key_path, In("/tmp/pki/server.key"));
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"install", "-d", "-m", "0750", "-g", kServerUser, "/etc/brennvale/tls"},
           {"install", "-m", "0640", "-g", kServerUser, "/tmp/pki/server.key", "/etc/brennvale/tls/server.key"},
           {"install", "-m", "0644", "/tmp/pki/server.pem", "/etc/brennvale/tls/server.pem"}}) {
    ASSERT_EQ(InRoot(step, &said), 0) << said;
  }
  std::string config = ReadFile(In(kConfig));
  for (const auto& [line, set] : std::vector<std::pair<std::string, std::string>>{
           {"#listen = 0.0.0.0", "listen = 127.0.0.1"},
           {"#port = 9099", "port = " + std::to_string(kServerPort)},
           {"#cert = /etc/brennvale/tls/server.pem", "cert = /etc/brennvale/tls/server.pem"},
           {"#key = /etc/brennvale/tls/server.key", "key = /etc/brennvale/tls/server.key"}}) {
    const size_t at = config.find("\n" + line + "\n");
    ASSERT_NE(at, std::string::npos) << "no line " << line << " in the configuration";
    config.replace(at + 1, line.size(), set);
  }
  WriteFile(In(kConfig), config);
  edited_config_ = config;
  ASSERT_EQ(InRoot({"systemctl", "enable", "--now", "brennvale-signal-server"}, &said), 0) << said;
  ASSERT_NO_FATAL_FAILURE(ExpectTheServerAnswersALogin());
  EXPECT_THAT(ServiceLog(), HasSubstr("Certificate SHA-256 fingerprint: " + pki_->valid().sha256_fingerprint));
  server_pid_ = ServerPid();
  ASSERT_NE(server_pid_, 0);
  struct stat owner {};
  ASSERT_EQ(stat(In(kStateFolder).c_str(), &owner), 0) << "no state folder";
  // The server keeps nothing there itself; what an administrator might.
  ASSERT_EQ(InRoot({"setpriv", "--reuid", kServerUser, "--regid", kServerUser, "--clear-groups", "sh", "-c",
                    "echo \"the server's state\" > " + std::string(kStateFolder) + "/kept"},
                   &said),
            0)
      << said;

  // "Start with system", as the settings page saves it: the program writes
  // the autostart entry from its menu entry.
  WriteFile(In("/tmp/home/.cache/Tolvaren/config.ini"), "[Settings]\nenable_autostart = true\n");
  ASSERT_EQ(InRoot({"brennvale", "--autostart-migrate"}, &said, 20s, UserEnvironment()), 0) << said;
  const std::string entry = ReadFile(In("/tmp/home/.config/autostart/Brennvale.desktop"));
  EXPECT_EQ(Key(entry, "Exec"), "/usr/bin/brennvale --autostart") << entry;
  EXPECT_EQ(Key(entry, "TryExec"), "/usr/bin/brennvale") << entry;
  EXPECT_THAT(Key(AutostartUnit(), "ExecStart"), HasSubstr("/usr/bin/brennvale --autostart"))
      << "the session would not start it";
}

// An upgrade from the earlier version keeps the edited configuration (a
// conffile), the user, the state and the enabling, and restarts the running
// server on the new binary.
TEST_F(PackageLifeCycleTest, AnUpgradeKeepsTheConfigurationAndStateAndRestartsTheServer) {
  MarkServiceCalls();
  ASSERT_NO_FATAL_FAILURE(Apt({"install", current_[0], current_[1]}));
  for (const char* name : {"brennvale", "brennvale-signal-server"}) {
    EXPECT_EQ(Package(name), BV_VERSION " install ok installed") << name;
  }
  ExpectTheServersSetUpKept();
  EXPECT_THAT(ServiceCalls(), HasSubstr("try-restart " + std::string(kServerUnit) + "\n")) << ServiceCalls();
  const pid_t pid = ServerPid();
  ASSERT_NE(pid, 0) << "the server is not running\n" << ServiceLog();
  EXPECT_NE(pid, server_pid_) << "not restarted";
  EXPECT_FALSE(Alive(server_pid_)) << "the old server still runs";
  struct stat running {
  }, installed{};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(stat(In("/usr/bin/brennvale-signal-server").c_str(), &installed), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino) << "the server runs an old binary";
  ASSERT_NO_FATAL_FAILURE(ExpectTheServerAnswersALogin());
  server_pid_ = pid;
  EXPECT_TRUE(fs::equivalent(In("/usr/lib/brennvale/Brennvale"), In("/usr/bin/node")));
  EXPECT_NE(AutostartUnit(), "");
}

// A re-install of the same version puts back what went missing and keeps
// the rest as the administrator left it.
TEST_F(PackageLifeCycleTest, AReinstallRestoresTheFilesAndKeepsTheConfiguration) {
  const std::vector<std::string> lost = {"/usr/lib/brennvale/ui_host.js", "/usr/bin/brennvale-signal-server",
                                         "/usr/share/applications/net.brennvale.Brennvale.desktop"};
  for (const std::string& path : lost) ASSERT_TRUE(fs::remove(In(path))) << path;
  MarkServiceCalls();
  ASSERT_NO_FATAL_FAILURE(Apt({"install", "--reinstall", current_[0], current_[1]}));
  for (const std::string& path : lost) EXPECT_TRUE(fs::exists(In(path))) << path;
  for (const char* name : {"brennvale", "brennvale-signal-server"}) {
    EXPECT_EQ(Package(name), BV_VERSION " install ok installed") << name;
    std::string said;
    // Only the edited configuration differs from what the package holds.
    InRoot({"dpkg", "--verify", name}, &said);
    EXPECT_EQ(said, name == std::string("brennvale") ? "" : "??5?????? c /etc/brennvale/signal-server.conf\n") << name;
  }
  ExpectTheServersSetUpKept();
  EXPECT_THAT(ServiceCalls(), HasSubstr("try-restart " + std::string(kServerUnit) + "\n")) << ServiceCalls();
  const pid_t pid = ServerPid();
  ASSERT_NE(pid, 0) << ServiceLog();
  EXPECT_NE(pid, server_pid_);
  ASSERT_NO_FATAL_FAILURE(ExpectTheServerAnswersALogin());
  EXPECT_TRUE(fs::equivalent(In("/usr/lib/brennvale/Brennvale"), In("/usr/bin/node")));
  server_pid_ = pid;
}

// apt remove stops the server and takes every file of the packages but the
// configuration; the user's autostart entry stays in their home, and the
// session no longer starts it.
TEST_F(PackageLifeCycleTest, AptRemoveStopsTheServerAndLeavesNoAutostartThatStarts) {
  MarkServiceCalls();
  ASSERT_NO_FATAL_FAILURE(Apt({"remove", "brennvale", "brennvale-signal-server"}));
  for (const char* name : {"brennvale", "brennvale-signal-server"}) {
    EXPECT_EQ(Package(name), BV_VERSION " deinstall ok config-files") << name;
  }
  EXPECT_THAT(ServiceCalls(), HasSubstr("stop " + std::string(kServerUnit) + "\n")) << ServiceCalls();
  EXPECT_EQ(ServerPid(), 0) << "the server still runs";
  EXPECT_FALSE(Alive(server_pid_));
  for (const std::string& path : shipped_) {
    if (path == kConfig) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(In(path)))) << path << " is left";
  }
  EXPECT_FALSE(fs::exists(In("/usr/lib/brennvale"))) << "the program's folder is left";
  ExpectTheServersSetUpKept();

  const std::string entry = ReadFile(In("/tmp/home/.config/autostart/Brennvale.desktop"));
  ASSERT_EQ(Key(entry, "TryExec"), "/usr/bin/brennvale") << entry;
  EXPECT_EQ(AutostartUnit(), "") << "the session would start the removed program";
}

// apt purge leaves nothing of the packages: every entry of the overlay's
// upper layer, which holds all that changed on this copy of the machine, is
// the history of dpkg and apt, their databases and the caches other
// packages' triggers rebuild (none naming the packages any more), the
// system user Debian keeps, or the administrator's own certificate and key.
TEST_F(PackageLifeCycleTest, AptPurgeLeavesOnlyWhatDebianKeeps) {
  ASSERT_NO_FATAL_FAILURE(Apt({"purge", "brennvale", "brennvale-signal-server"}));
  for (const char* name : {"brennvale", "brennvale-signal-server"}) EXPECT_EQ(Package(name), "") << name;
  EXPECT_EQ(UserLine("passwd"), user_line_) << "Debian keeps a system user";
  // man-db's trigger adds pages to its index and leaves the removed ones'
  // records to its daily job: man itself finds none.
  for (const char* page : {"brennvale", "brennvale-signal-server", "brennvale_signal_server"}) {
    std::string said;
    EXPECT_EQ(InRoot({"man", "-w", page}, &said), 16) << said;
  }
  EXPECT_EQ(UnaccountedChanges(), "") << "after apt purge";
}

}  // namespace
}  // namespace brennvale
