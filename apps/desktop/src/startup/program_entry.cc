#include "startup/program_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "config_center/system_daemon_control.h"
#include "config_center/system_login_item_control.h"
#include "gui/application/gui_application.h"
#include "gui/main_loop/main_loop.h"
#include "logging/app_logger.h"
#include "platform/linux/executable_path.h"
#include "privacy/privacy_display_guard.h"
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

// The UI toolkit reads its backend from the environment when it opens its
// first window. The environment is only safe to change while no other
// thread runs, which in the GUI process is never, so the configured
// backend is exported here before the UI host starts. Without a display
// there is nothing to choose and the host says so.
void ChooseUiBackend() {
  if (HasEnvironment("SLINT_BACKEND")) return;
  if (!HasEnvironment("DISPLAY") && !HasEnvironment("WAYLAND_DISPLAY")) return;
  int32_t index = 0;
  std::error_code ec;
  if (std::filesystem::is_regular_file(ConfigPath(), ec)) index = ConfigCenter(ConfigPath()).GetSlintBackend();
  const char* name = GuiApplication::SlintBackendName(index);
  ::setenv("SLINT_BACKEND", name, 1);
  ::setenv(GuiApplication::kChosenSlintBackendVariable, name, 1);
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
  ChooseUiBackend();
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
  ::execv(cargs[0], cargs.data());
  std::cerr << "Brennvale: cannot start the user interface: cannot run " << BV_NODE << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

std::vector<std::string> UiHostArguments(const std::string& self, int argc, char** argv) {
  std::vector<std::string> args = {BV_NODE, BV_UI_HOST_SCRIPT, "--addon", BV_GUI_ADDON, "--runtime", BV_UI_NODE_MODULES};
  for (const char* markup : {BV_UI_MAIN_WINDOW, BV_UI_STREAM_WINDOW, BV_UI_DISPLAY_WINDOW, BV_UI_FILE_BROWSER_WINDOW,
                             BV_UI_NOTIFICATION_WINDOWS}) {
    args.insert(args.end(), {"--ui", markup});
  }
  args.insert(args.end(), {"--program", self, "--"});
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int RunGuiProcess(int argc, char** argv, const GuiHost& host) {
  // Paths, the daemon and the login item name the executable, not Node.
  if (argc >= 1 && argv[0][0] == '/') platform::SetExecutablePath(argv[0]);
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
  return ExecUiHost(argc, argv);
}

}  // namespace brennvale
