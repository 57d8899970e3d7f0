/*
 * Tests the counted set-up and teardown of libsrtp by asking the library itself, through
 * SessionWorks, whether a session can be made. The tests need a process in which no other use is
 * held.
 */
#include "srtp_library/srtp_library.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace brennvale {
namespace {

// Whether libsrtp is set up: a session can be made only then.
bool SessionWorks() {
  // The default policies take a 16-byte key followed by a 14-byte salt, hence 30 bytes.
  std::array<uint8_t, 30> key{};
  srtp_policy_t policy{};
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key.data();
  policy.window_size = 128;
  srtp_t session = nullptr;
  const bool made = srtp_create(&session, &policy) == srtp_err_status_ok;
  if (session != nullptr) srtp_dealloc(session);
  return made;
}

TEST(SrtpLibraryTest, TheFirstUseSetsTheLibraryUpAndTheLastTearsItDown) {
  ASSERT_EQ(SrtpLibraryUse::Count(), 0);
  ASSERT_FALSE(SessionWorks());
  // The second round shows that the library can be set up again after a teardown.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::optional<SrtpLibraryUse> first(std::in_place);
    std::optional<SrtpLibraryUse> second(std::in_place);
    EXPECT_EQ(SrtpLibraryUse::Count(), 2);
    // The reason for one owner: libsrtp refuses to be set up twice.
    EXPECT_NE(srtp_init(), srtp_err_status_ok);
    first.reset();
    EXPECT_TRUE(SessionWorks()) << "the other user's library stays";
    second.reset();
    EXPECT_EQ(SrtpLibraryUse::Count(), 0);
    EXPECT_FALSE(SessionWorks());
  }
}

TEST(SrtpLibraryTest, AMovedUseIsStillOneUse) {
  SrtpLibraryUse use;
  SrtpLibraryUse moved(std::move(use));
  EXPECT_EQ(SrtpLibraryUse::Count(), 1);
  SrtpLibraryUse assigned;
  // The count goes from 2 to 1: assigned gives up its own use before taking over the one in moved.
  assigned = std::move(moved);
  EXPECT_EQ(SrtpLibraryUse::Count(), 1);
  EXPECT_TRUE(SessionWorks());
}

}  // namespace
}  // namespace brennvale
