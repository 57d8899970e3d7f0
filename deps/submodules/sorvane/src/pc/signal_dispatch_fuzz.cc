// Received signalling text through the peer connection's dispatch, the ICE
// configuration parser and the candidate check.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ice_server_configuration.h"
#include "pc/peer_connection.h"
#include "pc/remote_candidate.h"
#include "pc/testing/fake_connection.h"
#include "pc/testing/fake_signaling_client.h"

namespace {

// One peer serves every input, so state left by one message carries into the next. The pointer is
// not deleted, so no destructor runs at exit.
sorvane::PeerConnection& Peer() {
  static auto* peer = [] {
    sorvane::PeerConnectionDeps deps;
    deps.connection_factory = std::make_shared<sorvane::testing::FakeConnectionFactory>();
    deps.unix_seconds = [] { return int64_t{1'800'000'000}; };
    auto* p = new sorvane::PeerConnection("123456789@pw", {}, deps);
    p->AttachSignalingClient(std::make_shared<sorvane::testing::FakeSignalingClient>());
    p->OnSignalingStatus(sorvane::WsStatus::kOpen);
    // The login reply comes after the client is attached and the socket reported open, so inputs
    // reach a peer that has already been sent a successful login.
    p->OnSignalingMessage(R"({"type":"login","status":"success","user_id":"123456789"})");
    return p;
  }();
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Nothing may escape: the signalling client reconnects on an exception.
  Peer().OnSignalingMessage(text);
  // With exceptions turned off, malformed text gives a discarded value, which both parsers below
  // then receive.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  sorvane::IceServerConfiguration config;
  sorvane::ParseIceConfiguration(json, config, 1'800'000'000);
  sorvane::ParseLegacyTurnCredentials(json, config, 1'800'000'000);
  // The ufrag is a prefix of 0 to 299 characters: 557 bytes of input give 257, 600 give none.
  sorvane::ValidateRemoteCandidate(text, text.substr(0, size % 300));
  return 0;
}
