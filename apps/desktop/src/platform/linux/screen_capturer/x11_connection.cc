#include "platform/linux/screen_capturer/x11_connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xge.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "logging/app_logger.h"

namespace brennvale {

namespace {

std::mutex& ErrorsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Last protocol error per connection; guarded by ErrorsMutex().
std::map<Display*, int>& Errors() {
  static auto* errors = new std::map<Display*, int>();
  return *errors;
}

// Connections inside an X11ErrorTrap, with its depth; guarded by ErrorsMutex().
std::map<Display*, int>& Trapped() {
  static auto* trapped = new std::map<Display*, int>();
  return *trapped;
}

struct LoggedError {
  int code = 0, request = 0;
  unsigned long resource = 0;
};

// Xlib's default handler would end the process: an error is recorded, and
// one outside a trap is logged unless it repeats the last one logged (a
// call made every tick on a window that went away).
int OnProtocolError(Display* display, XErrorEvent* event) {
  static LoggedError last;
  {
    std::lock_guard lock(ErrorsMutex());
    Errors()[display] = event->error_code;
    if (Trapped().count(display)) return 0;
    if (last.code == event->error_code && last.request == event->request_code && last.resource == event->resourceid) {
      return 0;
    }
    last = {event->error_code, event->request_code, event->resourceid};
  }
  // XGetErrorText would ask the server again from inside its own handler.
  BV_LOG_WARN("X protocol error {} of request {}.{} on resource 0x{:x}", int(event->error_code),
              int(event->request_code), int(event->minor_code), event->resourceid);
  return 0;
}

// The connections opened as X11Connection; guarded by ErrorsMutex().
std::set<Display*>& Owned() {
  static auto* owned = new std::set<Display*>();
  return *owned;
}

std::mutex& LookMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Every live TickLookSocket, for the tick's look; guarded by LookMutex().
std::vector<TickLookSocket*>& LookedSockets() {
  static auto* looked = new std::vector<TickLookSocket*>();
  return *looked;
}

std::atomic<uint64_t> g_looks{0};
// The look this thread is inside (0: none).
thread_local uint64_t t_look = 0;

std::atomic<ForeignX11LossHandler> g_foreign_loss{nullptr};
std::atomic<bool> g_foreign_lost{false};

int OnIoError(Display* display) {
  {
    std::lock_guard lock(ErrorsMutex());
    // Xlib calls the connection's exit handler next, which returns instead
    // of ending the process.
    if (Owned().count(display)) return 0;
  }
  // Someone else's connection: Xlib's exit handler ends the process next.
  if (!g_foreign_lost.exchange(true))
    BV_LOG_WARN("X server connection lost (the display {} of the user interface)", DisplayString(display));
  if (ForeignX11LossHandler handler = g_foreign_loss.load()) handler();
  return 0;
}

}  // namespace

void InstallX11ErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&OnProtocolError);
    XSetIOErrorHandler(&OnIoError);
  });
}

void SetForeignX11LossHandler(ForeignX11LossHandler handler) { g_foreign_loss.store(handler); }

namespace {
std::atomic<X11Connection*> g_program_display{nullptr};
std::atomic<bool> g_program_display_told{false};
}  // namespace

void StopWatchingProgramDisplay() {
  delete g_program_display.exchange(nullptr);
  g_program_display_told.store(false);
}

void WatchProgramDisplay() {
  if (g_program_display.load()) return;
  if (std::unique_ptr<X11Connection> watch = X11Connection::Open()) g_program_display.store(watch.release());
}

bool ProgramDisplayGone() {
  X11Connection* watch = g_program_display.load();
  if (!watch) return false;
  if (watch->alive()) {
    // The tick's look polled this connection too.
    if (watch->QuietInLook()) return false;
    pollfd fd{ConnectionNumber(watch->display()), POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) return false;
    // Events every client gets, or the end of the stream.
    while (watch->alive() && XPending(watch->display()) > 0) {
      XEvent event;
      XNextEvent(watch->display(), &event);
    }
    if (watch->alive()) return false;
  }
  if (!g_program_display_told.exchange(true)) {
    BV_LOG_WARN("X server connection lost (the display {} of the user interface)", DisplayString(watch->display()));
    if (ForeignX11LossHandler handler = g_foreign_loss.load()) handler();
  }
  return true;
}

bool ReclaimX11IoErrorHandler() {
  InstallX11ErrorHandlers();
  return XSetIOErrorHandler(&OnIoError) != &OnIoError;
}

bool ReclaimX11ErrorHandlers() {
  InstallX11ErrorHandlers();
  const bool protocol = XSetErrorHandler(&OnProtocolError) != &OnProtocolError;
  const bool io = XSetIOErrorHandler(&OnIoError) != &OnIoError;
  return protocol || io;
}

namespace {

void IgnoreHolderLoss(Display*, void*) {}

// libXi and libXext's generic event part each keep one process-wide list
// of the connections that took up their extension (a connection's first
// XInput question does both) and free it when the last of them closes,
// without a lock against another thread's first question on its own
// connection at that moment: that thread then reads the freed list. One
// connection that took up both and is never closed keeps the lists for the
// whole process. It sends nothing after its questions, so its server's end
// goes unnoticed on it.
void HoldExtensionLists(const std::string& display_name) {
  static std::atomic<bool> held{false};
  if (held.load(std::memory_order_acquire)) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (held.load(std::memory_order_relaxed)) return;
  Display* holder = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!holder) return;
  XSetIOErrorExitHandler(holder, &IgnoreHolderLoss, nullptr);
  {
    std::lock_guard errors_lock(ErrorsMutex());
    Owned().insert(holder);
  }
  int event_base = 0;
  int error_base = 0;
  XGEQueryExtension(holder, &event_base, &error_base);
  int major = 2;
  int minor = 2;
  XIQueryVersion(holder, &major, &minor);
  held.store(true, std::memory_order_release);
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::Open(const std::string& display_name) {
  InstallX11ErrorHandlers();
  HoldExtensionLists(display_name);
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &X11Connection::OnIoErrorExit, this);
  {
    std::lock_guard lock(ErrorsMutex());
    Owned().insert(display_);
  }
  look_socket_.emplace(ConnectionNumber(display_));
}

X11Connection::~X11Connection() {
  // Before its socket closes: a look polls only open ones.
  look_socket_.reset();
  XCloseDisplay(display_);
  std::lock_guard lock(ErrorsMutex());
  Errors().erase(display_);
  Owned().erase(display_);
}

bool X11Connection::QuietInLook() const { return !look_socket_->MayRead(); }

int X11Connection::Pending() {
  // Untouched since XPending last found nothing (no request queued, no
  // reply read): whatever came since is still in the socket, where the
  // look saw nothing. A reply read may have brought events with it into
  // XCB's own queue, which the socket no longer shows.
  if (QuietInLook() && QLength(display_) == 0 && NextRequest(display_) == request_mark_ &&
      LastKnownRequestProcessed(display_) == read_mark_) {
    return 0;
  }
  const int queued = XPending(display_);
  if (queued == 0) {
    request_mark_ = NextRequest(display_);
    read_mark_ = LastKnownRequestProcessed(display_);
    look_socket_->MarkDrained();
  }
  return queued;
}

X11TickLook::X11TickLook() {
  if (t_look != 0) return;
  outer_ = true;
  const uint64_t look = g_looks.fetch_add(1) + 1;
  std::lock_guard lock(LookMutex());
  // Kept from look to look; guarded by LookMutex().
  static auto* polled_store = new std::vector<TickLookSocket*>();
  static auto* fds_store = new std::vector<pollfd>();
  std::vector<TickLookSocket*>& polled = *polled_store;
  std::vector<pollfd>& fds = *fds_store;
  polled.clear();
  fds.clear();
  for (TickLookSocket* socket : LookedSockets()) {
    if (!socket->polled_.load()) continue;
    polled.push_back(socket);
    fds.push_back({socket->fd_, POLLIN, 0});
  }
  // A failed poll leaves every socket to its read (a connection to XPending).
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) >= 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) polled[i]->quiet_in_look_.store(look, std::memory_order_relaxed);
    }
  }
  t_look = look;
}

X11TickLook::~X11TickLook() {
  if (outer_) t_look = 0;
}

TickLookSocket::TickLookSocket(int fd) : fd_(fd) {
  std::lock_guard lock(LookMutex());
  LookedSockets().push_back(this);
}

TickLookSocket::~TickLookSocket() {
  std::lock_guard lock(LookMutex());
  std::vector<TickLookSocket*>& looked = LookedSockets();
  looked.erase(std::remove(looked.begin(), looked.end(), this), looked.end());
}

bool TickLookSocket::MayRead() const {
  const uint64_t look = t_look;
  return look == 0 || quiet_in_look_.load(std::memory_order_relaxed) != look;
}

void TickLookSocket::MarkDrained() {
  if (const uint64_t look = t_look; look != 0) quiet_in_look_.store(look, std::memory_order_relaxed);
}

void X11Connection::OnIoErrorExit(Display* display, void* self) {
  auto* connection = static_cast<X11Connection*>(self);
  if (!connection->lost_.exchange(true)) BV_LOG_WARN("X server connection lost");
  // Xlib took the display's lock for a process about to end, and keeps it
  // when this returns: every other thread's next call on the connection
  // (the destructor's close too) would wait for it for good.
  XUnlockDisplay(display);
}

X11ErrorTrap::X11ErrorTrap(X11Connection& connection) : connection_(connection) {
  std::lock_guard lock(ErrorsMutex());
  ++Trapped()[connection_.display_];
}

X11ErrorTrap::~X11ErrorTrap() {
  if (connection_.alive()) XSync(connection_.display_, False);
  std::lock_guard lock(ErrorsMutex());
  if (--Trapped()[connection_.display_] == 0) Trapped().erase(connection_.display_);
}

int X11Connection::TakeError() {
  if (alive()) XSync(display_, False);
  std::lock_guard lock(ErrorsMutex());
  auto it = Errors().find(display_);
  if (it == Errors().end()) return 0;
  const int code = it->second;
  Errors().erase(it);
  return code;
}

}  // namespace brennvale

namespace brennvale {
bool HasX11Extension(Display* display, const char* name) {
  int opcode = 0, event = 0, error = 0;
  return display && XQueryExtension(display, name, &opcode, &event, &error);
}

int SelectRootRawEvents(Display* display, std::initializer_list<int> types) {
  int opcode = -1, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success)
    return -1;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (const int type : types) XISetMask(bits, type);
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  return opcode;
}
}  // namespace brennvale
