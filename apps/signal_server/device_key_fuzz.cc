// Feeds arbitrary text as a login to the device-key parser and to the hub,
// once as a first login and once as the answer to a challenge, with a
// device ID already bound to a key.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signal_server/device_key.h"
#include "signal_server/message_parser.h"
#include "signal_server/signal_hub.h"
#include "signal_server/testing/fake_hub_transport.h"
#include "signal_server/testing/test_device_key.h"

using namespace brennvale::signal_server;

// libFuzzer calls this once per input. A broken rule ends in __builtin_trap, which the fuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static is initialised once per process, so logging is switched off on the
  // first input only.
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  static const testing::TestDeviceKey key;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedMessage parsed = ParseClientMessage(text, 1 << 20);
  if (parsed.status == ParseStatus::kOk) {
    const DeviceKeyLogin login = ParseDeviceKey(parsed.body);
    const bool named = login.status == DeviceKeyStatus::kClaim || login.status == DeviceKeyStatus::kAnswer;
    // The public key must be filled exactly when the login is a claim or an answer; a malformed
    // login that kept its key would trap here.
    if (named != IsLowerHex(login.public_key, 64)) __builtin_trap();
    if ((login.status == DeviceKeyStatus::kAnswer) != IsLowerHex(login.signature, 128)) __builtin_trap();
    if (login.status == DeviceKeyStatus::kAnswer) VerifyDeviceSignature(login.public_key, text, login.signature);
  }

  // Clock, transport and hub are new for each input, so a crash can be reproduced from that input
  // alone.
  testing::FakeHubClock clock;
  testing::FakeHubTransport transport(clock);
  ServerConfig config;
  config.password_hash_iterations = 1;
  config.max_device_bindings = 2;
  SignalHub hub(config, transport, clock);
  hub.OnOpen(1, "127.0.0.1");
  hub.OnMessage(1, key.Claim("111111111").dump());
  auto challenge = transport.Take(1, "login_challenge");
  if (challenge.size() != 1) __builtin_trap();
  hub.OnMessage(1, key.Answer(challenge.back(), "pw").dump());
  hub.OnClose(1);
  hub.OnOpen(2, "127.0.0.1");
  hub.OnMessage(2, text);
  hub.OnOpen(3, "127.0.0.1");
  hub.OnMessage(3, key.Claim("").dump());
  hub.OnMessage(3, text);
  // Connection 1 may already hold one binding, and the limit set above is two, whatever the input
  // achieved on connections 2 and 3.
  if (hub.device_binding_count() > 2) __builtin_trap();
  return 0;
}
