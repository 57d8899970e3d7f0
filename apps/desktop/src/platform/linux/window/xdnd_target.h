#pragma once

// The receiving side of the XDND protocol (version 5) for one window: what
// to answer the source's Enter, Position, Leave and Drop messages, when to
// fetch the dropped list, and the paths of a finished drop. It only takes
// drops of local files offered as "text/uri-list" with the copy action.
// Keeps no X connection: X11FileDropTarget feeds it and sends its answers.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brennvale {

struct XdndAtoms {
  Atom enter = None, position = None, status = None, leave = None, drop = None, finished = None;
  Atom action_copy = None, uri_list = None;
  // Interned on the connection.
  static XdndAtoms Intern(Display* display);
};

class XdndTarget {
 public:
  static constexpr long kVersion = 5;
  // The oldest source whose Drop carries its timestamp.
  static constexpr long kOldestVersion = 3;

  struct Message {
    Atom type = None;
    long data[5] = {};
  };
  // What the caller does after a message.
  struct Step {
    Window reply_to = None;  // None: no answer
    Message reply;
    bool fetch = false;  // convert the drop selection to "text/uri-list"
    Time fetch_time = CurrentTime;
  };
  struct Drop {
    std::vector<std::string> paths;
    int root_x = 0, root_y = 0;
  };

  // target: the window the source drops onto (the messages name it).
  XdndTarget(const XdndAtoms& atoms, Window target) : atoms_(atoms), target_(target) {}

  // types: the offered types; for an Enter whose bit 0 says there are more
  // than three, the caller passes the source's XdndTypeList.
  Step Handle(const Message& message, const std::vector<Atom>& listed_types = {});
  // The fetched list (none when the source gave nothing usable): the drop
  // of at least one local file, and the Finished to send in any case.
  Step Fetched(const std::optional<std::string>& uri_list, std::optional<Drop>* drop);
  // A fetch that got no answer in time ends the drop refused.
  Step Abandon();

  bool fetching() const { return fetching_; }
  Window source() const { return source_; }

 private:
  Step Finished(bool accepted);
  void Reset();

  XdndAtoms atoms_;
  Window target_;
  Window source_ = None;
  bool offers_uri_list_ = false;
  bool positioned_ = false;
  bool fetching_ = false;
  int root_x_ = 0, root_y_ = 0;
};

}  // namespace brennvale
