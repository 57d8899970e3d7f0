/*
 * Plays a whole drag in one blocking call: Drop checks that the target takes drags, claims the
 * selection, announces its types, sends a position and then answers events until the target
 * finishes, an answer is wrong or 30 seconds pass. Its messages go out through Send, and the
 * properties that steer them are read through Property. The constructor interns the atoms these
 * share; a display that cannot be opened shows only as Drop's error text.
 */
#include "platform/linux/window/testing/xdnd_source.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <chrono>
#include <utility>

namespace brennvale::testing {

using namespace std::chrono_literals;

// With an empty name Xlib takes the display from the DISPLAY variable.
XdndSource::XdndSource(const std::string& display_name)
    : d_(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str())) {
  if (!d_) return;
  // Stays unmapped: it only owns the selection and is named as the drag's source.
  window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  const std::pair<Atom*, const char*> names[] = {
      {&aware_, "XdndAware"},       {&proxy_, "XdndProxy"},       {&enter_, "XdndEnter"},
      {&position_, "XdndPosition"}, {&status_, "XdndStatus"},     {&drop_, "XdndDrop"},
      {&finished_, "XdndFinished"}, {&selection_, "XdndSelection"}, {&copy_, "XdndActionCopy"},
      {&uri_list_, "text/uri-list"}, {&type_list_, "XdndTypeList"}};
  for (auto [atom, name] : names) *atom = XInternAtom(d_, name, False);
}

XdndSource::~XdndSource() {
  if (d_) XCloseDisplay(d_);
}

// The first 32-bit item of a property, or 0 when it is absent or of another type. Drop reads that
// 0 as a version too low or as no proxy.
long XdndSource::Property(Window w, Atom name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long value = 0;
  if (XGetWindowProperty(d_, w, name, 0, 1, False, type, &actual, &format, &items, &after, &data) == Success && data &&
      items == 1 && format == 32) {
    // Xlib hands out format 32 items as longs, even where a long has 64 bits.
    value = reinterpret_cast<long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

// The event is delivered to `to` but names `target`, so a proxy can tell which window is meant.
void XdndSource::Send(Window to, Window target, Atom type, const long (&data)[5]) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
  // With no event mask the server delivers to the client that created `to`, whatever that client
  // selected.
  XSendEvent(d_, to, False, NoEventMask, &e);
  XFlush(d_);
}

std::string XdndSource::Drop(Window target, int x, int y, const std::string& uri_list, bool* accepted,
                             const Options& options) {
  if (!d_) return "no display";
  if (Property(target, aware_, XA_ATOM) < 5) return "the window is not XDND aware (version 5)";
  Window to = Window(Property(target, proxy_, XA_WINDOW));
  // A proxy names itself; any other is stale.
  if (to == None || Window(Property(to, proxy_, XA_WINDOW)) != to) to = target;
  // The request itself reports nothing, so the owner is read back.
  XSetSelectionOwner(d_, selection_, window_, CurrentTime);
  if (XGetSelectionOwner(d_, selection_) != window_) return "the drop selection was not ours";

  std::vector<long> types;
  for (const std::string& name : options.other_types) types.push_back(long(XInternAtom(d_, name.c_str(), False)));
  if (options.offer_uri_list) types.push_back(long(uri_list_));
  // The version fills the top byte, so 5 becomes 0x05000000. Bit 0, set below, sends the target to
  // XdndTypeList.
  long enter[5] = {long(window_), 5L << 24, 0, 0, 0};
  if (types.size() > 3) {
    enter[1] |= 1;
    // Written before Enter goes out, so the target finds the list when it looks.
    XChangeProperty(d_, window_, type_list_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types.data()), int(types.size()));
  }
  for (size_t i = 0; i < types.size() && i < 3; ++i) enter[2 + i] = types[i];
  Send(to, target, enter_, enter);
  // The point is packed with x in the upper 16 bits: 150, 170 becomes 0x009600AA. A negative y
  // would overwrite x.
  Send(to, target, position_, {long(window_), 0, long((x << 16) | y), long(CurrentTime), long(copy_)});

  bool status = false, served = false, dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (options.pump) options.pump();
    // Events Xlib has already queued would not wake the poll, so it is reached only with the queue
    // empty.
    if (XPending(d_) == 0) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      // A target in this process moves only when pumped, hence the short wait; otherwise the
      // timeout just bounds how late the deadline is noticed.
      poll(&p, 1, options.pump ? 5 : 100);
      continue;
    }
    XEvent e;
    XNextEvent(d_, &e);
    // Only the first Status triggers the drop; later ones are ignored.
    if (e.type == ClientMessage && e.xclient.message_type == status_ && !dropped) {
      status = true;
      if (Window(e.xclient.data.l[0]) != target) return "Status names another window";
      // Refused here: a source drops anyway and hears Finished refused.
      Send(to, target, drop_, {long(window_), 0, long(CurrentTime), 0, 0});
      dropped = true;
    } else if (e.type == SelectionRequest && e.xselectionrequest.selection == selection_) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor it was refused, and stays unless the list is stored below.
      reply.xselection.property = None;
      if (r.target == uri_list_ && r.property != None && options.offer_uri_list) {
        XChangeProperty(d_, r.requestor, r.property, uri_list_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list.data()), int(uri_list.size()));
        reply.xselection.property = r.property;
        served = true;
      }
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    } else if (e.type == ClientMessage && e.xclient.message_type == finished_) {
      *accepted = (e.xclient.data.l[1] & 1) != 0;
      if (Window(e.xclient.data.l[0]) != target) return "Finished names another window";
      if (*accepted && !served) return "accepted without reading the list";
      return {};
    }
  }
  // Tells at which stage the target fell silent.
  return status ? "no Finished" : "no Status";
}

}  // namespace brennvale::testing
