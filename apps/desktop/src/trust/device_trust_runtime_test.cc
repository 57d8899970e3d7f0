/*
 * Drives the trust gate through connection reports, messages and ticks, and reads its effects from
 * the text calls a recording runtime collects. The fixture plays the host, with one controller key
 * already trusted and a second key left as a stranger; a derived fixture swaps in the controller's
 * store and a live session to test the answering side. Messages only change a record, and most
 * actions appear at the next tick, so the order of deliver, tick and clock advance is part of what
 * each test checks. Time moves only when a test advances the fake clock.
 */
#include "trust/device_trust_runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "shell/testing/temp_dir.h"
#include "trust/testing/log_capture.h"
#include "trust/testing/recording_trust_runtime.h"
#include "trust/trust_messages.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeControllerSession;
using testing::HandlerId;

// The array size counts the terminating zero, so sizeof gives 12 for these 11 characters. The
// offsets that cut JSON out of recorded calls rely on that.
constexpr char kKey[] = "C-111111111";

// The span only views the string, so the text must outlive the call that receives it. A temporary
// argument lasts until the end of the full expression, which is enough for a direct call.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class TrustGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each store has its own folder and so its own key pair. The controller's folder is opened a
    // second time by the controller-side fixture to get the same identity.
    host_store_ = std::make_unique<TrustedDevices>(temp_.Path() / "host", temp_.Path() / "host-cache", false);
    controller_ = std::make_unique<TrustedDevices>(temp_.Path() / "ctl", temp_.Path() / "ctl-cache", false);
    stranger_ = std::make_unique<TrustedDevices>(temp_.Path() / "other", temp_.Path() / "other-cache", false);
    host_store_->Add({controller_->PublicKey(), "controller-box", "C-111111111"});
    // The gate takes ownership here, so host_store_ is null from now on and tests reach the host's
    // store through gate_.Store().
    gate_.SetStore(std::move(host_store_));
    // Actions are dropped unless the handler registered for the key is the one in the record, so
    // without this line no call would be recorded.
    runtime_.registered[kKey] = HandlerId(1);
  }

  // Connects the controller and returns the nonce of its first challenge.
  std::string ConnectAndChallenge(bool announce = false) {
    // With the restriction on, the first tick sends a challenge without any announcement. With it
    // off, the controller must announce device_trust_version first, otherwise nothing is sent and
    // the result is an empty string.
    gate_.BeginControllerTrust(kKey, HandlerId(1));
    if (announce) {
      const std::string info = json{{"device_trust_version", 1}, {"type", 3}}.dump();
      gate_.HandleTrustMessage(kKey, HandlerId(1), Bytes(info));
    }
    gate_.TickControllerTrust();
    const auto sends = runtime_.CallsStartingWith("send ");
    if (sends.empty()) return "";
    // Calls pile up over reconnects, so the newest send is the one that belongs to this
    // connection. The JSON starts after "send " (5), the key (11) and a space (1); 5 plus
    // sizeof(kKey), which is 12, gives the same 17.
    return json::parse(sends.back().substr(std::string("send ").size() + sizeof(kKey))).at("nonce");
  }

  std::string Proof(const TrustedDevices& device, const std::string& nonce, bool notice) {
    // The proof is made for whatever nonce is passed in, so a caller can get a well-formed proof
    // that answers the wrong challenge.
    json proof = device.CreateProof(nonce, "C-111111111", "controller-box");
    if (notice) proof["supports_rejection_notice"] = true;
    return proof.dump();
  }

  bool Deliver(const std::string& text, const PeerEventHandler* handler = HandlerId(1)) {
    return gate_.HandleTrustMessage(kKey, handler, Bytes(text));
  }

  size_t Count(const std::string& prefix) const { return runtime_.CallsStartingWith(prefix).size(); }

  // Declared first so that it is destroyed last, after the gate and the stores that have their
  // files inside it.
  testing::TempDir temp_{"bv-gate"};
  testing::FakeTrustClock clock_;
  testing::RecordingTrustRuntime runtime_;
  // Holds references to the runtime and the clock, so it must stay below both of them.
  DeviceTrustRuntime gate_{runtime_, clock_};
  std::unique_ptr<TrustedDevices> host_store_;
  std::unique_ptr<TrustedDevices> controller_;
  std::unique_ptr<TrustedDevices> stranger_;
};

// Walks the whole held path: host information is swallowed while the controller waits, a trusted
// proof changes the decision at once, and the next tick reports the connection and replays the
// stored message.
TEST_F(TrustGateTest, RestrictedHoldsUntilTrustedProofThenAdmitsAndReplaysLastHostInformation) {
  runtime_.trusted_only = true;
  EXPECT_FALSE(gate_.BeginControllerTrust(kKey, HandlerId(1)));
  EXPECT_FALSE(gate_.PassesTrustedDevicesOnly(kKey));
  const std::string first = json{{"n", 1}, {"type", 3}}.dump();
  const std::string last = json{{"n", 2}, {"type", 3}}.dump();
  // True means consumed. While the controller is held, a second type 3 message replaces the first,
  // so only the one with n=2 is replayed later.
  EXPECT_TRUE(Deliver(first));
  EXPECT_TRUE(Deliver(last));
  gate_.TickControllerTrust();
  ASSERT_EQ(Count("send "), 1u);
  const std::string nonce =
      json::parse(runtime_.CallsStartingWith("send ")[0].substr(6 + sizeof(kKey) - 1)).at("nonce");
  EXPECT_TRUE(Deliver(Proof(*controller_, nonce, true)));
  EXPECT_TRUE(gate_.PassesTrustedDevicesOnly(kKey));
  EXPECT_EQ(Count("connected "), 0u) << "admission waits for the next tick";
  gate_.TickControllerTrust();
  EXPECT_EQ(runtime_.CallsStartingWith("connected "), std::vector<std::string>{"connected C-111111111"});
  EXPECT_EQ(runtime_.CallsStartingWith("data "), std::vector<std::string>{"data C-111111111 " + last});
  // The dispatcher's repeated connected report now admits.
  EXPECT_TRUE(gate_.BeginControllerTrust(kKey, HandlerId(1)));
  // Another tick after admission must not replay the connection or the data again, since the
  // stored message has been handed over.
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("connected "), 1u) << "replayed once";
  EXPECT_EQ(Count("close "), 0u);
  EXPECT_EQ(Count("send "), 1u) << "no challenge after a proof";
}

TEST_F(TrustGateTest, AdmitsVerifiedTrustedControllerWithoutHostInformation) {
  runtime_.trusted_only = true;
  const std::string nonce = ConnectAndChallenge();
  Deliver(Proof(*controller_, nonce, false));
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("connected "), 1u);
  EXPECT_EQ(Count("data "), 0u);
}

// Checks the exact edge of the deadline: at 9999 ms nothing is closed, and at 10000 ms the
// controller is rejected, so the limit itself counts as too late.
TEST_F(TrustGateTest, SilentControllerTimesOutAtTenSeconds) {
  testing::LogCapture log;
  runtime_.trusted_only = true;
  ConnectAndChallenge();
  clock_.Advance(9999ms);
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("close "), 0u);
  clock_.Advance(1ms);
  gate_.TickControllerTrust();
  EXPECT_EQ(runtime_.CallsStartingWith("cancel "), std::vector<std::string>{"cancel C-111111111"});
  EXPECT_EQ(runtime_.CallsStartingWith("drop_input "), std::vector<std::string>{"drop_input C-111111111"});
  EXPECT_EQ(runtime_.CallsStartingWith("close "), std::vector<std::string>{"close C-111111111"});
  EXPECT_TRUE(log.Contains("warning|Reject controller: trusted device verification required; reason=proof_timeout"));
  EXPECT_EQ(Count("connected "), 0u);
}

TEST_F(TrustGateTest, ProofAfterDeadlineIsIgnored) {
  runtime_.trusted_only = true;
  const std::string nonce = ConnectAndChallenge();
  // No tick runs between the challenge and the late proof, so the record has not been failed yet.
  // The proof must be refused by comparing the clock on arrival, not just by the tick that
  // follows.
  clock_.Advance(10500ms);
  EXPECT_TRUE(Deliver(Proof(*controller_, nonce, true)));
  EXPECT_FALSE(gate_.VerifiedControllerDevice(kKey).has_value());
  testing::LogCapture log;
  gate_.TickControllerTrust();
  EXPECT_TRUE(log.Contains("reason=proof_timeout"));
  EXPECT_EQ(Count("close "), 1u);
}

TEST_F(TrustGateTest, ChallengesRepeatAtMostOncePerSecondUntilDeadline) {
  runtime_.trusted_only = true;
  gate_.BeginControllerTrust(kKey, HandlerId(1));
  // The 24 ticks fall at 0, 0.5, up to 11.5 s. Every second one up to 9 s sends a challenge, which
  // makes ten, and the ticks after 10 s must not close the connection again.
  for (int i = 0; i < 24; ++i) {  // 0 .. 11.5 s in half seconds
    gate_.TickControllerTrust();
    clock_.Advance(500ms);
  }
  // Challenges at 0, 1, ... 9 s; the deadline rejects at 10 s.
  EXPECT_EQ(Count("send "), 10u);
  EXPECT_EQ(Count("close "), 1u);
}

// One way for a proof to fail, with the reason that must be logged. A case that sends a notice
// closes after the delay, and one without a notice closes at the first tick.
struct RejectCase {
  const char* name;
  bool notice;
  bool stranger;
  bool wrong_nonce;
  const char* reason;
  bool immediate_close;
  bool notice_sent;
};

// Test names, not bytes, in test listings.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class TrustGateRejectTest : public TrustGateTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(TrustGateRejectTest, RejectsAsTheProofDeserves) {
  const RejectCase& c = GetParam();
  testing::LogCapture log;
  runtime_.trusted_only = true;
  std::string nonce = ConnectAndChallenge();
  // Swaps the first character for a different lower-case letter, so the length stays right and the
  // proof fails for not matching the challenge, not for being malformed.
  if (c.wrong_nonce) nonce[0] = nonce[0] == 'a' ? 'b' : 'a';
  Deliver(Proof(c.stranger ? *stranger_ : *controller_, nonce, c.notice));
  gate_.TickControllerTrust();
  EXPECT_TRUE(log.Contains(std::string("reason=") + c.reason)) << c.name;
  EXPECT_EQ(Count("cancel "), 1u);
  EXPECT_EQ(Count("drop_input "), 1u);
  EXPECT_EQ(Count("close "), c.immediate_close ? 1u : 0u);
  // The JSON library writes object keys in sorted order, so a rejection starts with "reason" while
  // a challenge starts with "nonce". That prefix tells the two kinds of send apart.
  const bool notice_sent = !runtime_.CallsStartingWith("send C-111111111 {\"reason\"").empty();
  EXPECT_EQ(notice_sent, c.notice_sent);
  // The refusal takes effect at once even when the close is still waiting for the notice delay, so
  // no data gets through in between.
  EXPECT_FALSE(gate_.PassesTrustedDevicesOnly(kKey));
  if (!c.immediate_close) {
    // The delay is 2 s: 1999 ms after the rejecting tick the connection is still open, and 1 ms
    // later it closes. The further 5 s show that the pending close is used up by then.
    clock_.Advance(1999ms);
    gate_.TickControllerTrust();
    EXPECT_EQ(Count("close "), 0u);
    clock_.Advance(1ms);
    gate_.TickControllerTrust();
    EXPECT_EQ(Count("close "), 1u);
    clock_.Advance(5s);
    gate_.TickControllerTrust();
    EXPECT_EQ(Count("close "), 1u) << "one delayed disconnect";
  }
  EXPECT_EQ(Count("connected "), 0u);
}

// The wrong_nonce case supports notices and still gets none, because the notice is kept for a
// valid proof whose key is not trusted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustGateRejectTest,
    ::testing::Values(RejectCase{"untrusted_with_notice", true, true, false, "public_key_not_trusted", false, true},
                      RejectCase{"untrusted_without_notice", false, true, false, "public_key_not_trusted", true, false},
                      RejectCase{"wrong_nonce", true, false, true, "nonce_mismatch", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Pending: a controller held back, until it is admitted or, refused, its
// connection ends; one admitted at once never is.
TEST_F(TrustGateTest, AHeldControllerIsPendingUntilAdmittedOrGone) {
  EXPECT_TRUE(gate_.BeginControllerTrust(kKey, HandlerId(1)));
  EXPECT_FALSE(gate_.HasPendingRecords()) << "nothing held without the restriction";
  gate_.EndControllerTrust(kKey, HandlerId(1));

  // Changing the restriction between connections lets one gate cover all three outcomes: admitted
  // at once, held and then admitted, held and then refused.
  runtime_.trusted_only = true;
  const std::string trusted = ConnectAndChallenge();
  EXPECT_TRUE(gate_.HasPendingRecords());
  Deliver(Proof(*controller_, trusted, false));
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("connected "), 1u);
  EXPECT_FALSE(gate_.HasPendingRecords()) << "admitted";
  gate_.EndControllerTrust(kKey, HandlerId(1));

  const std::string refused = ConnectAndChallenge();
  Deliver(Proof(*stranger_, refused, false));
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("close "), 1u);
  // Asking for the close does not end the record. It stays pending until the connection's end is
  // reported, which is the EndControllerTrust call below.
  EXPECT_TRUE(gate_.HasPendingRecords()) << "refused, still connected";
  gate_.EndControllerTrust(kKey, HandlerId(1));
  EXPECT_FALSE(gate_.HasPendingRecords());
}

TEST_F(TrustGateTest, MalformedProofFailsWithItsReason) {
  testing::LogCapture log;
  runtime_.trusted_only = true;
  ConnectAndChallenge();
  // The type is right but the other proof fields are absent. The message is still consumed, and
  // the failure is acted on at the next tick without waiting for the deadline.
  EXPECT_TRUE(Deliver(R"({"type":"device_trust_proof","version":1})"));
  gate_.TickControllerTrust();
  EXPECT_TRUE(log.Contains("reason=malformed_proof"));
  EXPECT_EQ(Count("close "), 1u);
}

TEST_F(TrustGateTest, WithoutStoreRestrictedRejectsAndUnrestrictedAdmitsWithoutChallenge) {
  testing::RecordingTrustRuntime runtime;
  runtime.registered[kKey] = HandlerId(1);
  DeviceTrustRuntime gate(runtime, clock_);
  { std::ofstream blocker(temp_.Path() / "blocker"); }
  testing::LogCapture open_log;
  // A regular file sits where the parent folder should be, so the store's folder cannot be created
  // and opening fails.
  gate.InitializeTrustedDevices(temp_.Path() / "blocker" / "trusted-devices", temp_.Path() / "cache");
  ASSERT_EQ(gate.Store(), nullptr);
  EXPECT_TRUE(open_log.Contains("error|Cannot load trusted devices: "));
  runtime.trusted_only = false;
  const std::string info = json{{"device_trust_version", 1}, {"type", 3}}.dump();
  EXPECT_TRUE(gate.BeginControllerTrust(kKey, HandlerId(1)));
  // The controller announces support, but without a store there is no challenge to send, so the
  // runtime sees no calls at all.
  gate.HandleTrustMessage(kKey, HandlerId(1), Bytes(info));
  gate.TickControllerTrust();
  EXPECT_TRUE(runtime.calls.empty());
  runtime.trusted_only = true;
  testing::LogCapture log;
  // The clock has not moved since the controller connected, so this rejection comes from the lack
  // of a store and not from the deadline.
  gate.TickControllerTrust();
  EXPECT_TRUE(log.Contains("reason=identity_unavailable"));
  EXPECT_EQ(runtime.CallsStartingWith("close ").size(), 1u);
  EXPECT_FALSE(gate.AddTrustedDevice({controller_->PublicKey(), "x", "y"}));
  EXPECT_FALSE(gate.RemoveTrustedDevice(controller_->PublicKey()));
}

// Without the restriction a proof serves only to identify the controller: a stranger's key is
// verified and stays connected, and can then be trusted by hand.
TEST_F(TrustGateTest, UnrestrictedChallengesOnlyAnnouncedControllers) {
  EXPECT_TRUE(gate_.BeginControllerTrust(kKey, HandlerId(1)));
  EXPECT_TRUE(gate_.PassesTrustedDevicesOnly(kKey));
  gate_.TickControllerTrust();
  clock_.Advance(1s);
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("send "), 0u);
  // The controller's host information is processed normally, not held.
  const std::string info = json{{"device_trust_version", 1}, {"type", 3}}.dump();
  // False lets the session runtime go on handling the message, although the gate has read the
  // announcement in it and challenges at the next tick.
  EXPECT_FALSE(Deliver(info));
  gate_.TickControllerTrust();
  ASSERT_EQ(Count("send "), 1u);
  const std::string nonce = json::parse(runtime_.CallsStartingWith("send ")[0].substr(6 + sizeof(kKey) - 1))["nonce"];
  Deliver(Proof(*stranger_, nonce, true));
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("close "), 0u) << "unrestricted hosts keep untrusted controllers";
  ASSERT_TRUE(gate_.VerifiedControllerDevice(kKey).has_value());
  EXPECT_EQ(gate_.VerifiedControllerDevice(kKey)->public_key, stranger_->PublicKey());
  // The dialog's trust action needs the controller to be active.
  EXPECT_FALSE(gate_.TrustConnectedController(kKey, stranger_->PublicKey()));
  runtime_.active.insert(kKey);
  // Being active is not enough: the key to trust must equal the key this controller has proved, so
  // asking for another key is refused.
  EXPECT_FALSE(gate_.TrustConnectedController(kKey, controller_->PublicKey()));
  EXPECT_TRUE(gate_.TrustConnectedController(kKey, stranger_->PublicKey()));
  EXPECT_TRUE(gate_.Store()->IsTrusted(*gate_.VerifiedControllerDevice(kKey)));
}

TEST_F(TrustGateTest, RemovingTheTrustedKeyDisconnectsAtOnce) {
  runtime_.trusted_only = true;
  const std::string nonce = ConnectAndChallenge();
  Deliver(Proof(*controller_, nonce, true));
  gate_.TickControllerTrust();
  // Repeats the connected report after the replay, as the dispatcher does, so the record is that
  // of an admitted controller before its key is removed.
  gate_.BeginControllerTrust(kKey, HandlerId(1));
  ASSERT_EQ(Count("connected "), 1u);
  // No tick is called by the test after this line, so the close counted below must come from
  // within the removal.
  ASSERT_TRUE(gate_.RemoveTrustedDevice(controller_->PublicKey()));
  // No longer held, so no notice: closed by the removal's own tick.
  EXPECT_EQ(Count("close "), 1u);
  EXPECT_TRUE(runtime_.CallsStartingWith("send C-111111111 {\"reason\"").empty());
  EXPECT_FALSE(gate_.PassesTrustedDevicesOnly(kKey));
}

TEST_F(TrustGateTest, SwitchingRestrictionOnRejectsUnverifiedAdmittedController) {
  EXPECT_TRUE(gate_.BeginControllerTrust(kKey, HandlerId(1)));
  // 11 s is past the proof deadline, yet nothing is closed while the restriction is off. Turning
  // it on makes the very next tick reject this controller, which never proved a key.
  clock_.Advance(11s);
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("close "), 0u);
  runtime_.trusted_only = true;
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("close "), 1u);
}

TEST_F(TrustGateTest, RepeatedConnectedReportKeepsNonceAndDeadline) {
  runtime_.trusted_only = true;
  const std::string nonce = ConnectAndChallenge();
  // 6 s before the repeated report and 4 s after it make the full 10 s. Had the report restarted
  // the deadline, the controller would have 6 s left and no close would be seen.
  clock_.Advance(6s);
  EXPECT_FALSE(gate_.BeginControllerTrust(kKey, HandlerId(1)));
  clock_.Advance(4s);
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("close "), 1u) << "the deadline still counts from the first report";
  for (const std::string& send : runtime_.CallsStartingWith("send C-111111111 {\"nonce\"")) {
    EXPECT_NE(send.find(nonce), std::string::npos);
  }
}

// A record belongs to the handler that opened it. Messages and end reports from another handler
// must not touch it, and its actions run only while that handler is the registered one.
TEST_F(TrustGateTest, ReconnectWithNewHandlerReplacesRecordAndDropsStaleActions) {
  runtime_.trusted_only = true;
  const std::string old_nonce = ConnectAndChallenge();
  EXPECT_FALSE(gate_.BeginControllerTrust(kKey, HandlerId(2)));
  // Proof through the old handler is not for the new record.
  EXPECT_TRUE(Deliver(Proof(*controller_, old_nonce, true), HandlerId(1)));
  EXPECT_FALSE(gate_.VerifiedControllerDevice(kKey).has_value());
  // The registered handler is still the old one, so actions for the new
  // record are dropped.
  const size_t before = runtime_.calls.size();
  gate_.TickControllerTrust();
  EXPECT_EQ(runtime_.calls.size(), before);
  runtime_.registered[kKey] = HandlerId(2);
  // A full challenge interval passes, so a challenge is due again whatever the dropped tick did to
  // the schedule. It becomes the second send, after the one made for the old handler.
  clock_.Advance(1s);
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("send "), 2u);
  // Removal belongs to the handler that owns the record.
  gate_.EndControllerTrust(kKey, HandlerId(1));
  EXPECT_FALSE(gate_.BeginControllerTrust(kKey, HandlerId(2)));
  gate_.EndControllerTrust(kKey, HandlerId(2));
  runtime_.closed_gates.insert(HandlerId(2));
  gate_.TickControllerTrust();
  EXPECT_EQ(Count("send "), 2u);
}

TEST_F(TrustGateTest, ClosedCallbackGateSkipsActions) {
  runtime_.trusted_only = true;
  runtime_.closed_gates.insert(HandlerId(1));
  gate_.BeginControllerTrust(kKey, HandlerId(1));
  gate_.TickControllerTrust();
  // Reaches the deadline too, so both the challenge and the rejection are shown to be skipped when
  // the handler's callback gate is closed.
  clock_.Advance(10s);
  gate_.TickControllerTrust();
  EXPECT_TRUE(runtime_.calls.empty());
}

TEST_F(TrustGateTest, SecondProofAndProofAfterFailureAreIgnored) {
  const std::string nonce = ConnectAndChallenge(true);
  Deliver(Proof(*controller_, nonce, true));
  // Valid for the same nonce but from another key. Accepting it would let the verified identity
  // change after the first proof had settled it.
  Deliver(Proof(*stranger_, nonce, true));
  EXPECT_EQ(gate_.VerifiedControllerDevice(kKey)->public_key, controller_->PublicKey());

  gate_.EndControllerTrust(kKey, HandlerId(1));
  const std::string second = ConnectAndChallenge(true);
  // The malformed proof settles the record as failed, so the correct proof after it, with the
  // right nonce and before the deadline, cannot repair it.
  Deliver(R"({"type":"device_trust_proof"})");
  Deliver(Proof(*controller_, second, true));
  EXPECT_FALSE(gate_.VerifiedControllerDevice(kKey).has_value());
}

struct DispatchCase {
  const char* name;
  std::string text;
  bool consumed;
};

// Test names, not bytes, in test listings.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class TrustDispatchTest : public TrustGateTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(TrustDispatchTest, ConsumesOnlyTrustMessages) {
  // A host with a record and no controller-side session for the key.
  gate_.BeginControllerTrust(kKey, HandlerId(1));
  // The return value decides whether the session runtime sees the message, so ordinary control
  // data must give false and trust messages true, even those that are ignored.
  EXPECT_EQ(Deliver(GetParam().text), GetParam().consumed);
  EXPECT_EQ(Count("send "), 0u);
}

// Builds a trust message of exactly the given size. The opening text has 36 characters and the
// closing quote and brace 2, so 4096 takes 4058 fill characters. The size must be at least 38, or
// the unsigned subtraction wraps.
std::string Padded(size_t size) {
  std::string text = R"({"type":"device_trust_other","pad":")";
  text += std::string(size - text.size() - 2, 'x');
  return text + "\"}";
}

// A message of 4096 bytes is still read and one of 4097 is passed on unread. The type must be a
// string that starts with "device_trust_", in that case and with the last underscore; numbers such
// as 7, or 3 from a controller that is not held, are left to others.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustDispatchTest,
    ::testing::Values(DispatchCase{"at_limit", Padded(4096), true}, DispatchCase{"over_limit", Padded(4097), false},
                      DispatchCase{"empty", "", false}, DispatchCase{"not_json", "{", false},
                      DispatchCase{"array", "[1]", false}, DispatchCase{"no_type", R"({"a":1})", false},
                      DispatchCase{"proof_at_controller_without_record_is_ignored",
                                   R"({"type":"device_trust_proof"})", true},
                      DispatchCase{"challenge_without_session", R"({"type":"device_trust_challenge"})", true},
                      DispatchCase{"other_trust_type", R"({"type":"device_trust_whatever"})", true},
                      DispatchCase{"prefix_without_underscore", R"({"type":"device_trustproof"})", false},
                      DispatchCase{"prefix_other_case", R"({"type":"Device_trust_proof"})", false},
                      DispatchCase{"remote_action", R"({"type":7})", false},
                      DispatchCase{"host_information_unheld", R"({"type":3})", false}),
    [](const auto& info) { return std::string(info.param.name); });

class ControllerSideTest : public TrustGateTest {
 protected:
  void SetUp() override {
    TrustGateTest::SetUp();
    // Replaces the host's store with one opened on the controller's folder, so the gate signs with
    // the key that controller_ reports.
    gate_.SetStore(std::make_unique<TrustedDevices>(temp_.Path() / "ctl", temp_.Path() / "ctl-cache", false));
    session_ = std::make_shared<FakeControllerSession>(HandlerId(1));
    runtime_.sessions[kKey] = session_;
  }
  std::shared_ptr<FakeControllerSession> session_;
};

TEST_F(ControllerSideTest, AnswersChallengeWithVerifiableProofAndUnlockVersions) {
  const std::string nonce = TrustedDevices::NewChallengeNonce();
  EXPECT_TRUE(Deliver(trust::CompactText(trust::ChallengeMessage(nonce))));
  ASSERT_EQ(session_->sent.size(), 1u);
  const json proof = json::parse(session_->sent[0]);
  int reason = -1;
  // Checks the answer with the host's own verification and the original nonce, so the test covers
  // the pair of them and not just the field layout.
  const auto device = TrustedDevices::VerifyProof(proof, nonce, reason);
  ASSERT_TRUE(device.has_value()) << TrustedDevices::ProofReasonName(reason);
  EXPECT_EQ(device->public_key, controller_->PublicKey());
  EXPECT_EQ(device->device_id, "C-123456789");
  EXPECT_EQ(device->name, "controller-box");
  EXPECT_EQ(proof["supports_rejection_notice"], true);
  EXPECT_EQ(proof["windows_unlock_version"], 2);
  EXPECT_EQ(proof["linux_unlock_version"], 1);
  std::lock_guard lock(session_->unlock_mutex);
  // The nonce is also kept in the session's unlock state, which is guarded by its own mutex, so
  // the check reads it under that lock.
  EXPECT_EQ(session_->unlock.nonce, nonce);
}

TEST_F(ControllerSideTest, BusyUnlockOrDeadSessionLeavesOutUnlockVersions) {
  {
    // The lock ends with this block, before Deliver, because the dispatcher works on the same
    // unlock state from this thread.
    std::lock_guard lock(session_->unlock_mutex);
    session_->unlock.state = kUnlockSubmitted;
    session_->unlock.nonce = "old";
  }
  const std::string nonce = TrustedDevices::NewChallengeNonce();
  Deliver(trust::CompactText(trust::ChallengeMessage(nonce)));
  session_->live = false;
  Deliver(trust::CompactText(trust::ChallengeMessage(nonce)));
  ASSERT_EQ(session_->sent.size(), 2u);
  // Both challenges still get a proof; only the unlock versions are left out, and the nonce of the
  // unlock already under way is kept.
  for (const std::string& sent : session_->sent) EXPECT_FALSE(json::parse(sent).contains("windows_unlock_version"));
  std::lock_guard lock(session_->unlock_mutex);
  EXPECT_EQ(session_->unlock.nonce, "old");
}

TEST_F(ControllerSideTest, ChallengesThatGetNoAnswer) {
  const std::string nonce = TrustedDevices::NewChallengeNonce();
  // In turn: an unknown version, a nonce of the wrong form, a handler that does not own the
  // session, and a closing session. Each message is consumed, and neither an answer nor a new
  // unlock nonce results.
  EXPECT_TRUE(Deliver(json{{"nonce", nonce}, {"type", "device_trust_challenge"}, {"version", 2}}.dump()));
  EXPECT_TRUE(Deliver(json{{"nonce", "ABC"}, {"type", "device_trust_challenge"}, {"version", 1}}.dump()));
  EXPECT_TRUE(Deliver(trust::CompactText(trust::ChallengeMessage(nonce)), HandlerId(2)));
  session_->closing = true;
  EXPECT_TRUE(Deliver(trust::CompactText(trust::ChallengeMessage(nonce))));
  EXPECT_TRUE(session_->sent.empty());
  std::lock_guard lock(session_->unlock_mutex);
  EXPECT_TRUE(session_->unlock.nonce.empty());
}

TEST_F(ControllerSideTest, RejectionNoticeMarksOnlyForUntrustedKey) {
  // Another reason, no reason and the wrong handler all leave the session unmarked. Only the
  // standard notice through the session's own handler counts.
  EXPECT_TRUE(Deliver(R"({"reason":"proof_timeout","type":"device_trust_rejected"})"));
  EXPECT_TRUE(Deliver(R"({"type":"device_trust_rejected"})"));
  EXPECT_TRUE(Deliver(trust::CompactText(trust::RejectedMessage()), HandlerId(2)));
  EXPECT_EQ(session_->rejection_marks, 0);
  EXPECT_TRUE(Deliver(trust::CompactText(trust::RejectedMessage())));
  EXPECT_EQ(session_->rejection_marks, 1);
}

TEST_F(ControllerSideTest, UnlockProbeInHostInformationSendsHello) {
  // With both probes set only the Linux hello goes out, so the first two messages give two sends
  // and not three. False each time, as the host information still has to reach its usual handling.
  EXPECT_FALSE(Deliver(R"({"linux_unlock_probe":true,"type":3,"windows_unlock_probe":true})"));
  EXPECT_FALSE(Deliver(R"({"type":3,"windows_unlock_probe":true})"));
  session_->live = false;
  EXPECT_FALSE(Deliver(R"({"type":3,"windows_unlock_probe":true})"));
  ASSERT_EQ(session_->sent.size(), 2u);
  EXPECT_EQ(session_->sent[0], R"({"op":"hello","type":"device_trust_linux_unlock"})");
  EXPECT_EQ(session_->sent[1], R"({"op":"hello","type":"device_trust_windows_unlock"})");
}

}  // namespace
}  // namespace brennvale
