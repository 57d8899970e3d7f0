/*
 * Feeds one arbitrary message to the trust dispatcher, once as a host and once as a controller. A
 * single gate lives for the whole process, so the host record is rebuilt before each input, and a
 * closing tick lets any decision act on the recording runtime.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "testing/fuzz_scratch.h"
#include "trust/device_trust_runtime.h"
#include "trust/json_safe_text.h"
#include "trust/testing/recording_trust_runtime.h"

namespace {

struct Harness {
  Harness() {
    runtime.trusted_only = true;
    runtime.registered["host-side"] = brennvale::testing::HandlerId(1);
    runtime.sessions["controller-side"] =
        std::make_shared<brennvale::testing::FakeControllerSession>(brennvale::testing::HandlerId(2));
    static const brennvale::testing::FuzzScratch dir("bv-trust-fuzz");
    gate.SetStore(std::make_unique<brennvale::TrustedDevices>((dir.path() / "store").string(),
                                                              (dir.path() / "cache").string(), false));
  }
  brennvale::testing::FakeTrustClock clock;
  brennvale::testing::RecordingTrustRuntime runtime;
  // Declared last because the gate keeps references to the runtime and the clock, so it must be
  // built after them and destroyed before them.
  brennvale::DeviceTrustRuntime gate{runtime, clock};
};

}  // namespace

// Peers' "control_data" messages through the trust dispatcher on both sides:
// a host with a held controller and a controller with a live session.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;
  harness->runtime.calls.clear();
  // Ending first matters: a repeated begin from the same handler keeps the existing record, so a
  // failure caused by one input would carry over to the next.
  harness->gate.EndControllerTrust("host-side", brennvale::testing::HandlerId(1));
  harness->gate.BeginControllerTrust("host-side", brennvale::testing::HandlerId(1));
  const std::span<const uint8_t> bytes(data, size);
  harness->gate.HandleTrustMessage("host-side", brennvale::testing::HandlerId(1), bytes);
  harness->gate.HandleTrustMessage("controller-side", brennvale::testing::HandlerId(2), bytes);
  harness->gate.TickControllerTrust();
  brennvale::JsonSafeText(std::string(reinterpret_cast<const char*>(data), size), 256);
  return 0;
}
