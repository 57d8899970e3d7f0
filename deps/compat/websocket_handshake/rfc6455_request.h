#pragma once

// Opening handshakes of RFC 6455 (version 13) only. websocketpp also speaks
// the drafts before it (hybi-00 frames have no length, so a peer could send
// one message without end, and 07/08), and offers no switch for that. A
// server config that names Rfc6455Request as its request_type has every
// other handshake turned into a plain HTTP request the moment its headers
// are in, before any byte after them is read; the server's http handler
// (AnswerNotUpgraded) then refuses it with 426 and the version it speaks.
// The connection ends with that answer.
//
// Include only from C++17 sources (websocketpp does not build as C++20).

#include <string>

#include <websocketpp/http/request.hpp>
#include <websocketpp/processors/processor.hpp>

namespace brennvale::websocket {

inline constexpr char kVersionHeader[] = "Sec-WebSocket-Version";
inline constexpr char kVersion[] = "13";

class Rfc6455Request : public websocketpp::http::parser::request {
 public:
  size_t consume(const char* buffer, size_t length) {
    const size_t used = websocketpp::http::parser::request::consume(buffer, length);
    if (ready() && websocketpp::processor::is_websocket_handshake(*this) &&
        get_header(kVersionHeader) != kVersion) {
      // Without its Upgrade header the request is plain HTTP to the
      // connection: no processor is made and nothing after the headers (a
      // hybi-00 key, frames) is taken.
      remove_header("Upgrade");
      refused_upgrade_ = true;
    }
    return used;
  }

  // An upgrade of another version was hidden by consume().
  bool refused_upgrade() const { return refused_upgrade_; }

 private:
  bool refused_upgrade_ = false;
};

// The http handler's answer: every request that reaches it is not an RFC
// 6455 opening handshake. 426 names the protocol and version to use (RFC
// 6455 section 4.4); the connection closes after it.
template <typename ConnectionPtr>
void AnswerNotUpgraded(const ConnectionPtr& con) {
  if (!con) return;
  con->set_status(websocketpp::http::status_code::upgrade_required);
  con->replace_header("Upgrade", "websocket");
  con->replace_header("Connection", "Upgrade");
  con->replace_header(kVersionHeader, kVersion);
}

}  // namespace brennvale::websocket
