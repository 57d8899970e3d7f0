/*
 * Runs helper programs as child processes, waits with a deadline until each is usable, and tears
 * them down again. ChildProcess does the fork, exec and reaping; the server classes build on it
 * and, except for Xvfb, give their program a temporary directory. Readiness is learned in the way
 * each program allows: a line on a pipe, a framed probe window, a socket that accepts, or a D-Bus
 * call. A server's failed Start ends what it began, and Stop ends processes before removing the
 * directory they write to. Export publishes values that Start filled in, so it belongs after a
 * successful Start.
 */
#include "testing/desktop_services.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

// Last: its macros (None, Status, Bool) would meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace brennvale::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollStep = 20ms;

std::string MakeTempDirectory(const char* prefix) {
  // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
  // real path. An empty result tells the caller it failed.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

void RemoveDirectory(fs::path& directory) {
  if (directory.empty()) return;
  std::error_code ec;
  // The error code keeps a failed removal from throwing, which matters because destructors come
  // through here. Clearing the path makes a second call do nothing.
  fs::remove_all(directory, ec);
  directory.clear();
}

// Tries a real connection, because a socket file exists from bind on but refuses clients until its
// server listens.
bool SocketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too: the last byte of sun_path stays zero to end the string.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// Reads one line from `fd` until `deadline`; empty on timeout or EOF first.
std::string ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The cast drops fractions, so 0.4 ms left becomes 0, and a deadline passed since the loop
    // test gives a negative number, which poll takes as no limit. The minimum of 1 rules out both
    // a busy loop and an endless wait.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe. At end of file an
    // unfinished line is thrown away: "12" without its newline gives an empty result.
    if (read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// The current environment with NAME=VALUE overrides applied.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  // Keyed by name, so each variable appears once: an inherited DISPLAY=:0 and an override
  // DISPLAY=:7 leave only the second. Among repeated overrides the last wins.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string item(*entry);
    merged[item.substr(0, item.find('='))] = item;
  }
  for (const std::string& item : overrides) merged[item.substr(0, item.find('='))] = item;
  std::vector<std::string> result;
  result.reserve(merged.size());
  for (auto& [name, item] : merged) result.push_back(std::move(item));
  return result;
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

// The source is left with -1, so its destructor does not stop the child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must end first; overwriting its pid would leave it running with nobody
    // to reap it.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

// True means only that the fork worked. A program that cannot be executed shows up later as exit
// code 127. A child that has exited but was not yet reaped by Running, Wait or Stop still counts
// as running here.
bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  if (pid_ > 0 || argv.empty()) return false;
  // Everything the child needs is built before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the fork; exec does not write through them.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> environment = MergedEnvironment(options.env);
  std::vector<char*> envp;
  for (const std::string& item : environment) envp.push_back(const_cast<char*>(item.c_str()));
  envp.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    close(null);
    return false;
  }
  if (pid == 0) {
    // Covers only a parent that dies after this call, so the next line catches one that died
    // before it: getppid then no longer gives the pid saved ahead of the fork. Linux ties the
    // signal to the thread that forked, so Start belongs on a thread that lives as long as the
    // child is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    // The copies dup2 makes do not inherit close-on-exec, so 0, 1 and 2 survive the exec while the
    // originals close.
    dup2(options.stdin_fd >= 0 ? options.stdin_fd : null, 0);
    dup2(options.stdout_fd >= 0 ? options.stdout_fd : null, 1);
    dup2(options.stderr_fd >= 0 ? options.stderr_fd : null, 2);
    // Cleared in the child only: the parent's descriptors keep the flag and do not leak into other
    // children.
    for (const int fd : options.keep_fds) fcntl(fd, F_SETFD, 0);
    // The program is looked up in this process's PATH; a PATH among the overrides reaches the
    // child but does not change the search.
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  close(null);
  pid_ = pid;
  status_ = -1;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child lives. Once it is reaped the system may reuse the pid, so pid_
  // is dropped here and later signals cannot hit a stranger; the status stays for Wait.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls Running, which does the reaping, and returns the raw status: exit code 3 comes back as 768
// and needs WEXITSTATUS. With no child running it returns at once with the last status recorded,
// or -1.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  // A child that already exited is reaped by this check and also gives -1; Wait still returns its
  // status.
  if (!Running()) return -1;
  kill(pid_, SIGTERM);
  const int status = Wait(grace);
  // Only -1 with pid_ still set means the grace ran out; otherwise Wait has reaped the child.
  if (status != -1 || pid_ <= 0) return status;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so a blocking wait is enough, and it leaves no zombie.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  ChildProcess child;
  ChildProcess::Options options;
  options.stdout_fd = fds[1];
  const bool started = child.Start(argv, options);
  // The parent's write end must go, or the read below would never see end of file after the child
  // exits.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return -1;
  }
  const auto deadline = Clock::now() + timeout;
  std::string text;
  char buffer[4096];
  // Output is drained while the command runs, since a full pipe would block it before it could
  // exit. The loop ends at end of file or at the deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // What remains of the same deadline, not a fresh timeout. At 0, Wait still checks once whether
  // the child has ended.
  const auto left = std::max<std::chrono::milliseconds::rep>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
  const int status = child.Wait(std::chrono::milliseconds(left));
  if (status == -1) {
    child.Stop(100ms);
    return -1;
  }
  // Filled for a failing exit code too, but left untouched on a timeout. A command ended by a
  // signal gives -1.
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- Xvfb

XvfbServer::~XvfbServer() { Stop(); }

bool XvfbServer::Start(const Options& options, std::string* error) {
  const auto deadline = Clock::now() + options.start_timeout;
  std::string why;
  // An Xvfb that ends before reporting lost a race for a display number
  // with one that started beside it: the next try picks another.
  for (int attempt = 0; attempt < 3 && Clock::now() < deadline; ++attempt) {
    if (StartOnce(options, deadline, &why)) return true;
    // A prefix test on the message, so the words "Xvfb ended" in StartOnce decide whether to retry
    // and must stay the same in both places. All tries share one deadline.
    if (why.rfind("Xvfb ended", 0) != 0) break;
  }
  if (error) *error = why;
  return false;
}

bool XvfbServer::StartOnce(const Options& options, Clock::time_point deadline, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  // Its complaints, for the failure's message.
  char log_path[] = "/tmp/bv_xvfb_XXXXXX";
  const int log = mkostemp(log_path, O_CLOEXEC);
  // Unlinked at once: the open descriptors keep the file usable, and nothing stays in /tmp however
  // the test ends.
  if (log >= 0) unlink(log_path);
  // Xvfb picks a free display and prints its number once it accepts clients.
  // No reset when the last client leaves: a probe connecting then finds no
  // extensions, and servers in other network namespaces take the same
  // number and compile their keymaps to the same file, so the keymap a
  // reset compiles again can be another's half-written one, which kills it.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                       std::to_string(options.depth),
                                   "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  ChildProcess::Options child;
  // argv names this descriptor by number, so the child must keep it open under the same number.
  child.keep_fds = {fds[1]};
  child.stderr_fd = log;
  const bool started = process_.Start(argv, child);
  // With this copy closed, Xvfb holds the write end alone, and its death ends ReadLine at once
  // instead of at the deadline.
  close(fds[1]);
  const std::string number = started ? ReadLine(fds[0], deadline) : std::string();
  close(fds[0]);
  if (number.empty()) {
    // An end of the pipe before the deadline: Xvfb closed it, ending.
    const bool ended = started && Clock::now() < deadline;
    // Stopped before the log is read, so its last words are in it.
    process_.Stop();
    std::string said;
    if (log >= 0) {
      char buffer[2048];
      // The child shares this file offset, which stands after its output; pread at 0 reads from
      // the start without relying on it.
      const ssize_t n = pread(log, buffer, sizeof buffer, 0);
      if (n > 0) said.assign(buffer, static_cast<size_t>(n));
    }
    *error = !started ? "Xvfb could not be started"
             : ended  ? "Xvfb ended before reporting a display: " + said
                      : "Xvfb did not report a display in time: " + said;
    if (log >= 0) close(log);
    return false;
  }
  if (log >= 0) close(log);
  display_ = ":" + number;
  return true;
}

void XvfbServer::Stop() {
  process_.Stop();
  display_.clear();
}

void XvfbServer::Export() const {
  setenv("DISPLAY", display_.c_str(), 1);
  // Toolkits that prefer Wayland would otherwise pass over the X server just named.
  unsetenv("WAYLAND_DISPLAY");
}

// ---------------------------------------------------------------- openbox

namespace {

// The process id the screen's openbox puts on the root window, or -1.
long ScreenOpenboxPid(Display* x) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  // Asks for a single 32-bit item; a missing property or another type leaves count at 0 and the
  // result at -1, which matches no running child.
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_OPENBOX_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    // Xlib hands out format 32 data as an array of long, even where long has 64 bits.
    pid = *reinterpret_cast<const long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

}  // namespace

OpenboxWindowManager::~OpenboxWindowManager() { Stop(); }

bool OpenboxWindowManager::Start(const std::string& display, const std::string& rc_xml, std::string* error,
                                 std::chrono::milliseconds timeout) {
  const auto fail = [&](const std::string& why) {
    // Said reads the log inside directory_, so the message must be put together before Stop
    // removes it.
    if (error) *error = why + Said();
    Stop();
    return false;
  };
  directory_ = MakeTempDirectory("bv_openbox_");
  if (directory_.empty()) return fail("no temporary directory");
  std::vector<std::string> argv = {"openbox", "--sm-disable"};
  if (!rc_xml.empty()) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openbox reads it.
    std::ofstream(directory_ / "rc.xml") << rc_xml;
    argv.insert(argv.end(), {"--config-file", (directory_ / "rc.xml").string()});
  }
  // Both outputs go to one descriptor and keep their order. If the open fails, -1 makes Start use
  // /dev/null instead.
  const int log = open((directory_ / "openbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ChildProcess::Options child;
  child.stdout_fd = log;
  child.stderr_fd = log;
  child.env = {"DISPLAY=" + display};
  const bool started = process_.Start(argv, child);
  if (log >= 0) close(log);
  if (!started) return fail("openbox could not be started");

  Display* x = XOpenDisplay(display.c_str());
  if (!x) return fail("cannot open the display " + display);
  // Probe windows until openbox frames one it was asked to frame by its
  // event loop: a window mapped during openbox's start-up can stay
  // unframed, and one mapped before then is framed by the start-up itself,
  // which may still go on. So once a probe is framed, the next one made
  // must be framed too; a new probe every second while none is.
  const auto deadline = Clock::now() + timeout;
  std::vector<Window> probes;
  auto next_probe = Clock::now();
  // Index of the first probe made after a framing was seen; SIZE_MAX until then. If probe 1 of 0
  // and 1 is framed, this becomes 2, and only probe 2 or a later one can end the wait.
  size_t made_after_framing = SIZE_MAX;
  bool framed = false;
  while (!framed && Clock::now() < deadline && process_.Running()) {
    if (Clock::now() >= next_probe) {
      const Window probe = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 16, 16, 0, 0, 0);
      XStoreName(x, probe, "window manager probe");
      XMapWindow(x, probe);
      // Makes sure the server has handled the map request before the tree is queried.
      XSync(x, False);
      probes.push_back(probe);
      next_probe = Clock::now() + 1s;
    }
    // Framed by this openbox, not by one already on the screen.
    if (ScreenOpenboxPid(x) == process_.pid()) {
      bool any = false;
      for (size_t i = 0; i < probes.size(); ++i) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        // A window manager frames a window by giving it a new parent, so a parent other than the
        // root means framed.
        if (XQueryTree(x, probes[i], &root, &parent, &children, &count) && parent != root) {
          any = true;
          if (made_after_framing != SIZE_MAX && i >= made_after_framing) framed = true;
        }
        if (children) XFree(children);
      }
      if (any && made_after_framing == SIZE_MAX) {
        made_after_framing = probes.size();
        // Makes the deciding probe due on the next pass instead of up to a second later.
        next_probe = Clock::now();
      }
    }
    if (!framed) std::this_thread::sleep_for(kPollStep);
  }
  // The probes go before Start returns, so the caller's windows do not share the screen with them.
  for (const Window probe : probes) XDestroyWindow(x, probe);
  XSync(x, False);
  XCloseDisplay(x);
  if (framed) return true;
  return fail(process_.Running() ? "openbox took in no window" : "openbox ended");
}

std::string OpenboxWindowManager::Said() const {
  if (directory_.empty()) return {};
  std::ifstream in(directory_ / "openbox.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? std::string() : "; openbox said: " + text;
}

void OpenboxWindowManager::Stop() {
  // openbox has its log and configuration in the directory, so it ends first.
  process_.Stop();
  RemoveDirectory(directory_);
}

// ---------------------------------------------------------------- PulseAudio

PulseAudioServer::~PulseAudioServer() { Stop(); }

bool PulseAudioServer::Start(const Options& options, std::string* error) {
  directory_ = MakeTempDirectory("bv_pulse_");
  if (directory_.empty()) {
    if (error) *error = "no temporary directory";
    return false;
  }
  std::error_code ec;
  fs::create_directories(directory_ / "home", ec);
  fs::create_directories(directory_ / "runtime", ec);
  const std::string socket_path = (directory_ / "native").string();
  // With -n the default script is not loaded, so the modules come from the -L options here.
  // Anonymous access lets clients in without the server's cookie, which Export and Pactl rely on:
  // they name a cookie file of their own.
  std::vector<std::string> argv = {"pulseaudio",        "--daemonize=no",  "--system=no",
                                   "-n",                "--exit-idle-time=-1", "--disallow-exit",
                                   "--use-pid-file=no", "--log-target=stderr", "-L",
                                   "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path};
  for (const NullSink& sink : options.null_sinks) {
    // Two levels of quoting: the module argument, then the property list
    // inside it, so a description may hold spaces.
    argv.push_back("-L");
    // A description My sink becomes sink_properties='device.description="My sink"'. It must not
    // contain quotes itself, as they would end one of the two levels early.
    argv.push_back("module-null-sink sink_name=" + sink.name + " sink_properties='device.description=\"" +
                   sink.description + "\"'");
  }
  for (const std::string& module : options.modules) {
    argv.push_back("-L");
    argv.push_back(module);
  }
  ChildProcess::Options child;
  // Points the home, runtime, cookie and configuration paths into the temporary directory, away
  // from the user's own.
  child.env = {"HOME=" + (directory_ / "home").string(), "XDG_RUNTIME_DIR=" + (directory_ / "runtime").string(),
               "PULSE_RUNTIME_PATH=" + (directory_ / "runtime").string(),
               "PULSE_COOKIE=" + (directory_ / "home" / "cookie").string(),
               "XDG_CONFIG_HOME=" + (directory_ / "home" / ".config").string()};
  if (!process_.Start(argv, child)) {
    if (error) *error = "pulseaudio could not be started";
    Stop();
    return false;
  }
  const auto deadline = Clock::now() + options.start_timeout;
  while (!SocketAccepts(socket_path)) {
    // A server that has died ends the wait at once rather than at the deadline.
    if (!process_.Running() || Clock::now() >= deadline) {
      if (error) *error = "PulseAudio did not open its socket in time";
      Stop();
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // Set before the check below, because Pactl passes it to pactl.
  server_ = "unix:" + socket_path;
  // A module line PulseAudio cannot parse is skipped, not fatal: check that
  // every sink asked for is there.
  std::string sinks;
  if (Pactl({"list", "short", "sinks"}, &sinks) != 0) {
    if (error) *error = "pactl could not list the sinks";
    Stop();
    return false;
  }
  for (const NullSink& sink : options.null_sinks) {
    // The short list separates its columns with tabs. Matching both tabs compares the whole name,
    // so bv_null is not found in a line for bv_null2.
    if (sinks.find("\t" + sink.name + "\t") == std::string::npos) {
      if (error) *error = "PulseAudio has no sink " + sink.name;
      Stop();
      return false;
    }
  }
  return true;
}

void PulseAudioServer::Stop() {
  process_.Stop();
  server_.clear();
  RemoveDirectory(directory_);
}

void PulseAudioServer::Export(bool own_home) const {
  setenv("PULSE_SERVER", server_.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (directory_ / "client-runtime").c_str(), 1);
  setenv("PULSE_COOKIE", (directory_ / "client-cookie").c_str(), 1);
  // Without own_home the caller's HOME and XDG_RUNTIME_DIR stay as they are.
  if (own_home) {
    setenv("HOME", (directory_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (directory_ / "runtime").c_str(), 1);
  }
}

int PulseAudioServer::Pactl(const std::vector<std::string>& args, std::string* output) const {
  // RunCommand takes no environment, so env sets the variables for pactl alone. They match those
  // of Export but do not depend on it having been called.
  std::vector<std::string> argv = {"env", "PULSE_RUNTIME_PATH=" + (directory_ / "client-runtime").string(),
                                   "PULSE_COOKIE=" + (directory_ / "client-cookie").string(), "pactl",
                                   "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, output);
}

// ---------------------------------------------------------------- D-Bus

namespace {

// A private connection to the bus at `address`, or null.
GDBusConnection* Connect(const std::string& address) {
  GError* error = nullptr;
  // The message bus flag makes GLib register with the bus, without which the bus would not route
  // calls. The connection is not the shared one from g_bus_get, so Call may close it without
  // disturbing other users.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return connection;
}

// Calls a method and returns its reply, or null (bounded by one second).
GVariant* Call(const std::string& address, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
  GDBusConnection* connection = Connect(address);
  if (!connection) {
    // g_variant_new returns a floating reference that the call would have consumed. With no call
    // made, it is sunk and released here so it does not leak.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GError* error = nullptr;
  // NO_AUTO_START lets a readiness check observe a service without launching it.
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (error) g_error_free(error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return reply;
}

}  // namespace

namespace {

// A session bus that activates the machine's services except the secret
// service: activated on demand, gnome-keyring would run outside the test's
// control and make a keyring in the real HOME. Tests that want one start it
// themselves (Options::secret_service).
fs::path WriteBusConfig(const fs::path& directory) {
  std::error_code ec;
  const fs::path services = directory / "services";
  fs::create_directories(services, ec);
  if (ec) return {};
  // If the folder is missing, the error code makes the iterator an end iterator: the loop does
  // nothing and the bus simply has no services to activate.
  for (const auto& entry : fs::directory_iterator("/usr/share/dbus-1/services", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("org.freedesktop.secrets.", 0) == 0 || name.rfind("org.gnome.keyring", 0) == 0 ||
        name.rfind("org.freedesktop.impl.portal.Secret.", 0) == 0)
      continue;
    // A separate code per link, so one that fails leaves out that service and the rest are still
    // linked.
    std::error_code link_error;
    fs::create_symlink(entry.path(), services / name, link_error);
  }
  const fs::path config = directory / "session.conf";
  std::ofstream out(config);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <keep_umask/>\n"
         "  <listen>unix:dir="
      << directory.string()
      << "</listen>\n"
         "  <servicedir>"
      << services.string()
      << "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  // Closing flushes the file, so a write that fails only now still shows in the stream's state and
  // gives an empty path.
  out.close();
  return out ? config : fs::path();
}

}  // namespace

SessionBus::~SessionBus() { Stop(); }

bool SessionBus::Start(const Options& options, std::string* error) {
  directory_ = MakeTempDirectory("bv_bus_");
  if (directory_.empty()) {
    if (error) *error = "no temporary directory";
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    Stop();
    return false;
  }
  const fs::path config = WriteBusConfig(directory_);
  if (config.empty()) {
    if (error) *error = "cannot write the bus configuration";
    close(fds[0]);
    close(fds[1]);
    Stop();
    return false;
  }
  // Services the bus starts (the accessibility bus among them) keep their
  // sockets in its runtime folder: by default they would use ~/.cache, named
  // only by the display number, which other tests' displays reuse.
  std::error_code ec;
  fs::create_directories(directory_ / "runtime", ec);
  // Runtime directories are expected to be open to their owner only.
  fs::permissions(directory_ / "runtime", fs::perms::owner_all, ec);
  ChildProcess::Options child;
  child.keep_fds = {fds[1]};
  child.env = {"XDG_RUNTIME_DIR=" + (directory_ / "runtime").string()};
  // Their settings too (dconf, the accessibility switches): without a
  // folder of the caller's they would land in the real user's and change
  // every later test's toolkit.
  if (!std::getenv("XDG_CONFIG_HOME")) child.env.push_back("XDG_CONFIG_HOME=" + (directory_ / "config").string());
  const bool started = bus_.Start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nosyslog",
                                   "--print-address=" + std::to_string(fds[1]),
                                   "--address=unix:dir=" + directory_.string()},
                                  child);
  // As with Xvfb, the daemon's death then ends the read early.
  close(fds[1]);
  // One deadline covers the bus and the secret service: what the bus uses up is missing for the
  // keyring.
  const auto deadline = Clock::now() + options.start_timeout;
  address_ = started ? ReadLine(fds[0], deadline) : std::string();
  close(fds[0]);
  if (address_.empty()) {
    if (error) *error = started ? "dbus-daemon did not report its address in time" : "dbus-daemon could not be started";
    Stop();
    return false;
  }
  if (options.secret_service && !StartSecretService(deadline, error)) {
    Stop();
    return false;
  }
  return true;
}

// Needs address_ to be set, since the daemon finds the bus through it. On failure the caller runs
// Stop, which ends the daemon and resets the flag.
bool SessionBus::StartSecretService(Clock::time_point deadline, std::string* error) {
  std::error_code ec;
  for (const char* sub : {"home", "data"}) fs::create_directories(directory_ / sub, ec);
  // The daemon reads the login password on stdin and creates the default
  // collection with it, unlocked. A throw-away keyring needs a throw-away
  // password; it must not be empty or no collection is made.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return false;
  }
  ChildProcess::Options child;
  child.stdin_fd = in[0];
  child.env = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (directory_ / "home").string(),
               "XDG_DATA_HOME=" + (directory_ / "data").string(),
               "XDG_RUNTIME_DIR=" + (directory_ / "runtime").string()};
  const bool started =
      keyring_.Start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, child);
  close(in[0]);
  if (started) {
    const char password[] = "test-keyring";
    // Leaves out the terminating zero. These few bytes fit in the pipe, so the write does not wait
    // for the daemon, and closing the end afterwards marks the end of the password.
    const ssize_t written = write(in[1], password, sizeof(password) - 1);
    (void)written;
  }
  close(in[1]);
  if (!started) {
    if (error) *error = "gnome-keyring-daemon could not be started";
    return false;
  }
  // Makes Export point HOME and the data and runtime folders at the ones the keyring was given.
  secret_service_ = true;
  while (!DefaultCollectionReady()) {
    if (!keyring_.Running() || Clock::now() >= deadline) {
      if (error) *error = "the secret service did not come up in time";
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool SessionBus::DefaultCollectionReady() const {
  // The daemon can own its name before the collection exists, so both are checked, the cheaper
  // question first.
  if (!NameHasOwner("org.freedesktop.secrets")) return false;
  GVariant* reply = Call(address_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (!reply) return false;
  const gchar* path = nullptr;
  // The & borrows the string from the reply, so it must be compared before the reply is released.
  g_variant_get(reply, "(&o)", &path);
  // The secret service answers "/" for an alias that has no collection.
  const bool ready = path && std::strcmp(path, "/") != 0;
  g_variant_unref(reply);
  return ready;
}

// Asks the bus itself, not the named service. A bus that cannot be reached or does not answer
// counts as no owner.
bool SessionBus::NameHasOwner(const std::string& name) const {
  if (address_.empty()) return false;
  GVariant* reply = Call(address_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
  if (!reply) return false;
  // GLib writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void SessionBus::Stop() {
  // The keyring is a client of the bus, so it ends while the bus still runs; the directory both
  // use goes last.
  keyring_.Stop();
  bus_.Stop();
  address_.clear();
  secret_service_ = false;
  RemoveDirectory(directory_);
}

void SessionBus::Export() const {
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (secret_service_) {
    setenv("HOME", (directory_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (directory_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (directory_ / "runtime").c_str(), 1);
  }
}

}  // namespace brennvale::testing
