#include "platform/linux/screen_capturer/x11_connection.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "logging/app_logger.h"

namespace brennvale {

namespace {

struct Connection {
  std::atomic<bool> lost{false};
  int last_error = 0;  // guarded by the registry's mutex
};

struct Registry {
  std::mutex mutex;
  std::map<Display*, Connection*> connections;
  std::function<void()> listener;
  std::function<void()> foreign;
  std::atomic<bool> any_lost{false};
  // What a library installed before ours, kept for its own connections.
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io_error = nullptr;
};

// Xlib's own handlers, which end the process: taken when this library is
// loaded, before any library installs one of its own.
struct XlibDefaults {
  XErrorHandler error = nullptr;
  XIOErrorHandler io_error = nullptr;
};
const XlibDefaults kXlibDefaults = [] {
  XlibDefaults d;
  d.error = XSetErrorHandler(nullptr);
  d.io_error = XSetIOErrorHandler(nullptr);
  return d;
}();

// Never destroyed: Xlib may call in while the process exits.
Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

int OnProtocolError(Display* display, XErrorEvent* event) {
  Registry& r = TheRegistry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.connections.find(display);
    if (it != r.connections.end()) {
      it->second->last_error = event->error_code;
      return 0;
    }
    previous = r.previous_error;
  }
  // A library's own connection keeps its own error handling; Xlib's default
  // (ending the process) is never passed on.
  return previous ? previous(display, event) : 0;
}

// Xlib calls the connection's exit handler next: ours returns, the default
// one ends the process.
int OnIoError(Display* display) {
  Registry& r = TheRegistry();
  std::function<void()> foreign;
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (r.connections.count(display) != 0) return 0;
    foreign = r.foreign;
    previous = r.previous_io_error;
  }
  if (foreign) {
    foreign();
  } else if (previous) {
    previous(display);
  }
  return 0;
}

void OnIoErrorExit(Display*, void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (connection->lost.exchange(true)) return;
  BV_LOG_WARN("X server connection lost");
  Registry& r = TheRegistry();
  if (r.any_lost.exchange(true)) return;
  std::function<void()> listener;
  {
    std::lock_guard lock(r.mutex);
    listener = r.listener;
  }
  if (listener) listener();
}

void SetHandlers() {
  const XErrorHandler error = XSetErrorHandler(&OnProtocolError);
  const XIOErrorHandler io_error = XSetIOErrorHandler(&OnIoError);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (error != &OnProtocolError && error != kXlibDefaults.error) r.previous_error = error;
  if (io_error != &OnIoError && io_error != kXlibDefaults.io_error) r.previous_io_error = io_error;
}

}  // namespace

void InstallX11ErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    SetHandlers();
  });
}

void ReinstallX11ErrorHandlers() {
  InstallX11ErrorHandlers();
  SetHandlers();
}

Display* OpenSurvivingDisplay(const char* name) {
  InstallX11ErrorHandlers();
  Display* display = XOpenDisplay(name && *name ? name : nullptr);
  if (!display) return nullptr;
  auto* connection = new Connection();
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.connections[display] = connection;
  }
  XSetIOErrorExitHandler(display, &OnIoErrorExit, connection);
  return display;
}

void CloseSurvivingDisplay(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  Registry& r = TheRegistry();
  Connection* connection = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.connections.find(display);
    if (it == r.connections.end()) return;
    connection = it->second;
    r.connections.erase(it);
  }
  delete connection;
}

bool SurvivingDisplayLost(Display* display) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const auto it = r.connections.find(display);
  return it == r.connections.end() || it->second->lost.load();
}

bool AnyX11ServerLost() { return TheRegistry().any_lost.load(); }

void SetX11LossListener(std::function<void()> listener) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.listener = std::move(listener);
}

void SetForeignDisplayLossHandler(std::function<void()> handler) {
  InstallX11ErrorHandlers();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.foreign = std::move(handler);
}

std::unique_ptr<X11Connection> X11Connection::Open(const std::string& display_name) {
  Display* display = OpenSurvivingDisplay(display_name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() { CloseSurvivingDisplay(display_); }

int X11Connection::TakeError() {
  if (alive()) XSync(display_, False);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const auto it = r.connections.find(display_);
  if (it == r.connections.end()) return 0;
  return std::exchange(it->second->last_error, 0);
}

}  // namespace brennvale

namespace brennvale {
bool HasX11Extension(Display* display, const char* name) {
  int opcode = 0, event = 0, error = 0;
  return display && XQueryExtension(display, name, &opcode, &event, &error);
}
}  // namespace brennvale
