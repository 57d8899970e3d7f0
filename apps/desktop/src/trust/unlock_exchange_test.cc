/*
 * Runs the exchange functions against UnlockTestHost, which plays the host: it supplies offers and
 * results and opens submitted envelopes. The refusal tests start from a message that is accepted
 * and then alter one aspect at a time, so a refusal can be traced to that change. The remaining
 * tests pin down account rules, size limits, error texts and the exact characters of the signed
 * texts.
 */
#include "trust/unlock_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "trust/testing/unlock_test_host.h"
#include "trust/trusted_devices.h"

namespace brennvale {
namespace {

using nlohmann::json;
using testing::UnlockTestHost;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Returns an empty text when nothing is thrown, so a call that wrongly succeeds fails the
// comparison with the expected message.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The two shapes that UnlockBindingText produces, one for a LAN channel and one for a signal
// server.
const std::string kBinding = R"(["lan","q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k="])";
const std::string kSignalBinding = R"(["signal",true,"signal.example",9099,"C-123456789"])";

class UnlockExchangeTest : public ::testing::Test {
 protected:
  UnlockTestHost host_;
  // The framework builds a new fixture for each test, so neither nonce nor host keys carry over
  // between tests.
  std::string nonce_ = TrustedDevices::NewChallengeNonce();
};

TEST_F(UnlockExchangeTest, RoundTripWithBothFamilies) {
  for (const std::string account : {"linux:1000:alice", "S-1-5-21-1004336348-1177238915-682003330-512"}) {
    SCOPED_TRACE(account);
    for (const std::string& binding : {kBinding, kSignalBinding}) {
      // Keeps the host's own copy apart from the parsed offer: Open works from sent, while the
      // submit message is built from what ReadUnlockOffer returned.
      const UnlockOffer sent = host_.MakeOffer(nonce_, account);
      const auto offer = ReadUnlockOffer(host_.OfferMessage(sent, binding), nonce_, binding);
      ASSERT_TRUE(offer.has_value());
      const json submit = UnlockSubmitMessage(*offer, binding, Bytes("correct horse"));
      EXPECT_EQ(submit["op"], "submit");
      EXPECT_EQ(submit["nonce"], nonce_);
      EXPECT_EQ(submit["type"], UnlockStrings(UnlockFamilyOfAccount(account)).type);
      EXPECT_EQ(host_.Open(submit, sent, binding), "correct horse");
      // Bound to the session: the same envelope does not open under another binding.
      EXPECT_FALSE(host_.Open(submit, sent, binding + " ").has_value());
      for (const auto& [status, expected] : {std::pair{"accepted", UnlockStatus::kAccepted},
                                             std::pair{"rejected", UnlockStatus::kRejected},
                                             std::pair{"expired", UnlockStatus::kExpired}}) {
        EXPECT_EQ(ReadUnlockResult(host_.ResultMessage(*offer, status), *offer), expected);
      }
      // A status outside the three known words must give no result rather than fall back to one of
      // them.
      EXPECT_FALSE(ReadUnlockResult(host_.ResultMessage(*offer, "maybe"), *offer).has_value());
    }
  }
}

TEST_F(UnlockExchangeTest, TamperedOrMisboundOffersAreRefused) {
  const UnlockOffer sent = host_.MakeOffer(nonce_, "linux:1000:alice");
  const json good = host_.OfferMessage(sent, kBinding);
  // Without this baseline, the refusals below could all pass because the unaltered offer was
  // already bad.
  ASSERT_TRUE(ReadUnlockOffer(good, nonce_, kBinding).has_value());
  const auto changed = [&](const char* key, json value) {
    json message = good;
    message[key] = std::move(value);
    return message;
  };
  const auto without = [&](const char* key) {
    json message = good;
    message.erase(key);
    return message;
  };
  UnlockTestHost other;
  std::string other_nonce = nonce_;
  // Swapping the first character guarantees a different nonce that still has 64 characters, so the
  // length check can't be what refuses it.
  other_nonce[0] = other_nonce[0] == 'a' ? 'b' : 'a';
  // The cases stop at different checks. A changed account, recipient or host is well formed and
  // fails only at the signature. The wrong type fails the family comparison, as the signature
  // doesn't cover it. The short recipient has 62 characters and fails on length, and a numeric
  // account is treated as absent.
  const std::pair<const char*, json> cases[] = {
      {"account changed", changed("account", "linux:1000:bob")},
      {"recipient changed", changed("recipient", other.RecipientKey())},
      {"host changed", changed("host", other.PublicKey())},
      {"nonce changed", changed("nonce", other_nonce)},
      {"windows type for a linux account", changed("type", "device_trust_windows_unlock")},
      {"op hello", changed("op", "hello")},
      {"short recipient", changed("recipient", sent.recipient.substr(2))},
      {"signature missing", without("signature")},
      {"account a number", changed("account", 5)},
      {"signed by another host", other.OfferMessage(sent, kBinding)},
      {"not an object", json::array()},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadUnlockOffer(message, nonce_, kBinding).has_value());
  }
  // The same good offer is refused in three ways: another binding changes the signed text, another
  // expected nonce fails the comparison, and an empty binding is turned away before any signature
  // check.
  EXPECT_FALSE(ReadUnlockOffer(good, nonce_, kSignalBinding).has_value());
  EXPECT_FALSE(ReadUnlockOffer(good, other_nonce, kBinding).has_value());
  EXPECT_FALSE(ReadUnlockOffer(good, nonce_, "").has_value());
}

TEST_F(UnlockExchangeTest, ResultsOfAnotherOfferOrHostAreRefused) {
  const UnlockOffer offer = host_.MakeOffer(nonce_, "S-1-5-18");
  const json good = host_.ResultMessage(offer, "accepted");
  ASSERT_TRUE(ReadUnlockResult(good, offer).has_value());
  UnlockTestHost other;
  UnlockOffer other_nonce = offer;
  other_nonce.nonce = TrustedDevices::NewChallengeNonce();
  // As with offers, the type lies outside the signed text, so only the comparison with the offer's
  // family catches this change.
  json linux_type = good;
  linux_type["type"] = "device_trust_linux_unlock";
  // "rejected" is a known status, so this message passes the field checks and fails because the
  // signature covers "accepted".
  json status_changed = good;
  status_changed["status"] = "rejected";
  EXPECT_FALSE(ReadUnlockResult(other.ResultMessage(offer, "accepted"), offer).has_value());
  // This result belongs to another nonce, so it is refused although the same host produced it.
  EXPECT_FALSE(ReadUnlockResult(host_.ResultMessage(other_nonce, "accepted"), offer).has_value());
  EXPECT_FALSE(ReadUnlockResult(linux_type, offer).has_value());
  EXPECT_FALSE(ReadUnlockResult(status_changed, offer).has_value());
}

// The length cases sit on both sides of the 184-byte limit: "S-1-" plus 180 characters is 184 and
// passes, 181 makes 185; "linux:1:" takes 8 bytes, so 176 more pass and 177 don't. In
// "linux:10a0:alice" the digit scan stops at the "a", where a colon is required. For Windows only
// the prefix and the general rules count, hence "S-1-" alone is valid.
TEST(UnlockAccountTest, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"linux:1000:alice", true},
      {"linux::alice", false},
      {"linux:1000:", false},
      {"linux:10a0:alice", false},
      {"linux:1000", false},
      {"linux:1000:al\tice", false},
      {"S-1-5-21-1-2-3-500", true},
      {"S-1-", true},
      {"s-1-5-18", false},
      {"WORKGROUP\\alice", false},
      {"S-1-5-18\n", false},
      {"S-1-" + std::string(180, '1'), true},
      {"S-1-" + std::string(181, '1'), false},
      {"linux:1:" + std::string(176, 'a'), true},
      {"linux:1:" + std::string(177, 'a'), false},
  };
  for (const auto& [account, valid] : cases) {
    SCOPED_TRACE(account);
    EXPECT_EQ(IsValidUnlockAccount(account), valid);
  }
}

TEST_F(UnlockExchangeTest, SealLimitsAndEncodings) {
  const UnlockOffer offer = host_.MakeOffer(nonce_, "linux:1000:alice");
  for (size_t n : {size_t{1}, size_t{17}, kMaxUnlockPasswordBytes}) {
    // Bytes only points at the temporary string, which lives until the end of this full
    // expression, long enough for the call.
    const json envelope = SealUnlockEnvelope(offer, kBinding, Bytes(std::string(n, 'p')));
    // Sealing adds a 16-byte tag and hex doubles the length: 1 byte gives 34 characters, 1024
    // bytes give 2080.
    EXPECT_EQ(envelope["ciphertext"].get<std::string>().size(), 2 * (n + 16));
    EXPECT_EQ(envelope["enc"].get<std::string>().size(), 64u);
    EXPECT_EQ(envelope.size(), 2u);
  }
  // The explicit length keeps the zero byte inside; without it the string would end after "ab".
  const std::string with_zero("ab\0cd", 5);
  for (const std::string& password : {std::string(), std::string(1025, 'p'), with_zero}) {
    EXPECT_EQ(ErrorOf([&] { SealUnlockEnvelope(offer, kBinding, Bytes(password)); }), "Invalid unlock exchange");
  }
  UnlockOffer upper = offer;
  // Still 64 characters, so the length check passes and the lower-case rule is what reports the
  // encoding error.
  upper.recipient[0] = 'A';
  EXPECT_EQ(ErrorOf([&] { SealUnlockEnvelope(upper, kBinding, Bytes("pw")); }), "Invalid unlock encoding");
  UnlockOffer short_key = offer;
  // 62 digits are 31 bytes, one too few, so the length error comes before any decoding.
  short_key.recipient.resize(62);
  EXPECT_EQ(ErrorOf([&] { SealUnlockEnvelope(short_key, kBinding, Bytes("pw")); }), "Invalid unlock exchange");
  UnlockOffer zero_key = offer;
  zero_key.recipient = std::string(64, '0');
  EXPECT_EQ(ErrorOf([&] { SealUnlockEnvelope(zero_key, kBinding, Bytes("pw")); }), "Invalid unlock exchange");

  // An odd count, 33 bytes and a non-hex digit: the first two are length errors, the last an
  // encoding error.
  EXPECT_EQ(ErrorOf([] { DecodeUnlockHex(std::string(63, 'a'), 32, 32); }), "Invalid unlock exchange");
  EXPECT_EQ(ErrorOf([] { DecodeUnlockHex(std::string(66, 'a'), 32, 32); }), "Invalid unlock exchange");
  EXPECT_EQ(ErrorOf([] { DecodeUnlockHex(std::string(64, 'g'), 32, 32); }), "Invalid unlock encoding");
  EXPECT_EQ(DecodeUnlockHex(std::string(64, 'f'), 32, 32), std::vector<uint8_t>(32, 0xff));
}

TEST(UnlockTextTest, SigningInputsAndViewerAccounts) {
  // The quote in the account shows that JSON escaping is applied inside the signed text.
  const UnlockOffer offer{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), "linux:1000:a\"b"};
  // The binding enters as one string, not as a nested array, so its own quotes appear escaped. The
  // host must produce exactly these characters.
  EXPECT_EQ(UnlockSigningInput(offer, R"(["lan","x"])"),
            "[\"brennvale.linux-unlock.v1\",\"" + std::string(64, 'a') + "\",\"" + std::string(64, 'b') + "\",\"" +
                std::string(64, 'c') + "\",\"linux:1000:a\\\"b\",\"[\\\"lan\\\",\\\"x\\\"]\"]");
  EXPECT_EQ(UnlockResultSigningInput(UnlockFamily::kWindows, "n", "accepted"),
            R"(["brennvale.windows-unlock.result.v2","n","accepted"])");
  const std::string linux_account = UnlockViewerAccount(offer, R"(["lan","123456789"])");
  EXPECT_THAT(linux_account, ::testing::StartsWith("Brennvale/LinuxUnlock/viewer/"));
  // The prefix has 29 characters and the SHA-256 digest 64 hex digits, together 93; the Windows
  // prefix is two longer, giving 95.
  EXPECT_EQ(linux_account.size(), 93u);
  UnlockOffer windows = offer;
  windows.account = "S-1-5-18";
  const std::string windows_account = UnlockViewerAccount(windows, R"(["lan","123456789"])");
  EXPECT_THAT(windows_account, ::testing::StartsWith("Brennvale/WindowsUnlock/viewer/"));
  EXPECT_EQ(windows_account.size(), 95u);
  // Same remote machine and account, same viewer account; another machine differs.
  EXPECT_EQ(UnlockViewerAccount(windows, R"(["lan","123456789"])"), windows_account);
  EXPECT_NE(UnlockViewerAccount(windows, R"(["lan","987654321"])"), windows_account);
  // The JSON library keeps object keys sorted, so the dumped text doesn't depend on the order of
  // insertion.
  EXPECT_EQ(UnlockHelloMessage(UnlockFamily::kLinux).dump(), R"({"op":"hello","type":"device_trust_linux_unlock"})");
}

}  // namespace
}  // namespace brennvale
