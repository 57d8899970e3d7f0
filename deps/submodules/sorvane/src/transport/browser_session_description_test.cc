/*
 * Checks the offer against a full golden SDP text, then the codec order, the SSRC lifetime and the
 * audio chain one by one. A counting candidate source makes the SSRCs predictable and Render()
 * masks the random session ID, so the whole text can be compared exactly. The second test feeds
 * the rendered text back through the parser to check what a remote side would read.
 */
#include "transport/browser_session_description.h"

#include <gtest/gtest.h>

#include <set>

#include "datachannel/rtp_sr_reporter.h"

namespace sorvane {
namespace {

// Hands out 1001, 1002, ... so the golden text holds fixed SSRCs.
SsrcAllocator::CandidateSource Counting() {
  // The lambda is mutable because it keeps the counter in its own capture; the pre-increment makes
  // 1001 the first value.
  return [next = uint32_t{1000}]() mutable { return ++next; };
}

std::string Render(const BrowserOfferMedia& media) {
  rtc::Description description("", rtc::Description::Type::Offer);
  media.AddTo(description);
  // The session ID, the second field of the origin line, is random.
  std::string sdp = description.generateSdp("\n");
  // The match begins at the newline, so the first space after it ends the user name and the next
  // character starts the session ID.
  const size_t origin = sdp.find("\no=");
  // With no space after the origin, find() gives npos and adding 1 wraps it to 0, which the id !=
  // 0 test below catches.
  const size_t id = origin == std::string::npos ? origin : sdp.find(' ', origin) + 1;
  if (id != std::string::npos && id != 0) sdp.replace(id, sdp.find(' ', id) - id, "ID");
  return sdp;
}

// Video draws its SSRC before audio, hence 1001 for the screen and 1002 for the sound.
constexpr const char* kGolden = R"(v=0
o=rtc ID 0 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE screen0 audio-stream
a=msid-semantic:WMS *
m=video 9 UDP/TLS/RTP/SAVPF 99 96
c=IN IP4 0.0.0.0
a=mid:screen0
a=setup:actpass
a=sendrecv
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=rtcp-mux
a=rtpmap:99 AV1/90000
a=rtcp-fb:99 nack
a=rtcp-fb:99 nack pli
a=rtcp-fb:99 ccm fir
a=rtcp-fb:99 goog-remb
a=fmtp:99 profile=0;level-idx=14;tier=0
a=rtpmap:96 H264/90000
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 goog-remb
a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1
a=msid:screen0 screen0
a=ssrc:1001 cname:screen0
a=ssrc:1001 msid:screen0 screen0
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=mid:audio-stream
a=setup:actpass
a=sendrecv
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1
a=msid:system-audio audio-stream
a=ssrc:1002 cname:audio-stream
a=ssrc:1002 msid:system-audio audio-stream
)";

TEST(BrowserSessionDescriptionTest, OfferHasOneAudioSectionWhateverItsLabels) {
  SsrcAllocator ssrcs(Counting());
  // "mic" gets neither a section nor an SSRC.
  const BrowserOfferMedia media({"screen0"}, {"system-audio", "mic"}, BrowserVideoFormat::kAv1, ssrcs);
  EXPECT_EQ(Render(media), kGolden);
}

TEST(BrowserSessionDescriptionTest, EveryVideoLabelHasItsOwnSection) {
  SsrcAllocator ssrcs(Counting());
  const BrowserOfferMedia media({"screen0", "screen1"}, {"mic"}, BrowserVideoFormat::kH264, ssrcs);
  // The text reads back with every media ID once, video first.
  const rtc::Description parsed(Render(media), rtc::Description::Type::Offer);
  std::vector<std::string> mids;
  std::set<uint32_t> drawn;
  for (int i = 0; i < parsed.mediaCount(); ++i) {
    // std::get throws on a section of another kind, which also fails the test.
    const auto* section = std::get<const rtc::Description::Media*>(parsed.media(i));
    mids.push_back(section->mid());
    for (uint32_t ssrc : section->getSSRCs()) {
      drawn.insert(ssrc);
      // The CNAME equals the media ID for both kinds: the label for video, the fixed ID for audio.
      EXPECT_EQ(section->getCNameForSsrc(ssrc), section->mid());
    }
  }
  EXPECT_EQ(mids, (std::vector<std::string>{"screen0", "screen1", "audio-stream"}));
  EXPECT_EQ(drawn, (std::set<uint32_t>{1001, 1002, 1003}));
}

TEST(BrowserSessionDescriptionTest, VideoFormatOrdersTheCodecs) {
  struct Case {
    BrowserVideoFormat format;
    std::vector<int> payload_types;
    std::string first_codec, first_fmtp;
  };
  const Case cases[] = {
      {BrowserVideoFormat::kH264, {96}, "H264", std::string(kBrowserH264Fmtp)},
      {BrowserVideoFormat::kAv1, {99, 96}, "AV1", std::string(kBrowserAv1Fmtp)},
      {BrowserVideoFormat::kH265, {101, 96}, "H265", std::string(kBrowserH265Fmtp)},
  };
  for (const auto& c : cases) {
    const auto video = MakeBrowserVideoSection("desk", 77, c.format);
    EXPECT_EQ(video.payloadTypes(), c.payload_types) << c.first_codec;
    const auto& first = video.rtpMap(c.payload_types.front());
    EXPECT_EQ(first.format, c.first_codec);
    EXPECT_EQ(first.fmtps, std::vector<std::string>{c.first_fmtp});
    // For kH264 this is the first codec again; for the other formats it checks the fallback behind
    // it.
    EXPECT_EQ(video.rtpMap(96).fmtps, std::vector<std::string>{std::string(kBrowserH264Fmtp)});
    ASSERT_NE(video.extMap(3), nullptr);
    EXPECT_EQ(video.extMap(3)->uri, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time");
    EXPECT_EQ(video.mid(), "desk");
    EXPECT_EQ(video.direction(), rtc::Description::Direction::SendRecv);
    EXPECT_EQ(video.getCNameForSsrc(77), "desk");
  }
}

TEST(BrowserSessionDescriptionTest, SsrcsAreDistinctAndReleasedWithTheOffer) {
  SsrcAllocator ssrcs;
  std::vector<uint32_t> drawn;
  {
    // The inner scope ends the offer's life, so the release can be checked afterwards on the
    // copied numbers.
    const BrowserOfferMedia media({"a", "b"}, {"sound"}, BrowserVideoFormat::kH264, ssrcs);
    ASSERT_EQ(media.video().size(), 2u);
    ASSERT_TRUE(media.audio().has_value());
    EXPECT_EQ(media.audio()->label, "sound");
    drawn = {media.video()[0].ssrc, media.video()[1].ssrc, media.audio()->ssrc};
    EXPECT_EQ(std::set<uint32_t>(drawn.begin(), drawn.end()).size(), 3u);
    for (uint32_t s : drawn) EXPECT_TRUE(ssrcs.IsReserved(s)) << s;
  }
  for (uint32_t s : drawn) EXPECT_FALSE(ssrcs.IsReserved(s)) << s;

  // Without audio labels the offer is just the one video section.
  const BrowserOfferMedia silent({"a"}, {}, BrowserVideoFormat::kH264, ssrcs);
  EXPECT_FALSE(silent.audio().has_value());
  EXPECT_EQ(silent.Sections().size(), 1u);
}

TEST(BrowserSessionDescriptionTest, AudioChainPacketizesOpusAndReports) {
  const auto chain = MakeBrowserAudioChain(4242);
  ASSERT_NE(std::dynamic_pointer_cast<rtc::RtcpSrReporter>(chain->next()), nullptr);
  rtc::message_vector frame{rtc::make_message(size_t{40})};
  // A 20 ms frame, given in seconds.
  frame[0]->frameInfo = std::make_shared<rtc::FrameInfo>(std::chrono::duration<double>(0.02));
  std::vector<rtc::message_ptr> reports;
  chain->outgoingChain(frame, [&reports](rtc::message_ptr m) { reports.push_back(std::move(m)); });
  ASSERT_EQ(frame.size(), 1u);
  // Byte 1 holds the marker in its top bit and the payload type below it; bytes 8 to 11 hold the
  // SSRC in network order, so 4242 is 00 00 10 92 in hex.
  const auto* rtp = reinterpret_cast<const uint8_t*>(frame[0]->data());
  EXPECT_EQ(rtp[1] & 0x7F, 111);
  EXPECT_EQ(rtp[8] << 24 | rtp[9] << 16 | rtp[10] << 8 | rtp[11], 4242);
  ASSERT_EQ(reports.size(), 1u) << "a sender report follows the first packet";
  // 200 is the RTCP packet type of a sender report.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(reports[0]->data())[1], 200);
}

}  // namespace
}  // namespace sorvane
