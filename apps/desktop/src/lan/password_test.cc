/*
 * Checks the password alphabet, the JSON verifier and the plain salt-and-hash form by running real
 * Argon2id derivations rather than fakes. One test compares the derived bytes with the argon2
 * command, which must be installed, and the last one measures how much heap derivations on
 * short-lived threads leave held. The tests share no state; those that need a verifier make their
 * own, and malformed ones are copies of a good verifier with one field changed.
 */
#include "lan/password.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand, as the sanitizer runtime supplies the definition; the guard keeps builds
// without it from needing the symbol at link time.
extern "C" size_t __sanitizer_get_heap_size();
#endif

#include "testing/desktop_services.h"

namespace brennvale::lan {
namespace {

TEST(LanPassword, Rule) {
  // The row with \xc3\xa9 is four letters and digits plus one two-byte UTF-8 character: six bytes,
  // so the length fits and the alphabet has to refuse it.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"Ab3dE9", true},  {"000000", true},     {"zzzzzz", true},      {"Ab3dE", false},
      {"Ab3dE9x", false}, {"Ab3d\xc3\xa9", false}, {"Ab3 E9", false}, {"", false}};
  for (const auto& [text, expected] : rows) EXPECT_EQ(IsValidAccessPassword(text), expected) << text;
}

TEST(LanPassword, GeneratedPasswordsHaveALetterAndVerify) {
  const GeneratedPassword generated = GeneratePassword();
  ASSERT_TRUE(IsValidAccessPassword(generated.password));
  bool letter = false;
  // Validity was asserted above, so a character that is not a digit must be a letter.
  for (char c : generated.password) letter = letter || !(c >= '0' && c <= '9');
  EXPECT_TRUE(letter);
  EXPECT_TRUE(VerifyPassword(generated.verifier, generated.password));
}

TEST(LanPassword, VerifiersDifferAndBothVerify) {
  const auto a = MakePasswordVerifier("Ab3dE9");
  const auto b = MakePasswordVerifier("Ab3dE9");
  // The same password gives different documents because the salts differ, and a different salt
  // changes the hash.
  EXPECT_NE(a["salt"], b["salt"]);
  EXPECT_NE(a["hash"], b["hash"]);
  EXPECT_TRUE(VerifyPassword(a, "Ab3dE9"));
  EXPECT_TRUE(VerifyPassword(b, "Ab3dE9"));
  EXPECT_FALSE(VerifyPassword(a, "aB3De9"));
  EXPECT_FALSE(VerifyPassword(a, "Ab3dE8"));
  // A dump without arguments puts no blanks between tokens, so a space found here would be inside
  // a key or a value.
  EXPECT_EQ(a.dump().find(' '), std::string::npos);
  // 94 is the 30-character prefix plus 64 hex digits, two for each of the 32 derived bytes.
  EXPECT_EQ(a["hash"].get<std::string>().size(), 94u);
  EXPECT_EQ(a["hash"].get<std::string>().rfind(kPasswordHashPrefix, 0), 0u);
  EXPECT_THROW(MakePasswordVerifier("Ab3dE"), std::runtime_error);
}

TEST(LanPassword, UsableVerifierTable) {
  const auto good = MakePasswordVerifier("Ab3dE9");
  auto short_hash = good;
  // One character less than 94 leaves the prefix whole and 63 hex digits after it.
  short_hash["hash"] = good["hash"].get<std::string>().substr(0, 93);
  auto short_salt = good;
  short_salt["salt"] = good["salt"].get<std::string>().substr(0, 31);
  auto version2 = good;
  version2["version"] = 2;
  auto no_version = good;
  no_version.erase("version");
  auto fractional_version = good;
  // Stored as a floating-point number, so it is refused for its JSON type although its value is
  // whole.
  fractional_version["version"] = 3.0;
  auto huge_version = good;
  huge_version["version"] = 3.4e77;
  auto salt_number = good;
  salt_number["salt"] = 5;
  auto upper = good;
  std::string upper_hash = good["hash"];
  // Starts at 30, just past the prefix, so that the digits alone change case.
  for (size_t i = 30; i < upper_hash.size(); ++i) upper_hash[i] = static_cast<char>(std::toupper(upper_hash[i]));
  upper["hash"] = upper_hash;
  struct Row {
    const char* name;
    nlohmann::json value;
    bool usable;
  };
  const std::vector<Row> rows = {{"good", good, true},           {"63 hex digits", short_hash, false},
                                 {"31 salt digits", short_salt, false}, {"version 2", version2, false},
                                 {"no version", no_version, false}, {"salt not a string", salt_number, false},
                                 {"upper-case hash", upper, true},  {"array", nlohmann::json::array(), false},
                                 {"version with a fraction", fractional_version, false},
                                 {"version past any integer", huge_version, false}};
  for (const Row& row : rows) EXPECT_EQ(IsUsableVerifier(row.value), row.usable) << row.name;
  // Upper-case digits are well formed, but texts are compared, so they never match.
  EXPECT_FALSE(VerifyPassword(upper, "Ab3dE9"));
  auto text_version = good;
  text_version["version"] = "3";
  // A version of another type throws instead of giving false, so callers have to expect both
  // outcomes.
  EXPECT_THROW(IsUsableVerifier(text_version), nlohmann::json::exception);
  // A stored verifier of such a version is refused as invalid.
  for (const auto& version : {nlohmann::json(1.0), nlohmann::json(3.4e77), nlohmann::json(-1e300)}) {
    // The versions tried are all floating-point: 1.0 has a whole value, while 3.4e77 and -1e300
    // lie outside int64_t.
    const nlohmann::json stored = {{"version", version}, {"algorithm", "scrypt-32768-8-1"}, {"salt", "00"}};
    EXPECT_THROW(CheckStoredVerifier(stored), std::runtime_error) << version.dump();
  }
}

TEST(LanPassword, LongOrNulPasswordsNeverHash) {
  // 257 bytes is one past the longest accepted password; the 256-byte case below holds the other
  // side of the limit.
  EXPECT_FALSE(HashPassword(std::string(257, 'a')).has_value());
  // The explicit length keeps the NUL and what follows it; built from the literal alone the string
  // would end at "ab".
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)).has_value());
  EXPECT_TRUE(HashPassword(std::string(256, 'a')).has_value());
  const auto stored = HashPassword("abcdef");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(VerifyPasswordHash(*stored, "abcdef"));
  // Code that stopped at the NUL would see "abcdef" here and wrongly report a match.
  EXPECT_FALSE(VerifyPasswordHash(*stored, std::string("abcdef\0", 7)));
  EXPECT_FALSE(VerifyPasswordHash(*stored, std::string(257, 'a')));
  EXPECT_NO_THROW(CheckArgon2idAvailable());
}

// The reference implementation's command, fed the same salt, derives the
// same 32 bytes.
TEST(LanPassword, MatchesTheArgon2Command) {
  const std::vector<uint8_t> salt = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const auto ours = Argon2idHash("Ab3dE9", salt);
  ASSERT_TRUE(ours);
  // The command takes the salt as text; use a salt of printable bytes for it.
  const std::string text_salt = "brennvale-salt16";
  const auto ours_text = Argon2idHash("Ab3dE9", std::vector<uint8_t>(text_salt.begin(), text_salt.end()));
  ASSERT_TRUE(ours_text);
  std::string output;
  // printf %s adds no newline, which would otherwise become part of the password. -k is in KiB, -l
  // 32 asks for 32 bytes, -r prints bare hex, and -v 13 is hexadecimal for the 19 in the prefix.
  const int status = testing::RunCommand(
      {"/bin/sh", "-c", "printf %s Ab3dE9 | argon2 " + text_salt + " -id -t 2 -k 19456 -p 1 -l 32 -r -v 13"}, &output,
      std::chrono::seconds(30));
  ASSERT_EQ(status, 0) << output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  EXPECT_EQ(std::string(kPasswordHashPrefix) + output, ours_text->hash);
  // The salt is kept as the hex of its bytes: "b" is 62, "r" is 72, and so on for 16 bytes.
  EXPECT_EQ(ours_text->salt, "6272656e6e76616c652d73616c743136");
  EXPECT_NE(ours->hash, ours_text->hash);
}

// The heap the process holds: the sanitizer's (freed blocks wait in its
// quarantine) or every malloc arena's.
long long HeldHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long long>(__sanitizer_get_heap_size());
#else
  const struct mallinfo2 info = mallinfo2();
  // Arena bytes plus directly mapped bytes. Freed memory that malloc has kept for reuse still
  // counts, which is what the test below looks for.
  return static_cast<long long>(info.arena + info.hblkhd);
#endif
}

// Each LAN verification runs on a thread of its own; a client trying wrong
// passwords must not leave the derivation's block behind in those threads'
// heaps.
TEST(LanPassword, DerivationsOnThreadsLeaveNoHeapBehind) {
  const std::vector<uint8_t> salt(16, 0x5a);
  // One derivation before the baseline, so that one-time allocations are not counted as growth.
  ASSERT_TRUE(Argon2idHash("Ab3dE9", salt));
  const long long before = HeldHeapBytes();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while threads run; the salt can
    // be a reference since it outlives the joins.
    threads.emplace_back([&salt, i] { EXPECT_TRUE(Argon2idHash("Wr0ng" + std::to_string(i), salt)); });
  }
  for (std::thread& t : threads) t.join();
  // The bound is half of one derivation's block, 9,961,472 of 19,922,944 bytes, so a single block
  // left behind fails the test.
  EXPECT_LT(HeldHeapBytes() - before, static_cast<long long>(kArgon2MemoryKib) * 1024 / 2);
}

}  // namespace
}  // namespace brennvale::lan
