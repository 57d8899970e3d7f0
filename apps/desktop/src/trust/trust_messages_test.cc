/*
 * Checks the trust messages from single builders and readers up to a whole exchange. Table cases
 * pin the type rules and the size limit, and further cases pin how each reader treats missing or
 * wrongly typed members. The last test plays controller and host with two TrustedDevices
 * instances, passing real message text between them, so that building, classifying, signing and
 * verifying must agree.
 */
#include "trust/trust_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/testing/temp_dir.h"
#include "trust/trusted_devices.h"

namespace brennvale::trust {
namespace {

using nlohmann::json;

// The span borrows the text, so the string must outlive its use.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(TrustMessagesTest, BuiltMessagesAreCompactWithSortedKeys) {
  const std::string nonce(64, 'a');
  EXPECT_EQ(CompactText(ChallengeMessage(nonce)),
            R"({"nonce":")" + nonce + R"(","type":"device_trust_challenge","version":1})");
  EXPECT_EQ(CompactText(RejectedMessage()), R"({"reason":"public_key_not_trusted","type":"device_trust_rejected"})");

  json proof = {{"type", "device_trust_proof"}, {"version", 1}};
  AddProofCapabilities(proof, false);
  EXPECT_EQ(CompactText(proof), R"({"supports_rejection_notice":true,"type":"device_trust_proof","version":1})");
  // Reuses the same proof, so the notice flag is overwritten and not duplicated, and the unlock
  // versions sort into their places.
  AddProofCapabilities(proof, true);
  EXPECT_EQ(CompactText(proof),
            R"({"linux_unlock_version":1,"supports_rejection_notice":true,"type":"device_trust_proof",)"
            R"("version":1,"windows_unlock_version":2})");
  // The byte 0xff cannot occur in valid UTF-8, so dumping this name fails.
  EXPECT_THROW(CompactText(json{{"name", "\xff"}}), std::runtime_error);
}

TEST(TrustMessagesTest, ClassificationTable) {
  struct Case {
    std::string text;
    TrustMessageKind kind;
  };
  // The opening part has 28 characters and the closing brace adds one, hence 29. With 4067 spaces
  // between them the text is exactly 4096 bytes, the largest accepted size.
  const std::string padded_proof = R"({"type":"device_trust_proof")" + std::string(4096 - 29, ' ') + "}";
  ASSERT_EQ(padded_proof.size(), 4096u);
  // The near misses matter most: 3.0 is a float and not the integer 3, the bare prefix counts as
  // trust, a missing second underscore or a capital letter does not, and one space beyond 4096
  // bytes turns a proof into kNotTrust.
  const Case cases[] = {
      {R"({"type":3,"screen":1})", TrustMessageKind::kHostInformation},
      {R"({"type":3.0})", TrustMessageKind::kNotTrust},
      {R"({"type":4})", TrustMessageKind::kNotTrust},
      {R"({"type":"device_trust_challenge","nonce":"x","version":1})", TrustMessageKind::kChallenge},
      {R"({"type":"device_trust_proof"})", TrustMessageKind::kProof},
      {R"({"type":"device_trust_rejected"})", TrustMessageKind::kRejected},
      {R"({"type":"device_trust_windows_unlock","op":"offer"})", TrustMessageKind::kUnlock},
      {R"({"type":"device_trust_linux_unlock"})", TrustMessageKind::kUnlock},
      {R"({"type":"device_trust_future"})", TrustMessageKind::kOtherTrust},
      {R"({"type":"device_trust_"})", TrustMessageKind::kOtherTrust},
      {R"({"type":"device_trustproof"})", TrustMessageKind::kNotTrust},
      {R"({"type":"Device_trust_proof"})", TrustMessageKind::kNotTrust},
      {R"({"type":"DEVICE_TRUST_PROOF"})", TrustMessageKind::kNotTrust},
      {R"({"no_type":1})", TrustMessageKind::kNotTrust},
      {R"(["device_trust_proof"])", TrustMessageKind::kNotTrust},
      {R"({"type":"device_trust_proof")", TrustMessageKind::kNotTrust},
      {"", TrustMessageKind::kNotTrust},
      {padded_proof, TrustMessageKind::kProof},
      {padded_proof + " ", TrustMessageKind::kNotTrust},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so that a failure in a padded case does not print 4 KiB of spaces.
    SCOPED_TRACE(c.text.substr(0, 80));
    const TrustMessage parsed = ParseTrustMessage(Bytes(c.text));
    EXPECT_EQ(parsed.kind, c.kind);
    // A message that is not trust is returned without its parsed object, so only the other kinds
    // are checked.
    if (c.kind != TrustMessageKind::kNotTrust) {
      EXPECT_TRUE(parsed.message.is_object());
    }
  }
}

TEST(TrustMessagesTest, MemberReaders) {
  struct ProbeCase {
    const char* text;
    bool linux_probe;
    bool windows_probe;
    bool speaks;
  };
  // Covers the precedence of Linux when both probes are true, and the strict types: the string "1"
  // is no version and the number 1 is no probe.
  const ProbeCase probes[] = {
      {R"({"type":3})", false, false, false},
      {R"({"type":3,"device_trust_version":1})", false, false, true},
      {R"({"type":3,"device_trust_version":2})", false, false, false},
      {R"({"type":3,"device_trust_version":"1"})", false, false, false},
      {R"({"type":3,"linux_unlock_probe":true,"windows_unlock_probe":true})", true, false, false},
      {R"({"type":3,"linux_unlock_probe":false,"windows_unlock_probe":true})", false, true, false},
      {R"({"type":3,"windows_unlock_probe":1})", false, false, false},
  };
  for (const ProbeCase& c : probes) {
    SCOPED_TRACE(c.text);
    const HostInformationTrust info = ReadHostInformationTrust(json::parse(c.text));
    EXPECT_EQ(info.linux_unlock_probe, c.linux_probe);
    EXPECT_EQ(info.windows_unlock_probe, c.windows_probe);
    EXPECT_EQ(info.speaks_device_trust, c.speaks);
  }

  // The reader does not judge the nonce's form, so a three-letter one is returned as it stands.
  EXPECT_EQ(ReadChallengeNonce(json::parse(R"({"nonce":"abc","version":1})")), "abc");
  EXPECT_FALSE(ReadChallengeNonce(json::parse(R"({"nonce":"abc","version":2})")));
  EXPECT_FALSE(ReadChallengeNonce(json::parse(R"({"nonce":"abc"})")));
  EXPECT_FALSE(ReadChallengeNonce(json::parse(R"({"nonce":5,"version":1})")));

  EXPECT_TRUE(IsUntrustedKeyRejection(json::parse(R"({"reason":"public_key_not_trusted"})")));
  EXPECT_FALSE(IsUntrustedKeyRejection(json::parse(R"({"reason":"other"})")));
  EXPECT_FALSE(IsUntrustedKeyRejection(json::parse(R"({})")));

  EXPECT_TRUE(ProofSupportsRejectionNotice(json::parse(R"({"supports_rejection_notice":true})")));
  EXPECT_FALSE(ProofSupportsRejectionNotice(json::parse(R"({"supports_rejection_notice":1})")));
  EXPECT_FALSE(ProofSupportsRejectionNotice(json::parse(R"({})")));
}

TEST(TrustMessagesTest, ChallengeProofFlowBetweenHostAndController) {
  brennvale::testing::TempDir temp("bv-trust-flow");
  // Separate folders give each side its own signing key. Restricted mode must be off, because the
  // constructor refuses to start restricted without a list on disk.
  TrustedDevices controller(temp.Path() / "controller" / "trusted-devices", temp.Path() / "controller-cache", false);
  TrustedDevices host(temp.Path() / "host" / "trusted-devices", temp.Path() / "host-cache", false);

  const std::string nonce = TrustedDevices::NewChallengeNonce();
  const std::string challenge_text = CompactText(ChallengeMessage(nonce));
  const TrustMessage challenge = ParseTrustMessage(Bytes(challenge_text));
  ASSERT_EQ(challenge.kind, TrustMessageKind::kChallenge);

  // The longest labels, all escaped, still fit in one message.
  const std::string quotes(kMaxLabelBytes, '"');
  // A quote is allowed in a label but takes two bytes once escaped. Control characters, which
  // would take more, are refused, so this is the largest proof that labels can cause.
  const auto proof_text = AnswerChallenge(controller, challenge.message, quotes, quotes, true);
  ASSERT_TRUE(proof_text.has_value());
  EXPECT_LE(proof_text->size(), kMaxTrustMessageBytes);
  const TrustMessage proof = ParseTrustMessage(Bytes(*proof_text));
  ASSERT_EQ(proof.kind, TrustMessageKind::kProof);
  EXPECT_TRUE(ProofSupportsRejectionNotice(proof.message));
  EXPECT_EQ(proof.message["windows_unlock_version"], 2);
  EXPECT_EQ(proof.message["linux_unlock_version"], 1);

  int reason = -1;
  // Verified against the nonce the host kept, not the one the proof carries.
  const auto device = TrustedDevices::VerifyProof(proof.message, nonce, reason);
  ASSERT_TRUE(device.has_value()) << TrustedDevices::ProofReasonName(reason);
  EXPECT_EQ(device->public_key, controller.PublicKey());
  // A valid proof only shows that the peer holds the key; trust begins with Add.
  EXPECT_FALSE(host.IsTrusted(*device));
  host.Add(*device);
  EXPECT_TRUE(host.IsTrusted(*device));

  // A challenge of another version or with a bad nonce gets no answer.
  EXPECT_FALSE(AnswerChallenge(controller, json{{"nonce", nonce}, {"version", 2}}, "d", "n", false));
  // The reader accepts "short" as a string; CreateProof then throws on its form, and
  // AnswerChallenge turns that into no answer.
  EXPECT_FALSE(AnswerChallenge(controller, json{{"nonce", "short"}, {"version", 1}}, "d", "n", false));
  const auto without_unlock = AnswerChallenge(controller, challenge.message, "d", "n", false);
  ASSERT_TRUE(without_unlock.has_value());
  // This substring occurs in both the Windows and the Linux member name, so one search rules out
  // both.
  EXPECT_EQ(without_unlock->find("unlock_version"), std::string::npos);
}

}  // namespace
}  // namespace brennvale::trust
