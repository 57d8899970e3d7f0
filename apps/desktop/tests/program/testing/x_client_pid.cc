// The process behind an X client, from the server's X-Resource extension
// (1.2, QueryClientIds). Xlib ships no client call for it here, so the
// request is made by hand.
#include <X11/Xlib.h>

#include <cstring>
#include <optional>
#include <vector>

// Xlib's internals define min and max as macros: they come after the
// standard headers and go again at once.
#include <X11/Xlibint.h>
#include <X11/extensions/XResproto.h>
#undef min
#undef max

#include "tests/program/testing/x_request_recorder.h"

namespace brennvale::testing {

std::optional<long> XClientPid(Display* display, unsigned long client) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "X-Resource", &opcode, &event, &error)) return std::nullopt;
  LockDisplay(display);
  xXResQueryClientIdsReq* req = reinterpret_cast<xXResQueryClientIdsReq*>(
      _XGetRequest(display, X_XResQueryClientIds, sz_xXResQueryClientIdsReq));
  req->reqType = static_cast<CARD8>(opcode);
  req->XResReqType = X_XResQueryClientIds;
  req->numSpecs = 1;
  req->length += sz_xXResClientIdSpec / 4;
  xXResClientIdSpec spec;
  spec.client = static_cast<CARD32>(client);
  spec.mask = X_XResLocalClientPIDMask;
  _XSend(display, reinterpret_cast<const char*>(&spec), sz_xXResClientIdSpec);
  xXResQueryClientIdsReply reply;
  std::optional<long> pid;
  if (_XReply(display, reinterpret_cast<xReply*>(&reply), 0, xFalse)) {
    std::vector<char> body(static_cast<size_t>(reply.length) * 4);
    if (!body.empty()) _XRead(display, body.data(), static_cast<long>(body.size()));
    size_t at = 0;
    for (CARD32 i = 0; i < reply.numIds && at + 12 <= body.size(); ++i) {
      xXResClientIdValue value;
      std::memcpy(&value, body.data() + at, 12);
      at += 12;
      if (value.spec.mask == X_XResLocalClientPIDMask && value.length == 4 && at + 4 <= body.size()) {
        CARD32 number = 0;
        std::memcpy(&number, body.data() + at, 4);
        pid = static_cast<long>(number);
      }
      at += static_cast<size_t>(value.length);
    }
  }
  UnlockDisplay(display);
  if (display->synchandler) (*display->synchandler)(display);
  return pid;
}

}  // namespace brennvale::testing
