#include "platform/linux/screen_capturer/x11_connection.h"

#include <map>
#include <mutex>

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

int OnProtocolError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(ErrorsMutex());
  Errors()[display] = event->error_code;
  return 0;
}

int OnIoError(Display* display) {
  // Xlib calls the connection's exit handler next, which returns instead of
  // ending the process.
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

std::unique_ptr<X11Connection> X11Connection::Open(const std::string& display_name) {
  InstallX11ErrorHandlers();
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &X11Connection::OnIoErrorExit, this);
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
  std::lock_guard lock(ErrorsMutex());
  Errors().erase(display_);
}

void X11Connection::OnIoErrorExit(Display* display, void* self) {
  auto* connection = static_cast<X11Connection*>(self);
  if (!connection->lost_.exchange(true)) BV_LOG_WARN("X server connection lost");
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
}  // namespace brennvale
