/*
 * Exercises envelope verification end to end with signatures from TestKey. Payload builds a
 * description that passes, Envelope signs it, and Reason turns the outcome of VerifyEnvelope into
 * a string, so tables can pair a changed input with the exact message expected. Because the
 * message depends on which check fails first, the rows also pin the order of the checks. The last
 * test covers release file names, the platform name and hex decoding.
 */
#include "updates/update_envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "updates/testing/test_release_key.h"

namespace brennvale::updater {
namespace {

using nlohmann::json;

using testing::TestKey;

const std::string kSha(64, 'a');

// The name and address come from the same functions the verifier uses, so another version argument
// still gives a consistent payload.
json Payload(const std::string& version = "1.8.0") {
  const std::string name = ReleaseFileName("linux-amd64", version);
  return {{"schema", 1},      {"platform", "linux-amd64"}, {"version", version},
          {"filename", name}, {"url", DownloadBaseUrl() + "/" + name}, {"sha256", kSha},
          {"size", 1000}};
}

// Signs the very string stored in the envelope. Text that is not JSON can be signed too, which
// lets a test get past the signature check and reach the payload parser.
std::string Envelope(const TestKey& key, const std::string& payload) {
  return json{{"payload", payload}, {"signature", key.SignHex(payload)}}.dump();
}

// The reason VerifyEnvelope gives, or "ok".
std::string Reason(const std::string& envelope, const std::string& key, const std::string& platform = "linux-amd64",
                   const std::string& current = "1.7.9") {
  try {
    VerifyEnvelope(envelope, key, platform, current);
    return "ok";
  } catch (const std::exception& e) {
    // Catching std::exception covers both VerifyEnvelope's runtime_error and the JSON library's
    // exceptions, whose texts the tests compare only with "ok".
    return e.what();
  }
}

TEST(UpdateEnvelopeTest, AValidEnvelopeGivesItsArtifact) {
  TestKey key;
  const Artifact artifact = VerifyEnvelope(Envelope(key, Payload().dump()), key.PublicHex(), "linux-amd64", "1.7.9");
  EXPECT_EQ(artifact.platform, "linux-amd64");
  EXPECT_EQ(artifact.version, "1.8.0");
  EXPECT_EQ(artifact.filename, "brennvale-linux-amd64-v1.8.0.deb");
  EXPECT_EQ(artifact.url, DownloadBaseUrl() + "/brennvale-linux-amd64-v1.8.0.deb");
  EXPECT_EQ(artifact.sha256, kSha);
  EXPECT_EQ(artifact.size, 1000u);
  // The build's own key is empty by default: nothing is ever accepted.
  if (UpdatePublicKey().empty()) {
    // Empty text has 0 digits where a 32-byte key needs 64, so DecodeHex refuses it before any
    // signature is checked.
    EXPECT_EQ(Reason(Envelope(key, Payload().dump()), UpdatePublicKey()), "Invalid signature/key size");
  }
  EXPECT_EQ(CurrentVersion(), "1.7.9");
}

// Each row alters one member of a good payload, which is then signed again, so a refusal comes
// from a payload rule and not from the signature. The version rows leave filename and url at
// 1.8.0, yet "1.7.8" reports a version mismatch because that check runs before the name is
// compared. The size limit is inclusive: 2147483648 passes and 2147483649 fails.
TEST(UpdateEnvelopeTest, PayloadRuleTable) {
  TestKey key;
  struct Row {
    const char* what;
    json change;  // merged into the payload; null removes the member
    std::string reason;
  } rows[] = {
      {"schema 2", {{"schema", 2}}, "Unsupported update schema"},
      {"schema text", {{"schema", "1"}}, "Unsupported update schema"},
      {"schema 1.0", {{"schema", 1.0}}, "ok"},
      {"size -1", {{"size", -1}}, "Invalid package size"},
      {"size 1.5", {{"size", 1.5}}, "Invalid package size"},
      {"size text", {{"size", "5"}}, "Invalid package size"},
      {"size 0", {{"size", 0}}, "Invalid update package metadata"},
      {"size too big", {{"size", 2147483649ll}}, "Invalid update package metadata"},
      {"size at limit", {{"size", 2147483648ll}}, "ok"},
      {"other platform", {{"platform", "linux-arm64"}}, "Update platform/version does not match this installation"},
      {"same version", {{"version", "1.7.9"}}, "Update platform/version does not match this installation"},
      {"older", {{"version", "1.7.8"}}, "Update platform/version does not match this installation"},
      {"invalid version", {{"version", "1.8."}}, "Update platform/version does not match this installation"},
      {"plus suffix", {{"version", "1.8.0+5"}}, "Invalid release filename version"},
      {"trailing slash", {{"url", DownloadBaseUrl() + "/brennvale-linux-amd64-v1.8.0.deb/"}},
       "Invalid update package metadata"},
      {"other host", {{"url", "https://evil.example/brennvale-linux-amd64-v1.8.0.deb"}},
       "Invalid update package metadata"},
      {"other file", {{"filename", "brennvale-linux-amd64-v1.8.1.deb"}}, "Invalid update package metadata"},
      {"short sha", {{"sha256", std::string(63, 'a')}}, "Invalid signature/key size"},
      {"upper sha", {{"sha256", std::string(64, 'A')}}, "Expected lowercase hexadecimal"},
  };
  for (const Row& row : rows) {
    // A fresh payload per row keeps one row's change from reaching the next.
    json payload = Payload();
    payload.merge_patch(row.change);
    EXPECT_EQ(Reason(Envelope(key, payload.dump()), key.PublicHex()), row.reason) << row.what;
  }
  // A missing member or a wrong type comes from the JSON library.
  json missing = Payload();
  missing.erase("sha256");
  EXPECT_NE(Reason(Envelope(key, missing.dump()), key.PublicHex()), "ok");
  // The signature over this text is valid, so the failure comes from parsing the payload
  // afterwards.
  EXPECT_NE(Reason(Envelope(key, "not json"), key.PublicHex()), "ok");
}

TEST(UpdateEnvelopeTest, EnvelopeAndSignatureTable) {
  TestKey key;
  TestKey other;
  const std::string payload = Payload().dump();
  const std::string signature = key.SignHex(payload);
  std::string upper = signature;
  // The length stays at 128 digits, so DecodeHex passes its size test and stops at the first
  // capital letter.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  std::string changed = payload;
  // Turns the size 1000 into 2000, which is still valid JSON and an allowed size, so only the
  // signature can catch the change.
  changed[changed.find("1000")] = '2';
  struct Row {
    const char* what;
    std::string envelope;
    std::string key;
    std::string reason;
  } rows[] = {
      {"upper-case signature", json{{"payload", payload}, {"signature", upper}}.dump(), key.PublicHex(),
       "Expected lowercase hexadecimal"},
      {"short signature", json{{"payload", payload}, {"signature", signature.substr(2)}}.dump(), key.PublicHex(),
       "Invalid signature/key size"},
      {"one byte changed", json{{"payload", changed}, {"signature", signature}}.dump(), key.PublicHex(),
       "Update signature verification failed"},
      {"other key", Envelope(key, payload), other.PublicHex(), "Update signature verification failed"},
      {"empty key", Envelope(key, payload), "", "Invalid signature/key size"},
  };
  for (const Row& row : rows) EXPECT_EQ(Reason(row.envelope, row.key), row.reason) << row.what;
  EXPECT_NE(Reason(json{{"payload", payload}}.dump(), key.PublicHex()), "ok");
  EXPECT_NE(Reason("{", key.PublicHex()), "ok");

  // Exactly 65536 bytes passes the size check; one more does not.
  json padded = {{"payload", payload}, {"signature", signature}, {"pad", ""}};
  // The length with an empty pad is the fixed part; each 'x' needs no escaping and adds exactly
  // one byte. VerifyEnvelope ignores the extra member itself.
  const size_t base = padded.dump().size();
  padded["pad"] = std::string(kMaxEnvelopeBytes - base, 'x');
  ASSERT_EQ(padded.dump().size(), kMaxEnvelopeBytes);
  EXPECT_EQ(Reason(padded.dump(), key.PublicHex()), "ok");
  padded["pad"] = std::string(kMaxEnvelopeBytes - base + 1, 'x');
  EXPECT_EQ(Reason(padded.dump(), key.PublicHex()), "Update envelope is too large");
}

TEST(UpdateEnvelopeTest, InstallationRules) {
  TestKey key;
  const std::string envelope = Envelope(key, Payload().dump());
  // Only the package's identity matters with 0.0.0: any valid version is newer.
  EXPECT_EQ(Reason(envelope, key.PublicHex(), "linux-amd64", "0.0.0"), "ok");
  EXPECT_EQ(Reason(envelope, key.PublicHex(), "linux-amd64", "1.8.0"),
            "Update platform/version does not match this installation");
  json portable = Payload();
  // The platform requested below matches this one, so the portable rule is what refuses. The
  // filename is still the Linux one, but that check comes later.
  portable["platform"] = "windows-x64-portable";
  EXPECT_EQ(Reason(Envelope(key, portable.dump()), key.PublicHex(), "windows-x64-portable"),
            "Update platform/version does not match this installation");
}

TEST(UpdateEnvelopeTest, ReleaseFileNames) {
  struct Row {
    const char* platform;
    const char* name;
  } rows[] = {
      {"windows-x64", "brennvale-win-x64-v1.8.0.exe"},
      {"windows-x86", "brennvale-win-x86-v1.8.0.exe"},
      {"windows-x64-portable", "brennvale-win-x64-portable-v1.8.0.zip"},
      {"windows-x86-portable", "brennvale-win-x86-portable-v1.8.0.zip"},
      {"macos-x64", "brennvale-macos-x64-v1.8.0.pkg"},
      {"macos-arm64", "brennvale-macos-arm64-v1.8.0.pkg"},
      {"linux-amd64", "brennvale-linux-amd64-v1.8.0.deb"},
      {"linux-arm64", "brennvale-linux-arm64-v1.8.0.deb"},
      {"linux-amd64-virtual-desktop-xfce", "brennvale-virtual-desktop-xfce-linux-amd64-v1.8.0.deb"},
      {"linux-arm64-virtual-desktop-xfce", "brennvale-virtual-desktop-xfce-linux-arm64-v1.8.0.deb"},
  };
  for (const Row& row : rows) EXPECT_EQ(ReleaseFileName(row.platform, "1.8.0"), row.name);
  EXPECT_THROW(ReleaseFileName("beos", "1.8.0"), std::runtime_error);
  EXPECT_THROW(ReleaseFileName("linux-amd64", ""), std::runtime_error);
  // The slashes and the letter fail the digits, dots and dashes test, so a version cannot add path
  // steps to the file name.
  EXPECT_THROW(ReleaseFileName("linux-amd64", "1.8.0/../x"), std::runtime_error);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // holds on either architecture.
  EXPECT_EQ(CurrentPlatform("/usr/bin/brennvale").rfind("linux-", 0), 0u);
  EXPECT_EQ(DecodeHex("00ff10", 3), (std::vector<uint8_t>{0, 255, 16}));
}

}  // namespace
}  // namespace brennvale::updater
