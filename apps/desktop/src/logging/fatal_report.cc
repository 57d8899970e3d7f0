#include "logging/fatal_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <time.h>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

int g_log = -1;     // the log file, appended to by the signal handler only
int g_stderr = -1;  // the real stderr
int g_pipe = -1;    // what the process writes to fd 2 arrives here

// The panic being read and not logged yet, for the signal handler: a
// panic's abort usually follows its text before the reader logged it.
constexpr size_t kPendingBytes = 4096;
char g_pending[kPendingBytes];
std::atomic<size_t> g_pending_length{0};
std::atomic<bool> g_pump_done{false};
// The reader holds bytes it read and has not gone through yet.
std::atomic<bool> g_reader_busy{false};

void SetPending(const std::string& text) {
  g_pending_length.store(0);
  const size_t n = std::min(text.size(), kPendingBytes);
  std::memcpy(g_pending, text.data(), n);
  g_pending_length.store(n);
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

// Rust's panic report: "thread 'main' panicked at src/x.rs:1:2:", then the
// message's lines, then a note, a backtrace or nothing.
class PanicLines {
 public:
  void Line(const std::string& line) {
    if (line.find(" panicked at ") != std::string::npos) {
      Flush();
      record_ = line;
      SetPending(record_);
      return;
    }
    if (record_.empty()) return;
    if (line.empty() || line.rfind("note: ", 0) == 0 || line.rfind("stack backtrace:", 0) == 0) {
      Flush();
      return;
    }
    record_ += " " + line;
    SetPending(record_);
  }
  // The start of a line not ended yet, shown while it is pending.
  void Partial(const std::string& line) {
    if (!record_.empty()) SetPending(record_ + " " + line);
  }
  void Flush() {
    if (record_.empty()) return;
    BV_LOG_ERROR("UI toolkit panic: {}", record_);
    record_.clear();
    SetPending({});
  }

 private:
  std::string record_;
};

void Pump() {
  PanicLines panics;
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(g_pipe, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_reader_busy.store(true);
    WriteAll(g_stderr, buffer, size_t(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      panics.Line(line);
      line.clear();
    }
    // A line the abort cuts short is still the panic's.
    if (!line.empty()) panics.Partial(line);
    g_reader_busy.store(false);
  }
  panics.Flush();
  g_pump_done.store(true);
}

// A line built without allocating, for the signal handler.
struct Text {
  char data[8192];
  size_t size = 0;
  void Add(const char* s, size_t n) {
    for (size_t i = 0; i < n && size + 1 < sizeof data; ++i) data[size++] = s[i] == '\n' ? ' ' : s[i];
  }
  void Add(const char* s) { Add(s, std::strlen(s)); }
  void Hex(uintptr_t v) {
    char digits[2 + 2 * sizeof v];
    size_t n = sizeof digits;
    do {
      digits[--n] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    digits[--n] = 'x';
    digits[--n] = '0';
    Add(digits + n, sizeof digits - n);
  }
  void Number(int v) {
    char digits[12];
    size_t n = sizeof digits;
    unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
    do {
      digits[--n] = char('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[--n] = '-';
    Add(digits + n, sizeof digits - n);
  }
};

void OnFatalSignal(int signal, siginfo_t*, void*) {
  // The panic's text was written right before the abort: the reader gets
  // a moment to go through what it read.
  timespec moment{0, 2'000'000};
  nanosleep(&moment, nullptr);
  for (int i = 0; i < 100 && g_reader_busy.load(); ++i) nanosleep(&moment, nullptr);
  static Text text;
  text.size = 0;
  text.Add("[fatal] Fatal signal ");
  text.Number(signal);
  text.Add(" (");
  text.Add(sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
  text.Add(")");
  // The panic text the reader has not logged, then what it has not read.
  if (const size_t pending = g_pending_length.load(); pending > 0) {
    text.Add(": ");
    text.Add(g_pending, pending);
  }
  char unread[2048];
  pollfd ready{g_pipe, POLLIN, 0};
  bool first = true;
  while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
    const ssize_t n = read(g_pipe, unread, sizeof unread);
    if (n <= 0) break;
    WriteAll(g_stderr, unread, size_t(n));
    text.Add(first ? " | " : "");
    text.Add(unread, size_t(n));
    first = false;
  }
  void* frames[48];
  const int count = backtrace(frames, 48);
  text.Add(" | stack:");
  for (int i = 0; i < count; ++i) {
    Dl_info info;
    text.Add(" ");
    if (dladdr(frames[i], &info) && info.dli_fname) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      text.Add(slash ? slash + 1 : info.dli_fname);
      text.Add("+");
      text.Hex(uintptr_t(frames[i]) - uintptr_t(info.dli_fbase));
    } else {
      text.Hex(uintptr_t(frames[i]));
    }
  }
  if (text.size + 1 < sizeof text.data) text.data[text.size++] = '\n';
  WriteAll(g_log, text.data, text.size);
  // SA_RESETHAND put the default action back.
  raise(signal);
}

// What the pipe still holds reaches stderr and the log before the process
// ends: with fd 2 the real stderr again, the reader sees the pipe's end
// (unless a child process still holds it; then it is given a moment).
void DrainAtExit() {
  dup2(g_stderr, STDERR_FILENO);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!g_pump_done.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void InstallSignalHandlers() {
  // An alternate stack, so that a stack overflow is reported too; a
  // sanitizer's own is kept.
  stack_t old_stack{};
  if (sigaltstack(nullptr, &old_stack) == 0 && (old_stack.ss_flags & SS_DISABLE)) {
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
  }
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

bool CaptureFatalReports(const std::string& log_file) {
  static std::once_flag once;
  static bool taken = false;
  std::call_once(once, [&] {
    int fds[2];
    g_log = open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    g_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_log < 0 || g_stderr < 0 || pipe2(fds, O_CLOEXEC) != 0) return;
    if (dup2(fds[1], STDERR_FILENO) < 0) return;
    close(fds[1]);
    g_pipe = fds[0];
    // Loads the unwinder now: the handler must not.
    void* frame[1];
    backtrace(frame, 1);
    std::thread(Pump).detach();
    std::atexit(DrainAtExit);
    InstallSignalHandlers();
    taken = true;
  });
  return taken;
}

}  // namespace brennvale
