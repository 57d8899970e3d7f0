// aiortc and Chromium as the other side: each must accept our offer and our
// answer, and we must read what they answer.
#include <gtest/gtest.h>

#include "datachannel/description.h"
#include "datachannel/testing/peer_judges.h"
#include "datachannel/testing/description_samples.h"

namespace rtc {
namespace {

using rtc_testing::AiortcAvailable;
using rtc_testing::ChromiumAvailable;
using rtc_testing::JudgeResult;
using rtc_testing::RunAiortcPeer;
using rtc_testing::RunChromium;

// Reads a peer's answer to the host offer: same sections, the video codec
// `codec` (payload type `pt`), the DTLS and ICE attributes of an answer.
void ExpectAnswerToHostOffer(const JudgeResult& result, bool expect_candidates, const std::string& codec = "H264",
                             int pt = 96) {
  ASSERT_EQ(result.exit_code, 0) << result.output;
  Description answer(result.output, "answer");
  EXPECT_EQ(answer.role(), Description::Role::Active);
  EXPECT_TRUE(answer.iceUfrag() && answer.icePwd());
  ASSERT_TRUE(answer.fingerprint());
  EXPECT_TRUE(answer.fingerprint()->isValid());
  EXPECT_EQ(answer.candidates().empty(), !expect_candidates);
  EXPECT_EQ(answer.bundleGroup(), (std::vector<std::string>{"screen-0", "audio-stream", "data"}));
  ASSERT_EQ(answer.mediaCount(), 3);
  auto* video = std::get<Description::Media*>(answer.media(0));
  EXPECT_EQ(video->mid(), "screen-0");
  ASSERT_FALSE(video->payloadTypes().empty());
  EXPECT_EQ(video->rtpMap(video->payloadTypes()[0]).format, codec);
  EXPECT_EQ(video->payloadTypes()[0], pt);
  auto* audio = std::get<Description::Media*>(answer.media(1));
  EXPECT_EQ(audio->mid(), "audio-stream");
  EXPECT_EQ(audio->rtpMap(111).format, "opus");
  auto* application = std::get<Description::Application*>(answer.media(2));
  EXPECT_EQ(application->mid(), "data");
  EXPECT_EQ(application->sctpPort(), 5000);
}

// The peer set our answer to its offer and reports every line of `expected`.
void ExpectAnswerAccepted(const JudgeResult& result, const std::vector<std::string>& expected) {
  ASSERT_EQ(result.exit_code, 0) << result.output;
  for (const auto& line : expected) EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
}

TEST(DescriptionInteropTest, AiortcAcceptsOurOfferAndWeReadItsAnswer) {
  ASSERT_TRUE(AiortcAvailable()) << "python3-aiortc is not installed";
  rtc_testing::TempFile offer("offer.sdp", rtc_testing::HostOffer());
  // aiortc has no H.265: it takes the H.264 the offer lists second.
  ExpectAnswerToHostOffer(RunAiortcPeer("answer-offer", offer.path()), true);
}

TEST(DescriptionInteropTest, ChromiumAcceptsOurOffersAndWeReadItsAnswers) {
  ASSERT_TRUE(ChromiumAvailable()) << "chromium or playwright-core (npm ci in testing/browser) missing";
  auto decoders = RunChromium("video-decoders", "-");
  ASSERT_EQ(decoders.exit_code, 0) << decoders.output;
  auto decodes = [&](const std::string& mime) { return decoders.output.find(mime + "\n") != std::string::npos; };
  ASSERT_TRUE(decodes("video/H264")) << decoders.output;
  struct Case {
    int video_format;
    const char* preferred;  // offered first; the browser takes it when it decodes it
    int preferred_pt;
  };
  for (const Case& c : {Case{2, "H265", 101}, Case{1, "AV1", 99}, Case{0, "H264", 96}}) {
    SCOPED_TRACE(c.preferred);
    rtc_testing::TempFile offer("offer.sdp", rtc_testing::HostOffer(c.video_format));
    bool preferred = decodes(std::string("video/") + c.preferred);
    // Nothing gathered yet on the browser side: no candidates in its answer.
    ExpectAnswerToHostOffer(RunChromium("answer-offer", offer.path()), false, preferred ? c.preferred : "H264",
                            preferred ? c.preferred_pt : 96);
  }
}

TEST(DescriptionInteropTest, AiortcAcceptsOurAnswerToItsOffer) {
  ASSERT_TRUE(AiortcAvailable()) << "python3-aiortc is not installed";
  ExpectAnswerAccepted(RunAiortcPeer("offer-and-accept", BV_RTC_ANSWER_TOOL),
                       {"video 0 sendrecv", "audio 1 inactive", "sctp yes"});
}

TEST(DescriptionInteropTest, ChromiumAcceptsOurAnswerToItsOffer) {
  ASSERT_TRUE(ChromiumAvailable()) << "chromium or playwright-core (npm ci in testing/browser) missing";
  ExpectAnswerAccepted(RunChromium("offer-and-accept", BV_RTC_ANSWER_TOOL),
                       {"video 0 sendrecv video/H264", "audio 1 inactive", "sctp yes stable"});
}

}  // namespace
}  // namespace rtc
