// Received LAN protocol texts in every role and state: the reader never
// crashes, and what it accepts holds the fields it promised to check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "lan/protocol.h"

namespace {

using namespace brennvale::lan;

// Breaks are reported with abort because the caller swallows std::exception; a thrown failure
// would look like an ordinary refusal.
void Check(const ReceivedMessage& message, const ReceiverView& view) {
  switch (message.kind) {
    case ReceivedKind::Auth:
      if (!view.is_host || view.state != SessionState::AwaitingAuth || !IsLanIdText(message.request_id)) std::abort();
      break;
    case ReceivedKind::AuthResult:
      if (view.is_host || view.state != SessionState::AwaitingAuthResult) std::abort();
      // The ids are compared only on success, as the reader leaves them empty for a refusal.
      if (message.success && (!IsLanIdText(message.session_id) || !IsLanIdText(message.host_peer_id) ||
                              !IsLanIdText(message.controller_peer_id) ||
                              message.host_peer_id == message.controller_peer_id)) {
        std::abort();
      }
      break;
    case ReceivedKind::PreSessionError:
      if (message.error.size() > kMaxErrorText || message.retry_after < 0 || message.retry_after > kMaxRetryAfterSeconds)
        std::abort();
      if (view.is_host && message.retry_after != 0) std::abort();
      break;
    case ReceivedKind::EarlySignal:
    case ReceivedKind::InSession:
      if (message.type == "error" && (message.error.empty() || message.error.size() > kMaxErrorText)) std::abort();
      if (message.type == "offer" && !view.is_host) std::abort();
      if (message.type == "answer" && view.is_host) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const char kSession[] = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
  static const char kRequest[] = "0123456789abcdef0123456789abcdef";
  for (int role = 0; role < 2; ++role) {
    // Runs through the numeric values from Dialling to Connected, so one input is read 18 times:
    // nine states for two roles.
    for (int state = 0; state <= static_cast<int>(SessionState::Connected); ++state) {
      ReceiverView view;
      view.is_host = role == 1;
      view.state = static_cast<SessionState>(state);
      // Goes by number, so AwaitingAuthResult (4) has a session id too and a controller's "error"
      // there is not pre-session.
      view.session_id = state >= static_cast<int>(SessionState::Preparing) ? kSession : "";
      view.request_id = kRequest;
      // Makes 2 the next sequence number in a session.
      view.received_seq = 1;
      // Gives 0 to 129, which covers both sides of the limit of 128 early signals.
      view.early_signals = size % 130;
      view.has_peer = state > static_cast<int>(SessionState::Preparing);
      // The parity of the input size picks the address family, so both capability rules can be
      // reached.
      view.remote_address = size % 2 == 0 ? "10.0.0.2" : "fd00::2";
      try {
        // An exception is a proper refusal; a result that is returned has to pass Check.
        Check(ReadLanMessage(text, view), view);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
