/*
 * Runs a drag as a small state machine that sends nothing itself: each call returns a Step with
 * the answer to send or the fetch to start. A drag begins with Enter, needs a Position before its
 * Drop, and may end early with Leave. Once a Drop asks for a fetch, the caller must end it with
 * Fetched or Abandon. Until then the source and the last point stay fixed, whatever drag messages
 * arrive.
 */
#include "platform/linux/window/xdnd_target.h"

#include <algorithm>

#include "platform/linux/clipboard/x11_clipboard.h"

namespace brennvale {

XdndAtoms XdndAtoms::Intern(Display* display) {
  XdndAtoms a;
  a.enter = XInternAtom(display, "XdndEnter", False);
  a.position = XInternAtom(display, "XdndPosition", False);
  a.status = XInternAtom(display, "XdndStatus", False);
  a.leave = XInternAtom(display, "XdndLeave", False);
  a.drop = XInternAtom(display, "XdndDrop", False);
  a.finished = XInternAtom(display, "XdndFinished", False);
  a.action_copy = XInternAtom(display, "XdndActionCopy", False);
  a.uri_list = XInternAtom(display, "text/uri-list", False);
  return a;
}

void XdndTarget::Reset() {
  source_ = None;
  offers_uri_list_ = positioned_ = fetching_ = false;
}

XdndTarget::Step XdndTarget::Finished(bool accepted) {
  Step step;
  // Filled in before Reset clears source_; the other way round the answer would have no window to
  // go to.
  step.reply_to = source_;
  step.reply.type = atoms_.finished;
  step.reply.data[0] = long(target_);
  step.reply.data[1] = accepted ? 1 : 0;
  step.reply.data[2] = accepted ? long(atoms_.action_copy) : long(None);
  Reset();
  return step;
}

XdndTarget::Step XdndTarget::Handle(const Message& m, const std::vector<Atom>& listed_types) {
  const Window from = Window(m.data[0]);
  if (m.type == atoms_.enter) {
    // The top byte of a 32-bit value: 5 << 24 gives 5 back. The mask drops sign bits that a wider
    // long may carry.
    const long version = (m.data[1] >> 24) & 0xff;
    // A new Enter replaces a drag whose Leave never came, but not a drop
    // being fetched.
    if (fetching_ || version < kOldestVersion || from == None) return {};
    Reset();
    source_ = from;
    if (m.data[1] & 1) {
      offers_uri_list_ = std::find(listed_types.begin(), listed_types.end(), atoms_.uri_list) != listed_types.end();
    } else {
      for (int i = 2; i < 5; ++i) offers_uri_list_ = offers_uri_list_ || Atom(m.data[i]) == atoms_.uri_list;
    }
    return {};
  }
  if (from == None || from != source_) return {};  // no drag of this source began here
  if (m.type == atoms_.position) {
    if (fetching_) return {};
    // x is in the upper 16 bits and y in the lower, so (300, 40) arrives as 300 * 65536 + 40.
    root_x_ = int((unsigned long)(m.data[2]) >> 16 & 0xffff);
    root_y_ = int((unsigned long)(m.data[2]) & 0xffff);
    positioned_ = true;
    Step step;
    step.reply_to = source_;
    step.reply.type = atoms_.status;
    step.reply.data[0] = long(target_);
    // Bit 1: every move is asked about, the window has no dead areas to name.
    step.reply.data[1] = (offers_uri_list_ ? 1 : 0) | 2;
    step.reply.data[4] = offers_uri_list_ ? long(atoms_.action_copy) : long(None);
    return step;
  }
  if (m.type == atoms_.leave) {
    if (!fetching_) Reset();
    return {};
  }
  if (m.type == atoms_.drop) {
    if (fetching_) return {};
    // Refused at once without a fetch; this also resets the drag.
    if (!offers_uri_list_ || !positioned_) return Finished(false);
    fetching_ = true;
    Step step;
    step.fetch = true;
    step.fetch_time = Time((unsigned long)(m.data[2]));
    return step;
  }
  return {};
}

XdndTarget::Step XdndTarget::Fetched(const std::optional<std::string>& uri_list, std::optional<Drop>* drop) {
  if (!fetching_) return {};
  std::vector<std::string> paths;
  if (uri_list) paths = ParseFileUriList(*uri_list);
  // A list without a local file ends the drop as refused, the same as no list.
  if (paths.empty()) return Finished(false);
  if (drop) *drop = Drop{std::move(paths), root_x_, root_y_};
  return Finished(true);
}

XdndTarget::Step XdndTarget::Abandon() {
  if (!fetching_) return {};
  return Finished(false);
}

}  // namespace brennvale
