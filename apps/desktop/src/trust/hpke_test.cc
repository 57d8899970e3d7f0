/*
 * Checks the HPKE code against the published test vector and then against inputs it must refuse.
 * The vector tests fix the ephemeral key, which makes each derived value and ciphertext
 * reproducible, and they run sender and receiver side by side so that their sequence numbers stay
 * in step. The refusal tests use random recipient keys and set up a new receiver for each attempt,
 * so that one attempt cannot influence the next.
 */
#include "trust/hpke.h"

#include <gtest/gtest.h>

#include <string>

#include "trust/hex.h"

namespace brennvale::trust::hpke {
namespace {

std::vector<uint8_t> Unhex(std::string_view text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeLowerHex(text, out)) << text;
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) { return EncodeLowerHex(bytes); }

std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode.
constexpr char kInfo[] = "4f6465206f6e2061204772656369616e2055726e";
// Input keying material, private key and public key of the ephemeral pair, followed by the same
// three values for the recipient.
constexpr char kIkmE[] = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
constexpr char kSkEm[] = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
constexpr char kPkEm[] = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
constexpr char kIkmR[] = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
constexpr char kSkRm[] = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
constexpr char kPkRm[] = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
constexpr char kSharedSecret[] = "fe03340bc6000a724932d44832fc8a166231d80bebd7d1fd33b4ef0edd3985f2";
constexpr char kKey[] = "4531685d41d65f03dc48f6b8302c05b0";
constexpr char kBaseNonce[] = "56d890e5accaaf011cff4b7d";
constexpr char kExporterSecret[] = "45fa57b0b4bb2bfac11df3b8b598214d8dbc7b670ba73d20be92ef4f57cc53d9";
constexpr char kPlaintext[] = "4265617574792069732074727574682c20747275746820626561757479";
// Entry i is the message with sequence number i, sealed with the associated data "Count-i". The
// nonce is the base nonce XORed with the big-endian sequence number: message 0 uses it unchanged,
// and for message 1 the last byte goes from 7d to 7c. Each entry is 90 hex digits, from 29 bytes
// of plaintext plus the 16-byte tag.
constexpr char kCiphertexts[][200] = {
    "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
    "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84",
};

TEST(HpkeTest, DerivesTheVectorKeyPairs) {
  const KeyPair e = DeriveKeyPair(Unhex(kIkmE));
  EXPECT_EQ(Hex(e.private_key.span()), kSkEm);
  EXPECT_EQ(Hex(e.public_key), kPkEm);
  const KeyPair r = DeriveKeyPair(Unhex(kIkmR));
  EXPECT_EQ(Hex(r.private_key.span()), kSkRm);
  EXPECT_EQ(Hex(r.public_key), kPkRm);
}

TEST(HpkeTest, SenderAndRecipientMatchTheVector) {
  const KeyPair ephemeral = DeriveKeyPair(Unhex(kIkmE));
  const KeyPair recipient = DeriveKeyPair(Unhex(kIkmR));
  // The overload with a given ephemeral pair is needed here; a fresh one would change enc and
  // everything derived from it.
  SenderSetup sender = SetupBaseS(Unhex(kPkRm), Unhex(kInfo), ephemeral);
  EXPECT_EQ(Hex(sender.enc), kPkEm);
  EXPECT_EQ(Hex(sender.shared_secret.span()), kSharedSecret);
  EXPECT_EQ(Hex(sender.context.Key()), kKey);
  EXPECT_EQ(Hex(sender.context.BaseNonce()), kBaseNonce);
  EXPECT_EQ(Hex(sender.context.ExporterSecret()), kExporterSecret);

  // The receiver has just enc, its own key pair and info to work from, and must arrive at the same
  // key.
  Context receiver = SetupBaseR(sender.enc, recipient, Unhex(kInfo));
  EXPECT_EQ(Hex(receiver.Key()), kKey);
  // Each round advances both contexts by one, so the messages must be taken in order, with one
  // Seal and one Open per round.
  for (size_t i = 0; i < std::size(kCiphertexts); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> aad = Text("Count-" + std::to_string(i));
    const std::vector<uint8_t> sealed = sender.context.Seal(aad, Unhex(kPlaintext));
    EXPECT_EQ(Hex(sealed), kCiphertexts[i]);
    EXPECT_EQ(Hex(receiver.Open(aad, Unhex(kCiphertexts[i]))), kPlaintext);
  }

  // Exporter contexts that are empty, a single zero byte, and text. Export is const and leaves the
  // sequence number alone, so the messages exchanged above do not affect these values.
  const std::pair<std::vector<uint8_t>, const char*> exports[] = {
      {{}, "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {{0x00}, "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {Text("TestContext"), "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
  for (const auto& [context, value] : exports) {
    EXPECT_EQ(Hex(sender.context.Export(context, 32)), value);
    EXPECT_EQ(Hex(receiver.Export(context, 32)), value);
  }
}

TEST(HpkeTest, TamperingAndWrongKeysFailToOpen) {
  const KeyPair recipient = GenerateKeyPair();
  const std::vector<uint8_t> info = Text("info");
  SenderSetup sender = SetupBaseS(recipient.public_key, info);
  const std::vector<uint8_t> sealed = sender.context.Seal({}, Text("secret"));
  // Six bytes of ciphertext plus the 16-byte tag, 22 in total.
  ASSERT_EQ(sealed.size(), 6 + kTagBytes);

  EXPECT_EQ(SetupBaseR(sender.enc, recipient, info).Open({}, sealed), Text("secret"));
  // With 22 bytes the step of 5 hits indices 0, 5, 10, 15 and 20: the first two lie in the
  // ciphertext, the other three in the tag.
  for (size_t i = 0; i < sealed.size(); i += 5) {
    std::vector<uint8_t> flipped = sealed;
    flipped[i] ^= 1;
    EXPECT_THROW(SetupBaseR(sender.enc, recipient, info).Open({}, flipped), std::runtime_error) << i;
  }
  // One thing is wrong at a time: info, associated data, the recipient key, and finally an input
  // of 15 bytes, too short to hold even a tag.
  EXPECT_THROW(SetupBaseR(sender.enc, recipient, Text("other")).Open({}, sealed), std::runtime_error);
  EXPECT_THROW(SetupBaseR(sender.enc, recipient, info).Open(Text("aad"), sealed), std::runtime_error);
  EXPECT_THROW(SetupBaseR(sender.enc, GenerateKeyPair(), info).Open({}, sealed), std::runtime_error);
  EXPECT_THROW(SetupBaseR(sender.enc, recipient, info).Open({}, std::span(sealed).first(kTagBytes - 1)),
               std::runtime_error);
  // Sequence numbers: the second message does not open as the first.
  const std::vector<uint8_t> second = sender.context.Seal({}, Text("secret"));
  EXPECT_NE(second, sealed);
  // This message was sealed with sequence number 1, while the new receiver expects 0 and so
  // computes a different nonce.
  EXPECT_THROW(SetupBaseR(sender.enc, recipient, info).Open({}, second), std::runtime_error);
}

TEST(HpkeTest, LowOrderAndMisSizedKeysAreRefused) {
  // The coordinates 0 and 1 are low-order points of X25519: whatever the private key, the shared
  // secret comes out as all zeros, so it would depend on neither party's key. Coordinates are
  // little-endian, hence the 1 in byte 0.
  const std::vector<uint8_t> zero(32, 0);
  EXPECT_THROW(SetupBaseS(zero, {}), std::runtime_error);
  std::vector<uint8_t> one(32, 0);
  one[0] = 1;
  EXPECT_THROW(SetupBaseS(one, {}), std::runtime_error);
  // One byte short here and one byte long below. The filler is 9, so the refusal cannot be put
  // down to the zero point.
  EXPECT_THROW(SetupBaseS(std::vector<uint8_t>(31, 9), {}), std::runtime_error);
  const KeyPair recipient = GenerateKeyPair();
  EXPECT_THROW(SetupBaseR(zero, recipient, {}), std::runtime_error);
  EXPECT_THROW(SetupBaseR(std::vector<uint8_t>(33, 9), recipient, {}), std::runtime_error);
}

}  // namespace
}  // namespace brennvale::trust::hpke
