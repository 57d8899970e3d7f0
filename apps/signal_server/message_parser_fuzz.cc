// Feeds arbitrary text to the message parser and, through a fake network,
// to the hub as the message of a logged-in host and of a guest.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signal_server/message_parser.h"
#include "signal_server/signal_hub.h"
#include "signal_server/testing/fake_hub_transport.h"

using namespace brennvale::signal_server;

// Builds a new hub, clock and transport for each input, so no state carries over and a failing
// input can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process, on the first input.
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedMessage parsed = ParseClientMessage(text, 1 << 20);
  // ParseClientMessage promises a non-empty type with kOk; the trap turns a breach into a crash
  // the fuzzer records.
  if (parsed.status == ParseStatus::kOk && parsed.type.empty()) __builtin_trap();

  testing::FakeHubClock clock;
  testing::FakeHubTransport transport(clock);
  ServerConfig config;
  config.turn_urls = {"turn:127.0.0.1:3478"};
  config.turn_secret = "fuzz";
  config.password_hash_iterations = 1;
  SignalHub hub(config, transport, clock);
  hub.OnOpen(1, "127.0.0.1");
  hub.OnOpen(2, "127.0.0.1");
  // Connection 1 logs in first, so its ID is known when connection 2 asks to join it.
  hub.OnMessage(1, R"({"type":"login","user_id":"111111111@pw","ice_config_version":1,"reconnect_version":1})");
  hub.OnMessage(2, R"({"type":"login","user_id":"C-2","join_delivery_version":1})");
  hub.OnMessage(2, R"({"type":"join_transmission","transmission_id":"111111111@pw","request_id":"1"})");
  hub.OnMessage(1, text);
  hub.OnMessage(2, text);
  transport.Advance(1000);
  hub.Tick();
  hub.OnClose(1);
  // The same text again, now with the host's connection closed.
  hub.OnMessage(2, text);
  return 0;
}
