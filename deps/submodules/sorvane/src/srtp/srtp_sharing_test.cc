// The program's own SRTP and the browser path's DTLS-SRTP in one process, as
// in a host that serves a native controller and then a browser (or the
// other way round): both share libsrtp's one process-wide set-up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "datachannel/srtp_transport.h"
#include "datachannel/testing/transport_pair.h"
#include "srtp/srtp_engine.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

constexpr uint32_t kSsrc = 0x1234;

// One packet through a native sender and receiver, as the native transport
// sets them up.
void NativeRoundTrip() {
  SrtpEngine::Initialize();
  SrtpEngine::SessionConfig config;
  config.master_key.fill(7);
  config.master_salt.fill(9);
  config.ssrc = kSsrc;
  auto sender = SrtpEngine::CreateSenderSession(config);
  auto receiver = SrtpEngine::CreateReceiverSession(config);
  std::vector<uint8_t> packet = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, kSsrc >> 8, kSsrc & 0xFF};
  packet.resize(100 + SrtpEngine::kAuthTagBytes, 0x5A);
  int32_t length = 100;
  ASSERT_EQ(SrtpEngine::ProtectRtp(sender, packet.data(), &length), 0);
  ASSERT_EQ(SrtpEngine::UnprotectRtp(receiver, packet.data(), &length), 0);
  EXPECT_EQ(length, 100);
}

// A browser's DTLS-SRTP pair that has carried one RTP packet.
class BrowserPair {
 public:
  using Pair = rtc::impl::testing::BasicDtlsPair<rtc::impl::DtlsSrtpTransport, rtc::impl::DtlsSrtpTransport::MediaCallback>;

  BrowserPair()
      : pair_({}, [this](int) {
          return std::tuple<rtc::impl::DtlsSrtpTransport::MediaCallback>([this](std::span<const uint8_t>, bool) {
            std::lock_guard lock(mutex_);
            ++received_;
          });
        }) {}

  bool CarriesMedia() {
    pair_.Start();
    if (!pair_.WaitConnected(std::chrono::seconds(10))) return false;
    std::vector<uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0x43, 0x21};
    rtp.resize(200, 0x33);
    if (!pair_.dtls[0]->SendMedia(rtp)) return false;
    return brennvale::testing::WaitUntil(std::chrono::seconds(10), [&] {
      std::lock_guard lock(mutex_);
      return received_ > 0;
    });
  }

 private:
  std::mutex mutex_;
  int received_ = 0;
  Pair pair_;
};

// Each case in a fresh process (as CTest runs them), so that it meets the
// library in the state its name says.
TEST(SrtpSharingTest, ABrowserAfterANativeSession) {
  NativeRoundTrip();
  EXPECT_TRUE(BrowserPair().CarriesMedia());
  // And beside a native session that stays open.
  SrtpEngine::SessionConfig config;
  config.ssrc = kSsrc;
  const SrtpEngine::SrtpSession open = SrtpEngine::CreateSenderSession(config);
  ASSERT_FALSE(open.empty());
  EXPECT_TRUE(BrowserPair().CarriesMedia());
  NativeRoundTrip();
}

TEST(SrtpSharingTest, ANativeSessionAfterABrowser) {
  {
    BrowserPair browser;
    ASSERT_TRUE(browser.CarriesMedia());
  }
  NativeRoundTrip();
  {
    BrowserPair browser;
    ASSERT_TRUE(browser.CarriesMedia());
    NativeRoundTrip();
  }
  EXPECT_TRUE(BrowserPair().CarriesMedia());
}

}  // namespace
}  // namespace sorvane
