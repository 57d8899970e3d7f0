/*
 * Drives the controller's side of the unlock exchange through HandleUnlockMessage, for what the
 * peer sends, and SendUnlockSubmit, for the password, then checks the state, message, password and
 * deadline left in session_.unlock. A test host plays the remote end: it makes the offers and
 * results and opens submits to show what was sealed in them. An exchange runs from idle through
 * offer received, ready to submit and submitted to accepted or ended. The step to ready to submit
 * is set by hand here. The tests inspect the unlock state under unlock_mutex and let go of it
 * before they call a handler or submit.
 */
#include "trust/unlock_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/linux/testing/memory_secret_backend.h"
#include "trust/device_trust_runtime.h"
#include "trust/saved_passwords.h"
#include "trust/testing/recording_trust_runtime.h"
#include "trust/testing/unlock_test_host.h"
#include "trust/trust_messages.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeControllerSession;
using testing::HandlerId;

// The form of the account has to agree with the message type: the linux_account_windows_type case
// below pairs them wrongly and is refused.
constexpr char kWindowsAccount[] = "S-1-5-21-1";
constexpr char kLinuxAccount[] = "linux:1000:alice";

class UnlockSessionTest : public ::testing::Test {
 protected:
  UnlockSessionTest() {
    // The session must hold the nonce before an offer comes in. Offer() uses the same 64
    // characters, and the other_nonce case shows that a different nonce leaves the session idle.
    session_.unlock.nonce = nonce_;
    binding_ = UnlockBindingText(runtime_.binding, session_.RemoteId());
  }

  UnlockOffer Offer(const std::string& account = kWindowsAccount) const { return host_.MakeOffer(nonce_, account); }

  // The default handler is the one session_ was built with, so a test passes another id only to
  // play a message that arrives through a foreign handler.
  void Handle(const json& message, const PeerEventHandler* handler = HandlerId(1)) {
    HandleUnlockMessage(session_, handler, message, runtime_, clock_);
  }

  // Takes unlock_mutex itself, so a test that already holds the lock has to read
  // session_.unlock.state directly.
  int State() {
    std::lock_guard lock(session_.unlock_mutex);
    return session_.unlock.state;
  }
  void SetState(int state) {
    std::lock_guard lock(session_.unlock_mutex);
    session_.unlock.state = state;
  }

  // A verified offer for the account, moved on to ready-to-submit.
  UnlockOffer Ready(const std::string& account = kWindowsAccount) {
    const UnlockOffer offer = Offer(account);
    Handle(host_.OfferMessage(offer, binding_));
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void.
    EXPECT_EQ(State(), kUnlockOfferReceived);
    SetState(kUnlockReadyToSubmit);
    return offer;
  }

  std::string nonce_ = std::string(64, '7');
  testing::UnlockTestHost host_;
  testing::FakeTrustClock clock_;
  testing::RecordingTrustRuntime runtime_;
  FakeControllerSession session_{HandlerId(1)};
  std::string binding_;
};

TEST_F(UnlockSessionTest, BindingTexts) {
  // The last element is the session's remote id, and the port is a JSON number, not a string. Both
  // sides must build the same text, so spacing and order count.
  EXPECT_EQ(binding_, R"(["signal",false,"signal.example",9099,"987654321"])");
  // The LAN form holds the key alone: the remote id "x" does not show up in it.
  EXPECT_EQ(UnlockBindingText({true, "abc", false, "", 0}, "x"), R"(["lan","abc"])");
  // A LAN binding with an empty key has no text at all.
  // LanSessionWithoutBindingIsConsumedAndStaysIdle builds on this throw.
  EXPECT_THROW(UnlockBindingText({true, "", false, "", 0}, "x"), std::runtime_error);
}

TEST_F(UnlockSessionTest, VerifiedOfferOpensTheExchange) {
  const UnlockOffer offer = Offer();
  Handle(host_.OfferMessage(offer, binding_));
  std::lock_guard lock(session_.unlock_mutex);
  EXPECT_EQ(session_.unlock.state, kUnlockOfferReceived);
  EXPECT_EQ(session_.unlock.offer.host, host_.PublicKey());
  EXPECT_EQ(session_.unlock.binding, binding_);
  EXPECT_EQ(session_.unlock.viewer_account, UnlockViewerAccount(offer, session_.device_key));
  // The offer stays usable for 120 s from its arrival; ExpiredOfferSubmitsNothing advances the
  // clock by 121 s to get just past it.
  EXPECT_EQ(session_.unlock.deadline, clock_.Now() + 120s);
}

TEST_F(UnlockSessionTest, RefusesTamperedAndMismatchedOffers) {
  // Each case spoils one thing in an otherwise good offer. The cases share session_, so one that
  // was wrongly accepted would also make the later ones fail; the first name reported is the one
  // to look at.
  const std::vector<std::pair<const char*, std::function<json()>>> cases = {
      {"short_nonce",
       [&] {
         UnlockOffer offer = Offer();
         // Leaves 63 characters that agree with the session's nonce, so a comparison by prefix
         // would not be enough.
         offer.nonce.pop_back();
         return host_.OfferMessage(offer, binding_);
       }},
      {"other_nonce",
       [&] {
         UnlockOffer offer = Offer();
         offer.nonce = std::string(64, '8');
         return host_.OfferMessage(offer, binding_);
       }},
      {"tampered_account",
       [&] {
         json message = host_.OfferMessage(Offer(), binding_);
         // The new account is as well formed as the old one, so the refusal has to come from the
         // tie between the account and the host's offer, not from the account's format.
         message["account"] = "S-1-5-21-2";
         return message;
       }},
      {"wrong_binding", [&] { return host_.OfferMessage(Offer(), R"(["signal",true,"elsewhere",1,"987654321"])"); }},
      {"linux_account_windows_type",
       [&] {
         json message = host_.OfferMessage(Offer(kLinuxAccount), binding_);
         message["type"] = "device_trust_windows_unlock";
         return message;
       }},
      {"invalid_account", [&] { return host_.OfferMessage(Offer("linux:x:alice"), binding_); }},
      {"submit_op",
       [&] {
         json message = host_.OfferMessage(Offer(), binding_);
         message["op"] = "submit";
         return message;
       }},
  };
  for (const auto& [name, make] : cases) {
    Handle(make());
    EXPECT_EQ(State(), kUnlockIdle) << name;
  }
  // Preconditions of the session.
  const json good = host_.OfferMessage(Offer(), binding_);
  // The same good offer is refused for one reason at a time: a foreign handler, a window that is
  // not ready, a closing session. window_ready is set back before closing is raised, so that the
  // last refusal rests on closing alone.
  Handle(good, HandlerId(2));
  session_.window_ready = false;
  Handle(good);
  session_.window_ready = true;
  session_.closing = true;
  Handle(good);
  EXPECT_EQ(State(), kUnlockIdle);
}

TEST_F(UnlockSessionTest, SecondOfferIsIgnored) {
  Handle(host_.OfferMessage(Offer(), binding_));
  testing::UnlockTestHost other;
  // This offer has the right nonce and binding and differs in its host key, so comparing the
  // stored key tells which of the two offers was kept.
  Handle(other.OfferMessage(other.MakeOffer(nonce_, kWindowsAccount), binding_));
  std::lock_guard lock(session_.unlock_mutex);
  EXPECT_EQ(session_.unlock.offer.host, host_.PublicKey());
}

TEST_F(UnlockSessionTest, SubmitRoundTripAndSignedResults) {
  const UnlockOffer offer = Ready();
  auto password = std::make_shared<std::string>("correct horse");
  SendUnlockSubmit(session_, password, true, clock_);
  ASSERT_EQ(session_.sent.size(), 1u);
  const json submit = json::parse(session_.sent[0]);
  EXPECT_EQ(submit["op"], "submit");
  EXPECT_EQ(submit["nonce"], nonce_);
  EXPECT_EQ(submit["type"], "device_trust_windows_unlock");
  EXPECT_EQ(host_.Open(submit, offer, binding_), "correct horse");
  // The password must not appear as plain text in what goes over the wire.
  EXPECT_EQ(session_.sent[0].find("correct horse"), std::string::npos);
  EXPECT_EQ(State(), kUnlockSubmitted);
  {
    std::lock_guard lock(session_.unlock_mutex);
    // Submitting replaces the offer's 120 s deadline with one 35 s from the submit.
    EXPECT_EQ(session_.unlock.deadline, clock_.Now() + 35s);
    // The session holds on to the password while the result is outstanding; the tests where the
    // exchange ends expect it to be gone.
    EXPECT_EQ(*session_.unlock.password, "correct horse");
  }
  // A result signed by another key changes nothing.
  testing::UnlockTestHost other;
  Handle(other.ResultMessage(offer, "accepted"));
  // The state has to stay at submitted, or the genuine result that follows could no longer be
  // taken.
  EXPECT_EQ(State(), kUnlockSubmitted);
  Handle(host_.ResultMessage(offer, "accepted"));
  EXPECT_EQ(State(), kUnlockAccepted);
}

TEST_F(UnlockSessionTest, ResultsOutOfState) {
  const UnlockOffer offer = Ready(kLinuxAccount);
  // An "accepted" that comes before any submit is ignored, while "expired" ends the exchange even
  // then. As no password was sent, the user gets no message.
  Handle(host_.ResultMessage(offer, "accepted"));
  EXPECT_EQ(State(), kUnlockReadyToSubmit);
  Handle(host_.ResultMessage(offer, "expired"));
  EXPECT_EQ(State(), kUnlockEnded);
  std::lock_guard lock(session_.unlock_mutex);
  EXPECT_TRUE(session_.unlock.message.empty());
}

TEST_F(UnlockSessionTest, ExpiredLinuxSubmitAsksToFinishAtTheLoginScreen) {
  const UnlockOffer offer = Ready(kLinuxAccount);
  auto password = std::make_shared<std::string>("pw");
  SendUnlockSubmit(session_, password, true, clock_);
  Handle(host_.ResultMessage(offer, "expired"));
  std::lock_guard lock(session_.unlock_mutex);
  EXPECT_EQ(session_.unlock.state, kUnlockEnded);
  // Unlike in ResultsOutOfState, a submit went out before the expiry, and that is what brings up
  // this message.
  EXPECT_EQ(session_.unlock.message, kLinuxFinishAtLoginScreen);
  EXPECT_EQ(session_.unlock.password, nullptr);
}

TEST_F(UnlockSessionTest, ExpiredOfferSubmitsNothing) {
  Ready();
  clock_.Advance(121s);
  auto password = std::make_shared<std::string>("pw");
  SendUnlockSubmit(session_, password, false, clock_);
  EXPECT_TRUE(session_.sent.empty());
  // The late submit does not move the state either; it only refuses to send.
  EXPECT_EQ(State(), kUnlockReadyToSubmit);
}

TEST_F(UnlockSessionTest, EmptyPasswordUsesTheSavedOneAndStaleSavedGoesBack) {
  testing::MemorySecretBackend backend;
  const std::string history = std::string(unlock::kHistoryPrefix) + std::string(64, 'd');
  const std::string viewer = std::string(unlock::kWindowsViewerPrefix) + std::string(64, 'e');
  ASSERT_TRUE(unlock::StoreSavedPassword(history, std::vector<uint8_t>{'s', 'a', 'v', 'e', 'd'}));
  const UnlockOffer offer = Ready();
  {
    std::lock_guard lock(session_.unlock_mutex);
    // The password was stored under the history key alone. The load is given both keys and still
    // finds it, as the opened submit shows.
    session_.unlock.saved_password = unlock::LoadSavedPassword(history, viewer);
  }
  auto empty = std::make_shared<std::string>();
  SendUnlockSubmit(session_, empty, false, clock_);
  ASSERT_EQ(session_.sent.size(), 1u);
  EXPECT_EQ(host_.Open(json::parse(session_.sent[0]), offer, binding_), "saved");

  // The first submit moved the state on, so it is set back by hand. The store then gets "new"
  // while the session was given "saved": the stale password is not sent, the count of messages
  // stays at 1 and the state falls back to offer received.
  SetState(kUnlockReadyToSubmit);
  ASSERT_TRUE(unlock::StoreSavedPassword(history, std::vector<uint8_t>{'n', 'e', 'w'}));
  auto again = std::make_shared<std::string>();
  SendUnlockSubmit(session_, again, false, clock_);
  EXPECT_EQ(session_.sent.size(), 1u);
  EXPECT_EQ(State(), kUnlockOfferReceived);
}

TEST_F(UnlockSessionTest, SealAndSendFailuresTellTheUser) {
  Ready();
  // With neither a typed nor a saved password there is nothing to seal. The state stays ready to
  // submit, so another try is possible, as the second half of the test does.
  auto empty = std::make_shared<std::string>();
  SendUnlockSubmit(session_, empty, true, clock_);
  EXPECT_TRUE(session_.sent.empty());
  {
    std::lock_guard lock(session_.unlock_mutex);
    EXPECT_EQ(session_.unlock.state, kUnlockReadyToSubmit);
    EXPECT_EQ(session_.unlock.message, kWindowsSubmitFailed);
  }
  // A failed send, in contrast, ends the exchange and drops the password.
  session_.send_result = false;
  auto password = std::make_shared<std::string>("pw");
  SendUnlockSubmit(session_, password, true, clock_);
  std::lock_guard lock(session_.unlock_mutex);
  EXPECT_EQ(session_.unlock.state, kUnlockEnded);
  EXPECT_EQ(session_.unlock.password, nullptr);
}

TEST_F(UnlockSessionTest, LanSessionWithoutBindingIsConsumedAndStaysIdle) {
  // The runtime's session map takes a shared pointer, so this test needs a session of its own
  // instead of the fixture's member.
  auto session = std::make_shared<FakeControllerSession>(HandlerId(1));
  session->unlock.nonce = nonce_;
  runtime_.sessions["lan-key"] = session;
  runtime_.binding = {true, "", false, "", 0};
  DeviceTrustRuntime gate(runtime_, clock_);
  // The span passed below only views these bytes, so the text has to be a named variable that
  // outlives the call.
  const std::string text = trust::CompactText(host_.OfferMessage(Offer(), binding_));
  // True means the message counts as handled although no binding text can be built: the error does
  // not leave the gate, and the session stays idle.
  EXPECT_TRUE(gate.HandleTrustMessage("lan-key", HandlerId(1),
                                      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::lock_guard lock(session->unlock_mutex);
  EXPECT_EQ(session->unlock.state, kUnlockIdle);
}

}  // namespace
}  // namespace brennvale
