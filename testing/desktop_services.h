#pragma once

// Private desktop services for tests: an X server (Xvfb), a sound server
// (user-mode PulseAudio with null sinks) and a D-Bus session bus, optionally
// with gnome-keyring's secret service. Each runs as a child of the test in
// its own temporary directory, touches nothing of the machine's, is waited
// for with a bound and stopped by its destructor. Export() points this
// process's environment at the service, so SDL3, Xlib, libpulse and libsecret
// find it; children started afterwards inherit it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brennvale::testing {

// A child process that gets SIGTERM when the test process dies.
class ChildProcess {
 public:
  struct Options {
    int stdin_fd = -1;   // -1: /dev/null
    int stdout_fd = -1;  // -1: /dev/null
    int stderr_fd = -1;  // -1: /dev/null
    // Descriptors the child keeps open (all others are close-on-exec).
    std::vector<int> keep_fds;
    // Extra NAME=VALUE pairs set in the child only.
    std::vector<std::string> env;
  };

  ChildProcess() = default;
  ~ChildProcess();  // Stop()
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] from PATH. False when fork fails or a child is running.
  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }
  // SIGTERM, then SIGKILL after `grace`. The exit status as waitpid gives
  // it, or -1 when nothing was running or it had to be killed.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits up to `timeout` for the child to exit by itself; its status or -1.
  int Wait(std::chrono::milliseconds timeout);
  // True while the child has not exited (reaps it when it has).
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs argv to completion with a bound; its exit status (or -1 on timeout,
// when it is killed) and, when `output` is given, its stdout.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

class XvfbServer {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    int depth = 24;
    // e.g. {"+extension", "RANDR"} or "-dpi", "96".
    std::vector<std::string> extra_args;
    std::chrono::milliseconds start_timeout{10000};
  };

  // A screen of the given size, the other options as they are.
  static Options Screen(int width, int height) {
    Options options;
    options.width = width;
    options.height = height;
    return options;
  }

  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts Xvfb on a display number it picks itself and waits until it
  // accepts clients. False with `error` on failure.
  bool Start(const Options& options, std::string* error = nullptr);
  bool Start(std::string* error = nullptr) { return Start(Options{}, error); }
  void Stop();
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_.pid(); }
  // DISPLAY=display(), WAYLAND_DISPLAY unset.
  void Export() const;

 private:
  bool StartOnce(const Options& options, std::chrono::steady_clock::time_point deadline, std::string* error);

  ChildProcess process_;
  std::string display_;
};

// openbox on a display, started and ready: it has taken in a window of its
// own. A window mapped while openbox starts up can be lost (openbox sees
// neither the map request nor a mapped window), so a caller's windows wait
// for this.
class OpenboxWindowManager {
 public:
  OpenboxWindowManager() = default;
  ~OpenboxWindowManager();
  OpenboxWindowManager(const OpenboxWindowManager&) = delete;
  OpenboxWindowManager& operator=(const OpenboxWindowManager&) = delete;

  // `rc_xml`: an openbox configuration, empty for openbox's own. False
  // with `error` (what openbox printed) on failure.
  bool Start(const std::string& display, const std::string& rc_xml, std::string* error,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Stop();
  bool Running() { return process_.Running(); }

 private:
  std::string Said() const;

  ChildProcess process_;
  std::filesystem::path directory_;
};

class PulseAudioServer {
 public:
  struct NullSink {
    std::string name;
    std::string description;  // spaces allowed
  };
  struct Options {
    std::vector<NullSink> null_sinks = {{"bv_null", "Brennvale null sink"}};
    // Extra "-L" module lines, e.g. "module-null-source source_name=x".
    std::vector<std::string> modules;
    std::chrono::milliseconds start_timeout{10000};
  };

  PulseAudioServer() = default;
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // Starts PulseAudio in user mode with its own runtime directory and home
  // and waits until its socket accepts connections.
  bool Start(const Options& options, std::string* error = nullptr);
  bool Start(std::string* error = nullptr) { return Start(Options{}, error); }
  void Stop();
  // "unix:/tmp/.../native"
  const std::string& server() const { return server_; }
  const std::filesystem::path& directory() const { return directory_; }
  // PULSE_SERVER=server(), and the clients' runtime folder and cookie under
  // directory() (else every client of a process without XDG_RUNTIME_DIR
  // makes a folder in /tmp and a cookie in the real home); with `own_home`,
  // also HOME and XDG_RUNTIME_DIR under directory().
  void Export(bool own_home = true) const;
  // Runs pactl against this server; its exit status and stdout.
  int Pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;

 private:
  ChildProcess process_;
  std::filesystem::path directory_;
  std::string server_;
};

class SessionBus {
 public:
  struct Options {
    // Starts gnome-keyring's secret service on the bus with an unlocked
    // default ("login") collection in a private data directory.
    bool secret_service = false;
    std::chrono::milliseconds start_timeout{15000};
  };

  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Start(const Options& options, std::string* error = nullptr);
  bool Start(std::string* error = nullptr) { return Start(Options{}, error); }
  void Stop();
  const std::string& address() const { return address_; }
  const std::filesystem::path& directory() const { return directory_; }
  // DBUS_SESSION_BUS_ADDRESS=address(); with the secret service also HOME,
  // XDG_DATA_HOME and XDG_RUNTIME_DIR under directory(), where the keyring
  // keeps its files.
  void Export() const;
  // Whether a name has an owner on the bus (bounded call).
  bool NameHasOwner(const std::string& name) const;

 private:
  bool StartSecretService(std::chrono::steady_clock::time_point deadline, std::string* error);
  bool DefaultCollectionReady() const;

  ChildProcess bus_;
  ChildProcess keyring_;
  std::filesystem::path directory_;
  std::string address_;
  bool secret_service_ = false;
};

}  // namespace brennvale::testing
