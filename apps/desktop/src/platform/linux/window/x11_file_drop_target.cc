/*
 * Carries XDND traffic between the X server and an XdndTarget, which decides the answers. The
 * constructor sets up the proxy; Poll feeds incoming messages to the XdndTarget and Send carries
 * out the steps it returns. A step may ask for the list, whose arrival, seen by the same or a
 * later Poll, goes through ReadList back to the XdndTarget and may yield a drop. While proxy_ is
 * None, Poll returns nothing and the destructor does nothing.
 */
#include "platform/linux/window/x11_file_drop_target.h"

#include <X11/Xatom.h>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// A list longer than this (in 32-bit units, 1 MiB) is not a drop we take.
constexpr long kMaxListLongs = 256 * 1024;
// A source that never hands over its list does not hold the drop forever.
constexpr auto kFetchTimeout = 5s;

// Judged by the type, which the server gives as None for a missing property, so one that exists
// but is empty still counts.
bool HasProperty(Display* d, Window w, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, w, name, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                                        &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

}  // namespace

X11FileDropTarget::X11FileDropTarget(const std::string& display_name, Window window)
    : connection_(X11Connection::Open(display_name)), window_(window) {
  if (!connection_ || window == None) return;
  display_ = connection_->display();
  atoms_ = XdndAtoms::Intern(display_);
  proxy_atom_ = XInternAtom(display_, "XdndProxy", False);
  type_list_atom_ = XInternAtom(display_, "XdndTypeList", False);
  selection_atom_ = XInternAtom(display_, "XdndSelection", False);
  property_atom_ = XInternAtom(display_, "BRENNVALE_DROP", False);
  const Atom aware = XInternAtom(display_, "XdndAware", False);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // InputOnly because nothing is ever drawn in it; that class demands the zero border and depth.
  const Window proxy = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, InputOnly,
                                     CopyFromParent, CWOverrideRedirect, &attributes);
  // A long, since Xlib reads format 32 data as longs whatever their size.
  const long version = XdndTarget::kVersion;
  XChangeProperty(display_, proxy, aware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&version), 1);
  // A proxy names itself, so a source can tell it from a stale one.
  XChangeProperty(display_, proxy, proxy_atom_, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&proxy), 1);
  // A version the toolkit has already announced is left as it is.
  if (!HasProperty(display_, window, aware)) {
    XChangeProperty(display_, window, aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
  }
  // Comes after the proxy's own properties, so a source that follows the link finds the proxy
  // complete.
  XChangeProperty(display_, window, proxy_atom_, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&proxy), 1);
  // Errors come back asynchronously; without this round trip the check below could miss that the
  // window is gone.
  XSync(display_, False);
  if (connection_->TakeError() != 0) {
    BV_LOG_WARN("Files cannot be dropped onto window {:#x}", window);
    XDestroyWindow(display_, proxy);
    XFlush(display_);
    return;
  }
  // Set only on success, together with target_: Poll and the destructor take a proxy_ other than
  // None to mean that the connection and target_ exist.
  proxy_ = proxy;
  target_.emplace(atoms_, window_);
}

X11FileDropTarget::~X11FileDropTarget() {
  // The order matters: connection_ may be null when proxy_ is None.
  if (proxy_ == None || !connection_->alive()) return;
  // The link goes before the window it names, so that it does not point at a destroyed proxy.
  XDeleteProperty(display_, window_, proxy_atom_);
  XDestroyWindow(display_, proxy_);
  XSync(display_, False);
  connection_->TakeError();  // the toolkit's window may be gone already
}

void X11FileDropTarget::Send(const XdndTarget::Step& step) {
  if (step.fetch) {
    // Cleared first, so what is found there later was written for this request.
    XDeleteProperty(display_, proxy_, property_atom_);
    XConvertSelection(display_, selection_atom_, atoms_.uri_list, property_atom_, proxy_, step.fetch_time);
    fetch_deadline_ = std::chrono::steady_clock::now() + kFetchTimeout;
  }
  if (step.reply_to == None) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display_;
  event.xclient.window = step.reply_to;
  event.xclient.message_type = step.reply.type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = step.reply.data[i];
  XSendEvent(display_, step.reply_to, False, NoEventMask, &event);
}

// Takes up to 1024 types and leaves out the rest; a missing or malformed property gives an empty
// list.
std::vector<Atom> X11FileDropTarget::TypeList(Window source) {
  std::vector<Atom> types;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, source, type_list_atom_, 0, 1024, False, XA_ATOM, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) types.push_back(Atom(values[i]));
  }
  if (data) XFree(data);
  return types;
}

// An empty list comes back as an empty string; nullopt means that none could be taken.
std::optional<std::string> X11FileDropTarget::ReadList() {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The read also deletes the property, though only when nothing is left over. One byte above 1
  // MiB leaves `after` at 1, and the list is refused below.
  const int status = XGetWindowProperty(display_, proxy_, property_atom_, 0, kMaxListLongs, True, AnyPropertyType,
                                        &type, &format, &items, &after, &data);
  std::optional<std::string> list;
  // Incremental transfers and cut-off lists are refused, not half taken.
  if (status == Success && data && format == 8 && after == 0 && type != XInternAtom(display_, "INCR", False))
    list = std::string(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  return list;
}

std::vector<X11FileDropTarget::Drop> X11FileDropTarget::Poll() {
  std::vector<Drop> drops;
  if (proxy_ == None || !connection_->alive()) return drops;
  // Ends a fetch: passes the list, or nullopt for a failed one, to the XdndTarget, sends its
  // answer and adds the drop if there is one.
  auto finish = [&](const std::optional<std::string>& list) {
    std::optional<XdndTarget::Drop> drop;
    Send(target_->Fetched(list, &drop));
    if (!drop) return;
    int x = 0, y = 0;
    Window child = None;
    // The drop's point is relative to the root: for a window at 100, 100, a drop at 150, 170
    // becomes 50, 70.
    if (!XTranslateCoordinates(display_, DefaultRootWindow(display_), window_, drop->root_x, drop->root_y, &x, &y,
                               &child)) {
      return;
    }
    drops.push_back(Drop{std::move(drop->paths), double(x), double(y)});
  };
  while (connection_->Pending() > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage && event.xclient.format == 32) {
      XdndTarget::Message message;
      message.type = event.xclient.message_type;
      for (int i = 0; i < 5; ++i) message.data[i] = event.xclient.data.l[i];
      std::vector<Atom> types;
      // Bit 0 of Enter says that the source has more than three types, which are then read from
      // its window. Otherwise the message holds them itself and `types` stays empty.
      if (message.type == atoms_.enter && (message.data[1] & 1)) types = TypeList(Window(message.data[0]));
      Send(target_->Handle(message, types));
    } else if (event.type == SelectionNotify && target_->fetching() && event.xselection.requestor == proxy_ &&
               event.xselection.selection == selection_atom_) {
      // A property of None is the source's refusal to convert.
      finish(event.xselection.property == None ? std::nullopt : ReadList());
    }
  }
  // Checked after the loop, so a list already queued is taken even past the deadline.
  if (target_->fetching() && std::chrono::steady_clock::now() >= fetch_deadline_) {
    BV_LOG_WARN("The dropped files' list did not arrive");
    Send(target_->Abandon());
    // The loop has ended, so without this the answer would wait in Xlib's buffer until a later
    // call.
    XFlush(display_);
  }
  // What the loop sent went out with the question that ended it.
  return drops;
}

}  // namespace brennvale
