// Device-key logins on the hub: the challenge, the Ed25519 check of its
// answer, the binding of a key to a device ID, and what is refused.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signal_server/device_key.h"
#include "signal_server/signal_hub.h"
#include "signal_server/testing/fake_hub_transport.h"
#include "signal_server/testing/test_device_key.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;
using testing::FakeHubClock;
using testing::FakeHubTransport;
using testing::TestDeviceKey;

// Well-formed as a nonce, so tests that put it in place of the challenge's own get past the format
// check and reach the comparison behind it.
const std::string kNonce(64, 'a');

TEST(DeviceKeyTest, ParsesClaimsAndAnswersAndRefusesMalformedMembers) {
  const std::string key(64, 'b');
  const std::string signature(128, 'c');
  struct Case {
    const char* name;
    json login;
    DeviceKeyStatus status;
  };
  // Each malformed case breaks one rule of an otherwise valid member, so a failure points to the
  // check that let it through.
  const std::vector<Case> cases = {
      {"absent", {{"type", "login"}}, DeviceKeyStatus::kAbsent},
      {"claim", {{"device_key", {{"public_key", key}, {"version", 1}}}}, DeviceKeyStatus::kClaim},
      {"answer",
       {{"device_key", {{"public_key", key}, {"version", 1}, {"nonce", kNonce}, {"signature", signature}}}},
       DeviceKeyStatus::kAnswer},
      {"not an object", {{"device_key", key}}, DeviceKeyStatus::kMalformed},
      {"version 2", {{"device_key", {{"public_key", key}, {"version", 2}}}}, DeviceKeyStatus::kMalformed},
      {"version as text", {{"device_key", {{"public_key", key}, {"version", "1"}}}}, DeviceKeyStatus::kMalformed},
      {"no version", {{"device_key", {{"public_key", key}}}}, DeviceKeyStatus::kMalformed},
      {"short key", {{"device_key", {{"public_key", key.substr(1)}, {"version", 1}}}}, DeviceKeyStatus::kMalformed},
      {"upper-case key",
       {{"device_key", {{"public_key", std::string(64, 'B')}, {"version", 1}}}},
       DeviceKeyStatus::kMalformed},
      {"nonce without signature",
       {{"device_key", {{"public_key", key}, {"version", 1}, {"nonce", kNonce}}}},
       DeviceKeyStatus::kMalformed},
      {"short signature",
       {{"device_key", {{"public_key", key}, {"version", 1}, {"nonce", kNonce}, {"signature", signature.substr(2)}}}},
       DeviceKeyStatus::kMalformed},
      {"nonce not hex",
       {{"device_key",
         {{"public_key", key}, {"version", 1}, {"nonce", std::string(64, 'g')}, {"signature", signature}}}},
       DeviceKeyStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceKeyLogin parsed = ParseDeviceKey(c.login);
    EXPECT_EQ(parsed.status, c.status);
    const bool named = c.status == DeviceKeyStatus::kClaim || c.status == DeviceKeyStatus::kAnswer;
    // A malformed member must yield an empty key even if the key itself was fine, as in the "short
    // signature" case, where it has been copied before the signature is refused.
    EXPECT_EQ(parsed.public_key, named ? key : "");
    if (!named) {
      EXPECT_TRUE(parsed.nonce.empty());
    }
    if (c.status == DeviceKeyStatus::kAnswer) {
      EXPECT_EQ(parsed.nonce, kNonce);
      EXPECT_EQ(parsed.signature, signature);
    } else {
      EXPECT_TRUE(parsed.signature.empty());
    }
  }
}

TEST(DeviceKeyTest, SignatureVerifiesOnlyForItsKeyAndText) {
  TestDeviceKey key;
  TestDeviceKey other;
  const std::string text = DeviceLoginSignedText("111111111", key.PublicHex(), kNonce);
  // Pins the exact bytes: no spaces, and the order context, user ID, public key, nonce. A change
  // to either would invalidate the signatures of devices that build the text in the present form.
  EXPECT_EQ(text, "[\"brennvale.device-login.v1\",\"111111111\",\"" + key.PublicHex() + "\",\"" + kNonce + "\"]");
  const std::string signature = key.SignHex(text);
  EXPECT_TRUE(VerifyDeviceSignature(key.PublicHex(), text, signature));
  EXPECT_FALSE(VerifyDeviceSignature(other.PublicHex(), text, signature));
  // Signature and key are right here and only the last digit of the user ID differs, so an answer
  // for one ID cannot serve for another.
  EXPECT_FALSE(VerifyDeviceSignature(key.PublicHex(), DeviceLoginSignedText("111111112", key.PublicHex(), kNonce),
                                     signature));
  std::string flipped = signature;
  // Swaps one digit for another valid hex digit. The length and format checks still pass, and the
  // refusal has to come from the Ed25519 check itself.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_FALSE(VerifyDeviceSignature(key.PublicHex(), text, flipped));
  // 126 digits instead of 128, refused by the length check before any decoding.
  EXPECT_FALSE(VerifyDeviceSignature(key.PublicHex(), text, signature.substr(2)));
  // The length is right but 'z' is no hex digit, which the decoder would turn into a wrong byte
  // without noticing.
  EXPECT_FALSE(VerifyDeviceSignature("zz" + key.PublicHex().substr(2), text, signature));
}

// Drives a hub through the two-step login with a fake transport and clock. Challenge sends the
// claim, Reply sends an answer, and Login chains the two, while Join probes which password guards
// a host. Tests that need something to happen between claim and answer call the first two
// themselves.
class DeviceLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // Starts over with an empty hub, so a test that needs limits of its own calls this again before
  // its first login. One hash iteration keeps the password checks cheap.
  void Make(ServerConfig config = {}) {
    config.password_hash_iterations = 1;
    transport_ = std::make_unique<FakeHubTransport>(clock_);
    hub_ = std::make_unique<SignalHub>(config, *transport_, clock_);
  }

  void Send(ConnectionId id, const json& msg) { hub_->OnMessage(id, msg.dump()); }

  // Opens `id` and sends the claim; the challenge, or the refusal.
  json Challenge(ConnectionId id, const TestDeviceKey& key, const std::string& user_id) {
    hub_->OnOpen(id, "127.0.0.1");
    Send(id, key.Claim(user_id));
    // Takes messages of whatever type, because a refused claim is answered with "login" and an
    // accepted one with "login_challenge". Anything but exactly one message gives a null json.
    auto replies = transport_->Take(id);
    return replies.size() == 1 ? replies.back() : json();
  }

  json Reply(ConnectionId id, const json& answer) {
    Send(id, answer);
    auto replies = transport_->Take(id, "login");
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns json.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? json() : replies.back();
  }

  json Login(ConnectionId id, const TestDeviceKey& key, const std::string& user_id, const std::string& password) {
    json challenge = Challenge(id, key, user_id);
    // A refusal at the claim is returned as it is, so callers read "status" and "error_code" the
    // same way whichever step refused.
    if (challenge.value("type", "") != "login_challenge") return challenge;
    return Reply(id, key.Answer(challenge, password));
  }

  // The error code of a join from a fresh session peer, or "admitted".
  std::string Join(ConnectionId id, const std::string& tid) {
    // Comes from another address than the hosts, which log in from 127.0.0.1. The connection stays
    // open, so each call needs an `id` not used before.
    hub_->OnOpen(id, "127.0.0.2");
    Send(id, {{"type", "login"}, {"user_id", "C-" + std::to_string(id)}});
    Send(id, {{"type", "join_transmission"}, {"transmission_id", tid}});
    // Admission is read from the absence of a "user_join_transmission" message: only a refusal of
    // the join is expected to arrive under that type.
    auto replies = transport_->Take(id, "user_join_transmission");
    return replies.empty() ? std::string("admitted") : replies.back().value("error_code", "");
  }

  FakeHubClock clock_;
  std::unique_ptr<FakeHubTransport> transport_;
  // Declared after the clock and transport it is built on; members are destroyed in reverse order,
  // so the hub goes first.
  std::unique_ptr<SignalHub> hub_;
  TestDeviceKey key_;
  TestDeviceKey other_key_;
};

TEST_F(DeviceLoginTest, ChallengeSignedAndAcceptedBindsTheKeyAndKeepsThePassword) {
  json challenge = Challenge(1, key_, "111111111");
  ASSERT_EQ(challenge["type"], "login_challenge");
  EXPECT_EQ(challenge["device_key_version"], 1);
  EXPECT_EQ(challenge["user_id"], "111111111");
  // The ID is not bound yet, so the hub asks for the password that will guard it from now on.
  EXPECT_EQ(challenge["password_required"], true);
  EXPECT_TRUE(IsLowerHex(challenge.value("nonce", ""), 64));

  json reply = Reply(1, key_.Answer(challenge, "pw"));
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["user_id"], "111111111");
  EXPECT_EQ(reply["device_key_version"], 1);
  EXPECT_FALSE(reply.contains("reconnect_token"));
  EXPECT_EQ(hub_->device_binding_count(), 1u);
  // The password of the answer guards the host's transmission.
  EXPECT_EQ(Join(2, "111111111@wrong"), "AUTHENTICATION_FAILED");
  EXPECT_EQ(Join(3, "111111111@pw"), "admitted");
}

TEST_F(DeviceLoginTest, SessionPeerOfTheDeviceIsAnsweredWithoutPasswordAndShareItsBinding) {
  ASSERT_EQ(Login(1, key_, "111111111", "pw")["status"], "success");
  json challenge = Challenge(2, key_, "C-111111111");
  // "C-111111111" is checked against the key bound to 111111111. It hosts nothing under that name
  // that a password would guard, so none is asked for, and the binding count stays at one.
  EXPECT_EQ(challenge["password_required"], false);
  EXPECT_EQ(Reply(2, key_.Answer(challenge))["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 1u);
  // The session peer of that device with another key is another device.
  EXPECT_EQ(Login(3, other_key_, "C-111111111", "")["error_code"], "AUTHENTICATION_FAILED");
}

// The binding is checked twice, at the claim and again at the answer, since another connection can
// bind the ID between the two.
TEST_F(DeviceLoginTest, ValidSignatureByAnotherKeyThanTheBoundOneIsRefused) {
  ASSERT_EQ(Login(1, key_, "111111111", "pw")["status"], "success");
  hub_->OnClose(1);
  // Claimed with the other key: refused before any challenge.
  json refused = Login(2, other_key_, "111111111", "pw");
  EXPECT_EQ(refused["status"], "fail");
  EXPECT_EQ(refused["error_code"], "AUTHENTICATION_FAILED");

  // Challenged while the ID was still free, answered after it was bound.
  json early = Challenge(3, other_key_, "222222222");
  ASSERT_EQ(early["type"], "login_challenge");
  ASSERT_EQ(Login(4, key_, "222222222", "pw")["status"], "success");
  // With connection 4 gone the ID is offline when the late answer arrives, so the refusal comes
  // from the binding and not from a live holder of the ID.
  hub_->OnClose(4);
  json late = Reply(3, other_key_.Answer(early, "pw"));
  EXPECT_EQ(late["error_code"], "AUTHENTICATION_FAILED");
  // The bound key still logs in.
  EXPECT_EQ(Login(5, key_, "111111111", "pw")["status"], "success");
}

TEST_F(DeviceLoginTest, BoundDeviceRefusesLoginsWithoutItsKeyAndItsOlderToken) {
  hub_->OnOpen(1, "127.0.0.1");
  // "reconnect_version" asks for a reconnect token, which the loop below presents again after the
  // ID has been bound to a key.
  Send(1, {{"type", "login"}, {"user_id", "111111111@pw"}, {"reconnect_version", 1}});
  json legacy = transport_->Take(1, "login").back();
  ASSERT_EQ(legacy["status"], "success");  // older clients log in as before
  hub_->OnClose(1);
  // The first key for a remembered ID needs the password of the earlier login, hence "pw" here as
  // well.
  ASSERT_EQ(Login(2, key_, "111111111", "pw")["status"], "success");
  hub_->OnClose(2);
  // Three ways in without the key: the right password, the token issued before the binding, and
  // the session peer's name. Once the ID is bound, none of them is enough.
  for (const json& login : {json{{"type", "login"}, {"user_id", "111111111@pw"}},
                            json{{"type", "login"},
                                 {"user_id", "111111111"},
                                 {"reconnect_token", legacy["reconnect_token"]}},
                            json{{"type", "login"}, {"user_id", "C-111111111"}}}) {
    SCOPED_TRACE(login.dump());
    hub_->OnOpen(3, "127.0.0.1");
    Send(3, login);
    auto replies = transport_->Take(3, "login");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.back()["status"], "fail");
    // Connection 3 is opened anew for each login, so it has to be closed before the next round.
    hub_->OnClose(3);
  }
}

// Each case starts from a genuine challenge and spoils one thing. A nonce, user ID or key that
// differs from the challenge gives LOGIN_CHALLENGE_INVALID; a signature that does not verify gives
// AUTHENTICATION_FAILED.
TEST_F(DeviceLoginTest, AnswersThatDoNotMatchTheirChallengeAreRefused) {
  struct Case {
    const char* name;
    std::string user_id;
    std::function<json(const json& challenge, const TestDeviceKey& key, const TestDeviceKey& other)> answer;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"other nonce", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) {
         json changed = c;
         changed["nonce"] = kNonce;
         return key.Answer(changed, "pw");
       },
       "LOGIN_CHALLENGE_INVALID"},
      {"other user id", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) {
         json changed = c;
         changed["user_id"] = "111111112";
         return key.Answer(changed, "pw");
       },
       "LOGIN_CHALLENGE_INVALID"},
      {"key swapped after the challenge", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) { return other.Answer(c, "pw"); }, "LOGIN_CHALLENGE_INVALID"},
      {"signature over another nonce", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) {
         // The answer still names the challenge's nonce, so the comparison with the challenge
         // passes. Only the signed text holds kNonce, which leaves it to the signature check to
         // refuse.
         json answer = key.Answer(c, "pw");
         answer["device_key"]["signature"] =
             key.SignHex(DeviceLoginSignedText("111111111", key.PublicHex(), kNonce));
         return answer;
       },
       "AUTHENTICATION_FAILED"},
      {"signature by the other key", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) {
         // Here the signed text is exactly right and the answer names the challenged key, but the
         // signature was made with another one.
         json answer = key.Answer(c, "pw");
         answer["device_key"]["signature"] = other.SignHex(
             DeviceLoginSignedText("111111111", key.PublicHex(), c.value("nonce", "")));
         return answer;
       },
       "AUTHENTICATION_FAILED"},
      {"password asked and missing", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) { return key.Answer(c); }, "PASSWORD_REQUIRED"},
      {"password not asked and given", "C-111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) { return key.Answer(c, "pw"); }, "INVALID_USER_ID"},
      {"malformed device key", "111111111",
       [](const json& c, const TestDeviceKey& key, const TestDeviceKey& other) {
         json answer = key.Answer(c, "pw");
         // "00" is valid hex of the wrong length, so ParseDeviceKey reports the member as
         // malformed and the signature is never verified.
         answer["device_key"]["signature"] = "00";
         return answer;
       },
       "INVALID_DEVICE_KEY"},
  };
  ConnectionId id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The increment comes first, so the eight cases run on connections 11 to 18 and none meets the
    // challenge of another.
    json challenge = Challenge(++id, key_, c.user_id);
    ASSERT_EQ(challenge["type"], "login_challenge");
    json reply = Reply(id, c.answer(challenge, key_, other_key_));
    EXPECT_EQ(reply["status"], "fail");
    EXPECT_EQ(reply["error_code"], c.code);
    // The challenge is spent: even the right answer now fails.
    json again = Reply(id, key_.Answer(challenge, c.user_id.rfind("C-", 0) == 0 ? "" : "pw"));
    // Holds for each case, even for the malformed key and the missing password: one answer uses up
    // the challenge whatever was wrong with it, so a device must claim again before it retries.
    EXPECT_EQ(again["error_code"], "LOGIN_CHALLENGE_INVALID");
    hub_->OnClose(id);
  }
  // No refused answer may leave a binding behind. If one did, the count would not be zero here.
  EXPECT_EQ(hub_->device_binding_count(), 0u);
}

TEST_F(DeviceLoginTest, ReplayedAndExpiredChallengesAreRefused) {
  json challenge = Challenge(1, key_, "111111111");
  // The answer on a connection that was not challenged.
  hub_->OnOpen(2, "127.0.0.1");
  // The answer is correct in itself, but a challenge belongs to the connection it was sent on, and
  // connection 2 has none.
  EXPECT_EQ(Reply(2, key_.Answer(challenge, "pw"))["error_code"], "LOGIN_CHALLENGE_INVALID");
  // A newer claim replaces the older challenge.
  json newer = Challenge(3, key_, "111111111");
  // Sent directly rather than through Challenge, which would open the connection a second time.
  Send(3, key_.Claim("111111111"));
  json newest = transport_->Take(3, "login_challenge").back();
  EXPECT_NE(newest["nonce"], newer["nonce"]);
  // Only the newest nonce counts on a connection; the older one is refused though its 30 seconds
  // have not run out.
  EXPECT_EQ(Reply(3, key_.Answer(newer, "pw"))["error_code"], "LOGIN_CHALLENGE_INVALID");
  // Expiry: 30 s is still in time, a millisecond more is not.
  json timely = Challenge(4, key_, "111111111");
  transport_->Advance(30000);
  EXPECT_EQ(Reply(4, key_.Answer(timely, "pw"))["status"], "success");
  // Connection 4 has just bound the ID to this key, so the session peer passes the claim and the
  // later refusal is due to time alone.
  json late = Challenge(5, key_, "C-111111111");
  transport_->Advance(30001);
  EXPECT_EQ(Reply(5, key_.Answer(late))["error_code"], "LOGIN_CHALLENGE_INVALID");
}

TEST_F(DeviceLoginTest, ClaimsThatCannotBeChallengedAreRefused) {
  struct Case {
    const char* name;
    json claim;
    std::string code;
  };
  json with_password = key_.Claim("111111111@pw");
  json invalid_id = key_.Claim("1111 1111");
  json key_as_text = key_.Claim("111111111");
  // Replaces the whole object with the bare key text. The member is then present but not an
  // object, which is malformed rather than absent, so the hub does not treat this as a login
  // without a key.
  key_as_text["device_key"] = key_.PublicHex();
  const std::vector<Case> cases = {{"password in the claim", with_password, "INVALID_USER_ID"},
                                   {"invalid user id", invalid_id, "INVALID_USER_ID"},
                                   {"device key as text", key_as_text, "INVALID_DEVICE_KEY"}};
  ConnectionId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->OnOpen(++id, "127.0.0.1");
    // Reply fits here although no challenge was given, because a refused claim is answered with a
    // "login" message like a refused answer.
    json reply = Reply(id, c.claim);
    EXPECT_EQ(reply["error_code"], c.code);
    EXPECT_TRUE(transport_->Take(id, "login_challenge").empty());
  }
}

TEST_F(DeviceLoginTest, EmptyUserIdGetsANewDeviceIdAndPassword) {
  json challenge = Challenge(1, key_, "");
  EXPECT_EQ(challenge["user_id"], "");
  // The hub will choose the password together with the ID, so there is none to ask for.
  EXPECT_EQ(challenge["password_required"], false);
  json reply = Reply(1, key_.Answer(challenge));
  ASSERT_EQ(reply["status"], "success");
  const std::string full = reply.value("user_id", "");
  const size_t at = full.find('@');
  ASSERT_EQ(at, 9u) << full;
  // With "123456789@aB3xYz" both searches give 9: nine digits, then '@' as the first character
  // that is not a digit.
  EXPECT_EQ(full.find_first_not_of("0123456789"), 9u);
  // The reply's user ID carries the generated password after the '@', so the whole string works as
  // a transmission ID for a peer.
  EXPECT_EQ(Join(2, full), "admitted");
  // The new ID is bound to the key that asked for it.
  EXPECT_EQ(Login(3, other_key_, full.substr(0, at), "x")["error_code"], "AUTHENTICATION_FAILED");
}

TEST_F(DeviceLoginTest, DeviceKeyLoginReplacesALingeringLogin) {
  ASSERT_EQ(Login(1, key_, "111111111", "pw")["status"], "success");
  EXPECT_EQ(Login(2, key_, "111111111", "pw")["status"], "success");
  // The test never closes connection 1, so an entry here means that the hub closed it for the
  // second login. Its presence is asserted before the code is read.
  ASSERT_TRUE(transport_->closed.count(1));
  EXPECT_EQ(transport_->closed[1].code, 4001);
}

TEST_F(DeviceLoginTest, FirstKeyForAnIdAnOlderLoginHoldsNeedsItsPasswordAndCannotPushItOut) {
  hub_->OnOpen(1, "127.0.0.1");
  Send(1, {{"type", "login"}, {"user_id", "111111111@pw"}, {"reconnect_version", 1}});
  ASSERT_EQ(transport_->Take(1, "login").back()["status"], "success");
  // Live: no key may take the ID over.
  EXPECT_EQ(Login(2, other_key_, "111111111", "pw")["error_code"], "USER_ID_IN_USE");
  EXPECT_FALSE(transport_->closed.count(1));
  hub_->OnClose(1);
  // Offline but remembered through its token: only with its password.
  EXPECT_EQ(Login(3, other_key_, "111111111", "guess")["error_code"], "AUTHENTICATION_FAILED");
  // The wrong guess must leave the ID unbound, or the rightful key could not claim it in the next
  // step.
  EXPECT_EQ(hub_->device_binding_count(), 0u);
  EXPECT_EQ(Login(4, key_, "111111111", "pw")["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 1u);
}

TEST_F(DeviceLoginTest, SessionPeerOfAnUnboundDeviceBindsNothing) {
  // Accepted with any key, since nothing is bound to 111111111 yet. The key is not recorded, so it
  // gains no claim to the device ID.
  EXPECT_EQ(Login(1, other_key_, "C-111111111", "")["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 0u);
  hub_->OnClose(1);
  EXPECT_EQ(Login(2, key_, "111111111", "pw")["status"], "success");
  // The same key and name that were accepted at the start are refused now, because the device has
  // been bound to `key_` in the meantime.
  EXPECT_EQ(Login(3, other_key_, "C-111111111", "")["error_code"], "AUTHENTICATION_FAILED");
}

TEST_F(DeviceLoginTest, BindingsAreBoundedAndKnownDevicesStillLogIn) {
  ServerConfig config;
  config.max_device_bindings = 2;
  // Replaces the hub made by SetUp, so that the limit of two applies from the first login.
  Make(config);
  TestDeviceKey third;
  ASSERT_EQ(Login(1, key_, "111111111", "pw")["status"], "success");
  ASSERT_EQ(Login(2, other_key_, "222222222", "pw")["status"], "success");
  // Both bound devices are online, so neither gives way to a third.
  EXPECT_EQ(Login(3, third, "333333333", "pw")["error_code"], "DEVICE_BINDINGS_FULL");
  // Letting the hub choose the ID is no way round the limit: a generated ID needs a binding of its
  // own too.
  EXPECT_EQ(Login(4, third, "", "")["error_code"], "DEVICE_BINDINGS_FULL");
  EXPECT_EQ(hub_->device_binding_count(), 2u);
  hub_->OnClose(1);
  // A known key on its own ID needs no further room, so a full table does not lock out devices
  // that are already bound.
  EXPECT_EQ(Login(5, key_, "111111111", "pw")["status"], "success");
  EXPECT_EQ(Login(6, key_, "C-111111111", "")["status"], "success");
  EXPECT_EQ(hub_->device_binding_count(), 2u);
}

}  // namespace
}  // namespace brennvale::signal_server
