// Our HPKE against an independent implementation from npm, both ways.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/testing/temp_dir.h"
#include "trust/hex.h"
#include "trust/hpke.h"
#include "trust/unlock_exchange.h"

namespace brennvale::trust::hpke {
namespace {

// RAND_bytes reports success as 1. EXPECT_EQ does not stop the run, so after a failed draw the
// caller still gets a buffer of n bytes, with the test already marked as failed.
std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

// Bad hex is recorded as a failure together with the text, and the caller carries on with whatever
// the decoder left in the vector.
std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeLowerHex(text, out)) << text;
  return out;
}

std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// Hands the input to the Node script through a temporary file and reads its JSON answer from
// standard output. A pipe that cannot be opened yields null and unparsable output yields a
// discarded value instead of an exception, so callers must check is_object() before they index the
// reply.
nlohmann::json RunNode(const nlohmann::json& input) {
  const std::filesystem::path dir = BV_HPKE_NODE_DIR;
  if (!std::filesystem::is_directory(dir / "node_modules" / "@hpke" / "core"))
    ADD_FAILURE() << "the cross-check package is not installed; run scripts/setup.sh";
  brennvale::testing::TempDir temp("bv-hpke-node");
  const std::filesystem::path file = temp.Path() / "input.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(file) << input.dump();
  // The cd lets node find crosscheck.mjs by its bare name, and the quotes keep paths with spaces
  // in one piece.
  const std::string command =
      std::string("cd '") + dir.string() + "' && '" BV_NODE_EXECUTABLE "' crosscheck.mjs '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start node";
    return {};
  }
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // pclose returns the wait status, which is 0 when the command exited normally with code 0. The
  // collected output goes into the failure message.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  return nlohmann::json::parse(output, nullptr, false);
}

TEST(HpkeCrossCheckTest, SealAndOpenBothWays) {
  // One byte, exactly one AES block, and 64 blocks. The 16-byte round also covers empty associated
  // data.
  for (const size_t length : {size_t{1}, size_t{16}, size_t{1024}}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> ikm_r = Random(32);
    // Node is sent the same input keying material rather than a private key, so opening our
    // message also requires both sides to derive the same key pair from it.
    const KeyPair ours_for_node = DeriveKeyPair(ikm_r);
    const std::vector<uint8_t> info = Random(40);
    const std::vector<uint8_t> aad = length == 16 ? std::vector<uint8_t>{} : Random(7);
    const std::vector<uint8_t> plaintext = Random(length);
    SenderSetup sender = SetupBaseS(ours_for_node.public_key, info);
    const std::vector<uint8_t> sealed = sender.context.Seal(aad, plaintext);

    // The other direction: node seals to this public key, and the private half stays in this
    // process.
    const KeyPair ours = GenerateKeyPair();
    const std::vector<uint8_t> back = Random(length);
    const std::vector<uint8_t> back_info = Random(13);
    const nlohmann::json reply = RunNode({{"ikm_r", EncodeLowerHex(ikm_r)},
                                          {"info", EncodeLowerHex(info)},
                                          {"aad", EncodeLowerHex(aad)},
                                          {"enc", EncodeLowerHex(sender.enc)},
                                          {"ct", EncodeLowerHex(sealed)},
                                          {"seal_to", EncodeLowerHex(ours.public_key)},
                                          {"seal_info", EncodeLowerHex(back_info)},
                                          {"seal_aad", EncodeLowerHex(aad)},
                                          {"seal_pt", EncodeLowerHex(back)}});
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["opened"], EncodeLowerHex(plaintext));
    // A new context starts at sequence 0, so the reply has to be sealed as the first message under
    // its enc.
    Context receiver = SetupBaseR(Unhex(reply["enc"]), ours, back_info);
    EXPECT_EQ(receiver.Open(aad, Unhex(reply["ct"])), back);
  }
}

TEST(HpkeCrossCheckTest, UnlockEnvelopeOpensWithTheIndependentImplementation) {
  const std::vector<uint8_t> ikm_r = Random(32);
  const KeyPair host = DeriveKeyPair(ikm_r);
  const UnlockOffer offer{std::string(64, 'a'), std::string(64, 'b'), EncodeLowerHex(host.public_key),
                          "linux:1000:alice"};
  const std::string binding = R"(["lan","AAAA"])";
  const nlohmann::json envelope = SealUnlockEnvelope(offer, binding, Text("hunter2"));
  // The info passed here is the signing input over offer and binding, and the associated data is
  // empty; the envelope opens only if it was sealed with the same two values. The seal_ fields
  // just fill out the request, as the test reads nothing but "opened" from the reply.
  const nlohmann::json reply = RunNode({{"ikm_r", EncodeLowerHex(ikm_r)},
                                        {"info", EncodeLowerHex(Text(UnlockSigningInput(offer, binding)))},
                                        {"aad", ""},
                                        {"enc", envelope["enc"]},
                                        {"ct", envelope["ciphertext"]},
                                        {"seal_to", EncodeLowerHex(host.public_key)},
                                        {"seal_info", ""},
                                        {"seal_aad", ""},
                                        {"seal_pt", "00"}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["opened"], EncodeLowerHex(Text("hunter2")));
  // Under another binding the independent side cannot open it either.
  const nlohmann::json misbound = RunNode({{"ikm_r", EncodeLowerHex(ikm_r)},
                                           {"info", EncodeLowerHex(Text(UnlockSigningInput(offer, "[]")))},
                                           {"aad", ""},
                                           {"enc", envelope["enc"]},
                                           {"ct", envelope["ciphertext"]},
                                           {"seal_to", EncodeLowerHex(host.public_key)},
                                           {"seal_info", ""},
                                           {"seal_aad", ""},
                                           {"seal_pt", "00"}});
  ASSERT_TRUE(misbound.is_object());
  EXPECT_EQ(misbound["opened"], "failed");
}

}  // namespace
}  // namespace brennvale::trust::hpke
