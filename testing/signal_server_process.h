#pragma once

// Runs the built brennvale_signal_server as a child process for tests: on
// 127.0.0.1 or ::1, on a port the server picks (or a fixed one, to restart
// on the same address), waits until it listens, and stops it. Every wait is
// bounded. The executable comes from the build; BV_SIGNAL_SERVER_BIN
// overrides the path.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_annotations/thread_annotations.h"

namespace brennvale::testing {

struct SignalServerOptions {
  std::string host = "127.0.0.1";  // "127.0.0.1" or "::1"
  int port = 0;                    // 0: the server picks a free one
  // Certificate and key (PEM). Empty: the server makes a self-signed pair.
  std::string cert_path;
  std::string key_path;
  int heartbeat_seconds = 20;  // 20 or 60 reach the client; others disable it
  // TURN/STUN handed out: e.g. {"--stun", "stun:127.0.0.1:3478",
  // "--turn", "turn:127.0.0.1:3478?transport=udp", "--turn-secret-file", f}.
  // Fault knobs go here as well (see brennvale_signal_server --help):
  // "--fault-withhold-pongs", "--fault-close-code=1012",
  // "--fault-close-after-ms=500", "--fault-refuse-login-retry-after=3",
  // "--fault-refuse-login-count=1", "--fault-delivery-delay-ms=200",
  // "--fault-duplicate-delivery".
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_timeout{15000};
  std::chrono::milliseconds stop_timeout{5000};
};

class SignalServerProcess {
 public:
  explicit SignalServerProcess(SignalServerOptions options);
  ~SignalServerProcess();  // Stop()
  SignalServerProcess(const SignalServerProcess&) = delete;
  SignalServerProcess& operator=(const SignalServerProcess&) = delete;

  // Starts the server and waits until it reports its listening port.
  // Returns false with `error` (and the server's output) on failure.
  bool Start(std::string* error = nullptr);
  // Stops it (SIGTERM: the server closes every connection with 1001
  // "Server shutdown"), waits, then SIGKILL. Returns the exit status, or -1
  // when it had to be killed or was not running.
  int Stop();
  // Stops and starts again on the same port (a server restart).
  bool Restart(std::string* error = nullptr);
  // SIGKILL, no goodbye to the clients (a crash).
  void Kill();
  // SIGUSR1 makes the server close every connection with the configured
  // fault close code (1012 by default).
  bool CloseAllConnections();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& host() const { return options_.host; }
  // "wss://127.0.0.1:PORT" or "wss://[::1]:PORT".
  std::string Url() const;
  // "wss://localhost:PORT": the name the test certificate carries.
  std::string LocalhostUrl() const;
  // Everything the server printed so far (stdout and stderr).
  std::string Output() const;
  // Waits until the output contains `text`, up to `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // The SHA-256 fingerprint the server printed for its certificate.
  std::string Fingerprint() const;

  static std::string ExecutablePath();

 private:
  void ReadOutput(int fd);

  SignalServerOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string output_ GUARDED_BY(mutex_);
  bool eof_ GUARDED_BY(mutex_) = false;
};

}  // namespace brennvale::testing
