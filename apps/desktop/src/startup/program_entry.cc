#include "startup/program_entry.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config_center/system_daemon_control.h"
#include "config_center/system_login_item_control.h"
#include "gui/application/gui_application.h"
#include "gui/main_loop/main_loop.h"
#include "logging/app_logger.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/gpu_gl.h"
#include "platform/linux/input/keyboard_grab.h"
#include "platform/linux/install_layout.h"
#include "platform/linux/privacy/privacy_display_guard.h"
#include "shell/activation_endpoint.h"
#include "shell/daemon_client.h"
#include "shell/login_item.h"
#include "shell/run_daemon.h"
#include "shell/single_instance_lock.h"
#include "shell/standard_directories.h"
#include "startup/autostart_migration.h"
#include "updates/maintenance_status.h"

namespace brennvale {
namespace {

// Locks and the activation socket are named after this; test builds let a
// test give every run a name of its own so parallel runs never meet.
std::string InstanceName() {
#ifdef BV_TEST_HOOKS
  if (const char* name = std::getenv("BRENNVALE_TEST_INSTANCE_NAME"); name && *name) return name;
#endif
  return kApplicationName;
}

std::filesystem::path ConfigPath() { return GetCacheDirectory(kApplicationName) / "config.ini"; }

// The store writes config.ini but does not create its folder; on a fresh
// account nothing else has made it yet.
void EnsureCacheDirectory() {
  std::error_code ec;
  std::filesystem::create_directories(GetCacheDirectory(kApplicationName), ec);
}
std::string ModeLogDirectory() { return GetLogDirectory(kApplicationName).string(); }

// SetAutostart and SetDaemon act on the real login item and daemon client.
ConfigCenter::Services SystemServices() {
  return {std::make_shared<SystemLoginItemControl>(), std::make_shared<SystemDaemonControl>()};
}

bool HasArgument(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

int RunAutostartMigrateMode(const std::string& name) {
  const std::filesystem::path config_path = ConfigPath();
  std::error_code ec;
  const auto status = std::filesystem::status(config_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return 1;
  if (!std::filesystem::exists(status)) return MigrateLoginItem(kLoginItemName) ? 0 : 1;
  SingleInstanceLock client(name);
  std::string error;
  const int lock = client.TryAcquire(InstanceRole::kClient, error);
  if (lock == 2) return 1;
  InitLogger(ModeLogDirectory(), "brennvale-autostart-cli");
  return RunAutostartMigration(config_path.string(), lock == 1) ? 0 : 1;
}

// 0 continue, otherwise the exit status + 1 (so 1 means "exit 0").
int TakeLock(SingleInstanceLock& lock, InstanceRole role, bool activate, const std::string& name) {
  std::string error;
  switch (lock.TryAcquire(role, error)) {
    case 0:
      return 0;
    case 1:
      std::cerr << "Brennvale is already running for this user.\n";
      if (activate && !NotifyRunningInstance(error, name)) std::cerr << error << "\n";
      return 1;
    default:
      std::cerr << "Brennvale cannot start: " << error << "\n";
      return 2;
  }
}

int RunGui(int argc, char** argv, const std::string& name, const GuiHost& host) {
  try {
    if (updater::IsMaintenanceActive(updater::CurrentExecutablePath())) return 0;
  } catch (const std::exception& e) {
    std::cerr << "Cannot check update maintenance: " << e.what() << "\n";
    return 1;
  }
  SingleInstanceLock launcher(name);
  SingleInstanceLock client(name);
  const bool autostart = HasArgument(argc, argv, "--autostart");
  const bool child = HasArgument(argc, argv, "--child");
  SetKeyboardGrabAllowed(!HasArgument(argc, argv, "--no-keyboard-grab"));
  if (!child) {
    if (int r = TakeLock(launcher, InstanceRole::kLauncher, !autostart, name)) return r - 1;
  }
  if (int r = TakeLock(client, InstanceRole::kClient, !autostart && !child, name)) return r - 1;
  // Only the instance that will run needs the display.
  if (!host.start_ui()) return 1;

  InitLogger(ModeLogDirectory(), "brennvale");
  EnsureCacheDirectory();
  if (child) {
    auto app = std::make_unique<GuiApplication>(nullptr, name, SystemServices(), host.make_loop());
    if (host.prepare_app) host.prepare_app(*app);
    return app->Run(autostart);
  }
  auto config = std::make_unique<ConfigCenter>(ConfigPath(), SystemServices());
  const bool enable_daemon = config->IsDaemonEnabled();
  if (!config->MigrateLegacyAutostart()) BV_LOG_WARN("Could not migrate the legacy autostart entry");
  DaemonClient& daemon = DaemonClient::Instance();
  daemon.Configure(argc, argv);
  std::string daemon_error;
  if (!daemon.Start(enable_daemon, daemon_error)) BV_LOG_WARN("Could not start daemon: {}", daemon_error);
  auto app = std::make_unique<GuiApplication>(std::move(config), name, ConfigCenter::Services{}, host.make_loop());
  if (host.prepare_app) host.prepare_app(*app);
  const int result = app->Run(autostart);
  daemon.Finish(result != 0);
  app.reset();
  return result;
}

bool HasEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool SameEnvironment(const char* name, const char* other) {
  const char* value = std::getenv(name);
  const char* other_value = std::getenv(other);
  return value && other_value && std::strcmp(value, other_value) == 0;
}

// The UI toolkit reads its backend from the environment when it opens its
// first window. The environment is only safe to change while no other
// thread runs, which in the GUI process is never, so the configured
// backend is exported here before the UI host starts. Without a display
// there is nothing to choose and the host says so. This runs before the
// locks, so it only reads the configuration and asks the display what it
// offers, and logs nothing; what goes wrong is handed to the GUI, which
// logs it.
void ChooseUiBackend() {
  ::unsetenv(GuiApplication::kSlintBackendErrorVariable);
  // A relaunch by the watchdog inherits the previous run's choice: it is
  // made again, since the setting may have changed meanwhile.
  if (SameEnvironment("SLINT_BACKEND", GuiApplication::kChosenSlintBackendVariable)) ::unsetenv("SLINT_BACKEND");
  ::unsetenv(GuiApplication::kChosenSlintBackendVariable);
  if (HasEnvironment("SLINT_BACKEND")) return;
  if (!HasEnvironment("DISPLAY") && !HasEnvironment("WAYLAND_DISPLAY")) return;
  // Skia draws with its own raster where the display's GL would be a
  // software rasteriser.
  const std::string name = ToolkitBackendFor(
      GuiApplication::SlintBackendName(ConfigCenter::PeekSlintBackend(ConfigPath())), ReadGlFacts());
  if (::setenv("SLINT_BACKEND", name.c_str(), 1) == 0 &&
      ::setenv(GuiApplication::kChosenSlintBackendVariable, name.c_str(), 1) == 0) {
    return;
  }
  const std::string error = std::strerror(errno);
  ::unsetenv("SLINT_BACKEND");
  ::unsetenv(GuiApplication::kChosenSlintBackendVariable);
  ::setenv(GuiApplication::kSlintBackendErrorVariable, error.c_str(), 1);
}

// Variables the GUI process starts with unless they were set (empty counts
// as unset). Like the backend, set before any thread runs.
struct EnvironmentDefault {
  const char* name;
  const char* value;
};
constexpr EnvironmentDefault kGuiEnvironmentDefaults[] = {
    // Mesa's software GL (llvmpipe), which the toolkit draws with where it
    // is set to draw through GL on a machine without a GPU, starts one
    // rasteriser thread per core. The toolkit draws its whole window on each
    // frame, and at that size the threads' hand-offs cost more than they
    // save: with two, an animation of the stream window took half the CPU,
    // each frame about 2 ms longer. A GPU's driver reads no such variable.
    {"LP_NUM_THREADS", "2"},
    // GTK, which SDL's status item starts, looks for GL visuals as it opens
    // the display, and that loads the GL driver (over a software rasteriser
    // with its LLVM, some 50 MB) although GTK draws nothing with GL here.
    {"GDK_GL", "disable"},
    // glibc gives each thread that allocates while another holds the lock
    // an arena of its own, up to eight per core, and keeps them. Every
    // session starts new threads (the codec's, the transport's), and what
    // stays in use is spread over the pages of more and more arenas: over
    // six sessions the controller went from 251 to 291 MB and the host in a
    // session from 343 to 377 MB, with the live blocks the same. With two
    // arenas both stayed level, at the same frame rate and CPU.
    {"MALLOC_ARENA_MAX", "2"},
};

void SetGuiEnvironmentDefaults() {
  for (const EnvironmentDefault& d : kGuiEnvironmentDefaults) {
    if (!HasEnvironment(d.name)) ::setenv(d.name, d.value, 1);
  }
}

// The markup of every window the application opens, relative to the UI folder.
constexpr const char* kWindowMarkup[] = {"main_window.slint", "stream_window.slint", "windows/display_window.slint",
                                         "file_browser_window.slint", "windows/notification_windows.slint"};

// What the UI host runs: an installation's own files beside its executable,
// otherwise (a program in its build tree) the build tree's.
struct UiHostFiles {
  bool installed = false;
  std::string node;
  std::string version_check;
  std::string host_script;
  std::string addon;
  std::string ui_dir;
  std::string runtime;
};

// Node of the installation: the system's, as PATH finds it.
std::string FindNodeInPath() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

UiHostFiles LocateUiHost(const std::string& self) {
  UiHostFiles files;
  const std::filesystem::path lib = platform::InstalledLibraryDirectory(self);
  if (lib.empty()) {
    files.node = BV_NODE;
    files.version_check = BV_NODE_VERSION_CHECK;
    files.host_script = BV_UI_HOST_SCRIPT;
    files.addon = BV_GUI_ADDON;
    files.ui_dir = BV_UI_DIR;
    files.runtime = BV_UI_NODE_MODULES;
    return files;
  }
  files.installed = true;
  files.node = FindNodeInPath();
  // The same Node under the program's name, while the link is still to the
  // Node PATH finds (an upgrade of Node replaces its file, leaving an older
  // one behind the link until the package's trigger or a new install).
  const std::filesystem::path named = lib / platform::kGuiProcessName;
  std::error_code ec;
  if (!files.node.empty() && std::filesystem::equivalent(named, files.node, ec) && !ec) files.node = named.string();
  files.version_check = (lib / "node_version_check.js").string();
  files.host_script = (lib / "ui_host.js").string();
  files.addon = (lib / "brennvale_gui.node").string();
  files.ui_dir = (lib / "ui").string();
  files.runtime = (lib / "ui" / "runtime" / "node_modules").string();
  return files;
}

// One line naming the first piece an installation lacks; empty when it is
// whole. The build tree's pieces are the build's to provide, and the UI
// host names a missing runtime there itself.
std::string MissingPiece(const UiHostFiles& files) {
  if (!files.installed) return {};
  if (files.node.empty()) return "Node.js (node) is not installed: it is not in PATH";
  std::error_code ec;
  const auto lacks = [&ec](const std::string& path) { return !std::filesystem::exists(path, ec); };
  for (const std::string* path : {&files.version_check, &files.host_script, &files.addon})
    if (lacks(*path)) return *path + " is missing";
  for (const char* markup : kWindowMarkup) {
    const std::string path = files.ui_dir + "/" + markup;
    if (lacks(path)) return "the UI markup " + path + " is missing";
  }
  if (lacks(files.runtime + "/slint-ui")) return "the UI runtime " + files.runtime + " is missing";
  return {};
}

// Replaces this process with the UI host, which runs the GUI mode with the
// same arguments; returns only when that cannot happen.
int ExecUiHost(int argc, char** argv) {
  uint32_t size = 0;
  platform::GetExecutablePath(nullptr, &size);
  std::string self(size, '\0');
  if (size == 0 || platform::GetExecutablePath(self.data(), &size) != 0) {
    std::cerr << "Brennvale: cannot start the user interface: cannot locate the executable\n";
    return 1;
  }
  self.resize(size - 1);
  const UiHostFiles files = LocateUiHost(self);
  if (const std::string missing = MissingPiece(files); !missing.empty()) {
    std::cerr << "Brennvale: cannot start the user interface: " << missing << "\n";
    return 1;
  }
  ChooseUiBackend();
  SetGuiEnvironmentDefaults();
  std::vector<std::string> args = UiHostArguments(self, argc, argv);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
#ifdef BV_SANITIZER_RUNTIME
  // Node is not instrumented: the addon's sanitizer runtime must load first;
  // Node's own allocations are no leaks of ours, and the toolkit's X11
  // libraries read unterminated strings that strict checks reject.
  ::setenv("LD_PRELOAD", BV_SANITIZER_RUNTIME, 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0:strict_string_checks=0").c_str(), 1);
#endif
  // Named as the program rather than as Node: the UI toolkit names its
  // windows' X class after argv[0], which the desktop entry's
  // StartupWMClass matches.
  ::execv(files.node.c_str(), cargs.data());
  std::cerr << "Brennvale: cannot start the user interface: cannot run " << files.node << ": " << std::strerror(errno)
            << "\n";
  return 1;
}

constexpr char kUsage[] = R"(Usage: brennvale [--autostart] [--no-keyboard-grab]
       brennvale --help | --version

Brennvale is a remote-desktop application: it shares this computer's
screen with controllers it admits and shows and controls other computers.
A start opens the main window, or brings up the window of the instance
already running for this user.

  --autostart   start hidden in the status area, as at login
                ("Start with system" writes an entry that starts this)
  --no-keyboard-grab
                a stream window with the keyboard takes only the keys the
                desktop gives it: the desktop's own shortcuts keep working,
                and go to the desktop rather than the remote computer
  --help        print this text and exit
  --version     print the version and exit

The settings live in $XDG_CACHE_HOME/Tolvaren/config.ini, identities in
$XDG_CONFIG_HOME/Tolvaren, logs in $XDG_STATE_HOME/Tolvaren.
)";

// --help and --version answer without a display, a lock or a log.
std::optional<int> RunInformationOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return std::cout.flush() ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "Brennvale " << BV_PRODUCT_VERSION << "\n";
      return std::cout.flush() ? 0 : 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> UiHostArguments(const std::string& self, int argc, char** argv) {
  const UiHostFiles files = LocateUiHost(self);
  // argv[0] is the program's name; execv runs files.node.
  // --expose-gc: the runtime has Node collect once a session's windows are
  // gone (CollectGarbage), else their pixel buffers outlived the session.
  std::vector<std::string> args = {std::filesystem::path(self).filename().string(), "--expose-gc", "--require",
                                   files.version_check, files.host_script, "--addon", files.addon, "--runtime",
                                   files.runtime};
  for (const char* markup : kWindowMarkup) args.insert(args.end(), {"--ui", files.ui_dir + "/" + markup});
  args.insert(args.end(), {"--program", self, "--"});
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int RunGuiProcess(int argc, char** argv, const GuiHost& host) {
  // Paths, the daemon and the login item name the executable, not Node;
  // ps, top and the journal name the process after the program too, whichever
  // Node file runs it.
  if (argc >= 1 && argv[0][0] == '/') platform::SetExecutablePath(argv[0]);
  ::prctl(PR_SET_NAME, platform::kGuiProcessName);
  return RunGui(argc, argv, InstanceName(), host);
}

int ProgramMain(int argc, char** argv) {
  const std::string name = InstanceName();
  if (argc == 2 && std::strcmp(argv[1], "--mac-privacy-display-guard") == 0) {
    InitLogger(ModeLogDirectory(), "brennvale-display-guard");
    return RunPrivacyDisplayGuard();
  }
  if (argc == 2 && std::strcmp(argv[1], "--autostart-migrate") == 0) return RunAutostartMigrateMode(name);
  if (argc >= 2 && std::strcmp(argv[1], kDaemonOption) == 0) return RunDaemon(argc, argv);
  if (const std::optional<int> status = RunInformationOption(argc, argv)) return *status;
  return ExecUiHost(argc, argv);
}

}  // namespace brennvale
