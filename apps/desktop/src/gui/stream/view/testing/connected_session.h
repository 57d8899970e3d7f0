#pragma once

// A session as a connected peer leaves it, for tests of what the stream
// views and their neighbours do with one: no transport behind it.

#include <memory>
#include <string>

#include "runtime/remote_session.h"

namespace brennvale::app::testing {

// Never dereferenced: the session only needs a peer to count as live.
inline SorvanePeer* FakePeer() {
  alignas(16) static char peer_storage[16];
  return reinterpret_cast<SorvanePeer*>(peer_storage);
}

inline std::shared_ptr<gui_detail::RemoteSession> ConnectedSession(const std::string& id) {
  auto s = std::make_shared<gui_detail::RemoteSession>();
  s->remote_id = id;
  s->peer.store(FakePeer());
  s->connected.store(true);
  s->ever_connected.store(true);
  s->status.store(1);
  return s;
}

}  // namespace brennvale::app::testing
