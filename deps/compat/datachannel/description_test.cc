/*
 * Checks parsing, rendering, editing and answer derivation on text held in memory, without a
 * network or a second peer. Two samples feed most cases: a browser's offer, which is parsed, and
 * the host's own offer, which is rendered. Answer tests combine an offer with the parameters from
 * LocalSide() and pass both to DeriveAnswer. The o= line can hold a random session id, so
 * whole-text comparisons leave it out. Each test builds its own descriptions, so the order of the
 * tests does not matter.
 */
#include "datachannel/description.h"

#include <gtest/gtest.h>

#include <sstream>

#include "datachannel/testing/description_samples.h"

namespace rtc {
namespace {

using rtc_testing::HostOffer;
using rtc_testing::Hex32;
using rtc_testing::kAbsSendTime;
using rtc_testing::kBrowserOffer;

using Direction = Description::Direction;
using Fingerprint = Description::CertificateFingerprint;


// Every line but o=, whose session id is random.
std::string WithoutOrigin(const std::string& sdp) {
  std::string out;
  std::istringstream in(sdp);
  // std::getline removes only the LF, so a CR stays at the end of the line and CRLF text comes out
  // as CRLF. A last line without a terminator gains an LF, which is harmless as both compared
  // texts pass through here.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("o=", 0) != 0) out += line + "\n";
  return out;
}


TEST(DescriptionTest, ReadsABrowserOffer) {
  // Being const, the object selects the const overload of media(), which is why the std::get calls
  // below name pointers to const.
  const Description offer(kBrowserOffer, "offer");
  EXPECT_EQ(offer.type(), Description::Type::Offer);
  EXPECT_EQ(offer.role(), Description::Role::ActPass);
  EXPECT_EQ(offer.iceUfrag(), "Wq3n");
  EXPECT_EQ(offer.icePwd(), "qf0mmR0Y8uq1Y2y8lQkQk2cF");
  EXPECT_EQ(offer.iceOptions(), std::vector<std::string>{"trickle"});
  ASSERT_TRUE(offer.fingerprint());
  EXPECT_EQ(offer.fingerprint()->algorithm, Fingerprint::Algorithm::Sha256);
  EXPECT_EQ(offer.fingerprint()->value, Hex32("AB"));
  EXPECT_EQ(offer.bundleMid(), "0");
  ASSERT_EQ(offer.mediaCount(), 3);

  auto* audio = std::get<const Description::Media*>(offer.media(0));
  EXPECT_EQ(audio->type(), "audio");
  EXPECT_EQ(audio->mid(), "0");
  EXPECT_EQ(audio->direction(), Direction::RecvOnly);
  // The order is neither ascending nor descending, so a list rebuilt from a map sorted by number
  // would fail here.
  EXPECT_EQ(audio->payloadTypes(), (std::vector<int>{111, 63, 9, 0}));
  EXPECT_EQ(audio->rtpMap(111).format, "opus");
  EXPECT_EQ(audio->rtpMap(111).clockRate, 48000);
  // Kept as text, just as it follows the clock rate in "opus/48000/2".
  EXPECT_EQ(audio->rtpMap(111).encParams, "2");
  EXPECT_EQ(audio->rtpMap(111).fmtps, std::vector<std::string>{"minptime=10;useinbandfec=1"});
  EXPECT_EQ(audio->rtpMap(111).rtcpFbs, std::vector<std::string>{"transport-cc"});
  EXPECT_EQ(audio->extIds(), (std::vector<int>{1, 2}));
  EXPECT_EQ(audio->extMap(2)->uri, kAbsSendTime);

  auto* video = std::get<const Description::Media*>(offer.media(1));
  EXPECT_EQ(video->direction(), Direction::SendRecv);
  EXPECT_EQ(video->bitrate(), 2000);
  EXPECT_TRUE(video->rtcpMux());
  EXPECT_EQ(video->extMap(2)->direction, Direction::SendRecv);
  EXPECT_EQ(video->payloadTypes(), (std::vector<int>{96, 97, 45}));
  EXPECT_EQ(video->rtpMap(45).fmtps, std::vector<std::string>{"level-idx=5;profile=0;tier=0"});
  // Two feedback lines for one payload type stay two entries, and "nack pli" is not split at its
  // space.
  EXPECT_EQ(video->rtpMap(96).rtcpFbs, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(video->getSSRCs(), (std::vector<uint32_t>{3000, 3001}));
  EXPECT_EQ(video->getCNameForSsrc(3001), "abc");
  // A lookup of a payload type that is not offered must throw and must not create an entry for
  // 100.
  EXPECT_THROW(video->rtpMap(100), std::out_of_range);

  auto* application = std::get<const Description::Application*>(offer.media(2));
  EXPECT_EQ(application->mid(), "2");
  EXPECT_EQ(application->sctpPort(), 5000);
  EXPECT_EQ(application->maxMessageSize(), 262144u);
  EXPECT_TRUE(offer.hasApplication());
  EXPECT_TRUE(offer.hasAudioOrVideo());

  ASSERT_EQ(offer.candidates().size(), 1u);
  EXPECT_EQ(offer.candidates()[0].mid(), "0");
  EXPECT_EQ(offer.candidates()[0].port(), 50000);
  // The offer lists a candidate but has no end-of-candidates line, so more may still trickle in.
  EXPECT_FALSE(offer.ended());
}


TEST(DescriptionTest, RendersTheHostOfferWithCrlf) {
  // These lines stand in all three sections of the expected text although the description stores
  // them once.
  const std::string ice = "a=setup:actpass\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
                          "a=fingerprint:sha-256 " + Hex32("0F") + "\r\n";
  const std::string fbs = "nack\r\n";
  // Gives the four feedback lines of one payload type in their rendered order; feedback(101)
  // starts with "a=rtcp-fb:101 nack" and ends with "a=rtcp-fb:101 goog-remb".
  auto feedback = [](int pt) {
    std::string p = "a=rtcp-fb:" + std::to_string(pt) + " ";
    return p + "nack\r\n" + p + "nack pli\r\n" + p + "ccm fir\r\n" + p + "goog-remb\r\n";
  };
  // Line order is part of the check. H.265 (101) precedes H.264 (96) in both the m= line and the
  // codec blocks, candidates stand only in the first section, and the data section has no
  // direction line.
  const std::string expected =
      "v=0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE screen-0 audio-stream data\r\n"
      "a=msid-semantic:WMS *\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 101 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:screen-0\r\n" + ice +
      "a=sendrecv\r\n"
      "a=extmap:3 " + kAbsSendTime + "\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:101 H265/90000\r\n" + feedback(101) +
      "a=fmtp:101 profile-id=1;tier-flag=0;level-id=153;tx-mode=SRST\r\n"
      "a=rtpmap:96 H264/90000\r\n" + feedback(96) +
      "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1\r\n"
      "a=msid:screen-0 screen-0\r\n"
      "a=ssrc:1111 cname:screen-0\r\n"
      "a=ssrc:1111 msid:screen-0 screen-0\r\n"
      "a=candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host\r\n"
      "a=end-of-candidates\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:audio-stream\r\n" + ice +
      "a=sendrecv\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1\r\n"
      "a=msid:mic audio-stream\r\n"
      "a=ssrc:2222 cname:audio-stream\r\n"
      "a=ssrc:2222 msid:mic audio-stream\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:data\r\n" + ice +
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  std::string rendered = std::string(HostOffer());
  std::string without_origin;
  // Walks the text by CRLF instead of by LF, so a line ended by a bare LF stays glued to the next
  // one and is caught by the search for '\n' below.
  for (size_t pos = 0; pos < rendered.size();) {
    size_t end = rendered.find("\r\n", pos);
    // Has to be an ASSERT, which leaves the test: with npos, the step pos = end + 2 would wrap
    // around to 1 and scan the text again without end.
    ASSERT_NE(end, std::string::npos) << "line without CRLF";
    std::string line = rendered.substr(pos, end - pos);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    if (line.rfind("o=", 0) != 0) without_origin += line + "\r\n";
    else EXPECT_EQ(line.substr(0, 6), "o=rtc ");
    pos = end + 2;
  }
  EXPECT_EQ(without_origin, expected);
  (void)fbs;
}

TEST(DescriptionTest, RenderingIsStableUnderReparsing) {
  // Besides the two samples: the older SCTP syntax with bare LF line ends, a removed section (port
  // 0) whose payload type has no rtpmap, and a text section with an attribute the parser does not
  // know.
  const std::string inputs[] = {
      kBrowserOffer,
      std::string(HostOffer()),
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 DTLS/SCTP 5000\na=sctpmap:5000 webrtc-datachannel 1024\n",
      "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:gone\r\n",
      "v=0\r\nm=text 9 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\na=unknown-thing:1 2 3\r\n",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    // The input itself is never compared with the output: the first pass may normalize it, and
    // only from then on must the text stay the same.
    std::string once = Description(input).generateSdp();
    std::string twice = Description(once).generateSdp();
    EXPECT_EQ(WithoutOrigin(once), WithoutOrigin(twice));
    // The first LF must belong to the first CRLF. In "v=0\r\n" the CR is at 3 and the LF at 4, so
    // 4 == 3 + 1; a bare LF earlier in the text would break the equality.
    EXPECT_EQ(once.find_first_of('\n'), once.find("\r\n") + 1);
  }
  // The session id survives parsing.
  EXPECT_NE(Description(kBrowserOffer).generateSdp().find("o=- 4611731400430051336 0 IN IP4"), std::string::npos);
  // In the older syntax the port stands in the m= line and in sctpmap. The 1024 that ends the
  // sctpmap line must not be read as a message size, hence nullopt.
  Description legacy(inputs[2]);
  EXPECT_EQ(legacy.application()->sctpPort(), 5000);
  EXPECT_EQ(legacy.application()->maxMessageSize(), std::nullopt);
}

TEST(DescriptionTest, RefusesTextThatIsNotSdp) {
  // Plain words, a v= line that does not come first, and the JSON wrapper that browsers put around
  // a description.
  for (const char* text : {"hello", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n", "{\"type\":\"offer\"}"}) {
    SCOPED_TRACE(text);
    // The braces matter: Description(text); as a statement would declare a new variable named
    // text, default-constructed, and nothing would throw.
    EXPECT_THROW(Description{text}, std::invalid_argument);
  }
  // Empty text is valid input, as it is the constructor's default argument, and a blank line
  // counts as empty too.
  EXPECT_EQ(Description("").mediaCount(), 0);
  EXPECT_EQ(Description("\r\n").mediaCount(), 0);
  EXPECT_THROW(Description(kBrowserOffer, "bogus"), std::invalid_argument);
  // The first element spells out std::pair to fix the list's type; the others are bare braces that
  // adopt it. The empty string maps to Unspec, unlike an unknown word, which throws.
  for (auto [text, type] : {std::pair{"offer", Description::Type::Offer}, {"answer", Description::Type::Answer},
                            {"pranswer", Description::Type::Pranswer}, {"rollback", Description::Type::Rollback},
                            {"", Description::Type::Unspec}})
    EXPECT_EQ(Description::stringToType(text), type);
  EXPECT_EQ(Description(kBrowserOffer, "answer").typeString(), "answer");
}

TEST(DescriptionTest, FingerprintsAreCheckedForLengthAndDigits) {
  struct Case {
    Fingerprint fingerprint;
    bool valid;
  };
  // One valid value and four ways to fail: lower-case digits, a length that does not fit SHA-1,
  // one byte missing (substr(3) cuts two digits and a colon), and G, which is no hex digit.
  const Case cases[] = {
      {{Fingerprint::Algorithm::Sha256, Hex32("A0")}, true},
      {{Fingerprint::Algorithm::Sha256, Hex32("a0")}, false},
      {{Fingerprint::Algorithm::Sha1, Hex32("A0")}, false},
      {{Fingerprint::Algorithm::Sha256, Hex32("A0").substr(3)}, false},
      {{Fingerprint::Algorithm::Sha256, Hex32("G0")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint.value);
    EXPECT_EQ(c.fingerprint.isValid(), c.valid);
    Description d;
    // Ties the setter to isValid(): what one rejects, the other must refuse by throwing.
    if (c.valid) EXPECT_NO_THROW(d.setFingerprint(c.fingerprint));
    else EXPECT_THROW(d.setFingerprint(c.fingerprint), std::invalid_argument);
  }
  // A fingerprint line with a wrong length is ignored, not trusted.
  Description bad("v=0\r\na=fingerprint:sha-256 AB:CD\r\n");
  // Two bytes where SHA-256 needs 32. Parsing goes on without a fingerprint, while setFingerprint
  // would throw for the same value.
  EXPECT_FALSE(bad.fingerprint());
}

// The answering side with a single track. Its mid "1" is what pairs it with the video section of
// the offers below; there is no audio and no localApplication, so those sections show what happens
// without a local counterpart.
impl::AnswerParameters LocalSide() {
  impl::AnswerParameters local;
  local.iceUfrag = "mine";
  local.icePwd = "mypasswordmypassword12";
  local.fingerprint = Fingerprint{Fingerprint::Algorithm::Sha256, Hex32("01")};
  Description::Video video("1", Direction::SendRecv);
  video.addH264Codec(96);
  // Id 3 here against 2 in the browser's offer for the same URI, so the answer shows whose number
  // wins.
  video.addExtMap(Description::Entry::ExtMap(3, kAbsSendTime));
  video.addSSRC(4444, "video-cname");
  // Stores the Media part only, which keeps codecs, extensions and SSRCs.
  local.localMedia.push_back(video);
  return local;
}

TEST(DescriptionTest, AnswerFollowsTheOfferSectionBySection) {
  Description answer = impl::DeriveAnswer(Description(kBrowserOffer, "offer"), LocalSide());
  EXPECT_EQ(answer.type(), Description::Type::Answer);
  EXPECT_EQ(answer.role(), Description::Role::Active);
  EXPECT_EQ(answer.iceUfrag(), "mine");
  EXPECT_EQ(answer.fingerprint()->value, Hex32("01"));
  EXPECT_EQ(answer.bundleGroup(), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(answer.mediaCount(), 3);

  // No local track for the audio the browser only receives: inactive, known codecs only.
  auto* audio = std::get<Description::Media*>(answer.media(0));
  EXPECT_EQ(audio->mid(), "0");
  EXPECT_EQ(audio->direction(), Direction::Inactive);
  // Of the offered 111, 63, 9 and 0, only Opus remains, even with no local audio section to
  // compare with.
  EXPECT_EQ(audio->payloadTypes(), std::vector<int>{111});
  EXPECT_TRUE(audio->getSSRCs().empty());

  auto* video = std::get<Description::Media*>(answer.media(1));
  EXPECT_EQ(video->direction(), Direction::SendRecv);
  // The offer lists 96, 97 and 45; the local track has H.264 alone, so 96 is what both sides
  // share.
  EXPECT_EQ(video->payloadTypes(), std::vector<int>{96});
  EXPECT_EQ(video->getSSRCs(), std::vector<uint32_t>{4444});
  EXPECT_EQ(video->extIds(), std::vector<int>{2});  // the offer's id for the shared extension
  EXPECT_TRUE(video->rtcpMux());

  auto* application = std::get<Description::Application*>(answer.media(2));
  EXPECT_EQ(application->sctpPort(), 5000);
  // Stated although LocalSide() sets no localApplication. The offer names 262144 as well, so this
  // case does not tell the two sides' figures apart.
  EXPECT_EQ(application->maxMessageSize(), kLocalMaxMessageSize);

  std::string sdp = answer;
  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=setup:active\r\n"), std::string::npos);
  // The rendered answer must be readable again with all its sections.
  EXPECT_EQ(Description(sdp, "answer").mediaCount(), 3);
}

TEST(DescriptionTest, AnswerRolesDirectionsAndRejections) {
  struct Case {
    const char* name;
    const char* setup;
    const char* video_direction;
    Description::Role role;
    Direction answered;
  };
  // The local track could send and receive, so the answer mirrors the offer: sendonly gives
  // RecvOnly, recvonly gives SendOnly. The setup values cover the three roles an offer can state.
  const Case cases[] = {
      {"actpass offer, browser sends only", "actpass", "sendonly", Description::Role::Active, Direction::RecvOnly},
      {"passive offer, browser receives only", "passive", "recvonly", Description::Role::Active, Direction::SendOnly},
      {"active offer, inactive video", "active", "inactive", Description::Role::Passive, Direction::Inactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three sections, all named in the BUNDLE line: video "1" with a local partner, text "t"
    // without one, and audio "9" which the offer itself has already removed with port 0.
    std::string sdp = std::string("v=0\r\na=group:BUNDLE 1 t 9\r\na=setup:") + c.setup +
                      "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 45\r\na=mid:1\r\na=" + c.video_direction +
                      "\r\na=rtpmap:96 h264/90000\r\na=rtpmap:45 AV1/90000\r\n"
                      "m=text 9 RTP/AVP 98\r\na=mid:t\r\na=rtpmap:98 t140/1000\r\n"
                      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:9\r\na=rtpmap:111 opus/48000/2\r\n";
    Description answer = impl::DeriveAnswer(Description(sdp, "offer"), LocalSide());
    EXPECT_EQ(answer.role(), c.role);
    ASSERT_EQ(answer.mediaCount(), 3);
    auto* video = std::get<Description::Media*>(answer.media(0));
    EXPECT_EQ(video->direction(), c.answered);
    EXPECT_EQ(video->payloadTypes(), std::vector<int>{96});  // codec names compare without case
    // SSRCs announce what we send. Of these three cases only the SendOnly answer may list 4444;
    // the RecvOnly and Inactive ones must have none.
    EXPECT_EQ(video->getSSRCs().empty(), c.answered != Direction::SendOnly);
    auto* text = std::get<Description::Media*>(answer.media(1));
    // A refused section is still present, so the answer has three sections like the offer and each
    // keeps its index.
    EXPECT_TRUE(text->isRemoved());
    EXPECT_TRUE(std::get<Description::Media*>(answer.media(2))->isRemoved());
    // The offered group "1 t 9" shrinks to the one section that was accepted.
    EXPECT_EQ(answer.bundleGroup(), std::vector<std::string>{"1"});
    std::string rendered = answer;
    // The refused section keeps its protocol and format; port 0 alone marks the refusal.
    EXPECT_NE(rendered.find("m=text 0 RTP/AVP 98\r\n"), std::string::npos);
    EXPECT_NE(rendered.find("a=group:BUNDLE 1\r\n"), std::string::npos);
  }
}

TEST(DescriptionTest, CandidatesJoinTheBundleSectionOnce) {
  Description d = HostOffer();
  // Built without a mid, unlike the stored one, which has "screen-0". hasCandidate() must still
  // find it, or the addCandidate() below would store it twice.
  Candidate again("candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host");
  EXPECT_TRUE(d.hasCandidate(again));
  d.addCandidate(again);
  EXPECT_EQ(d.candidates().size(), 1u);
  EXPECT_EQ(d.candidates()[0].mid(), "screen-0");
  auto taken = d.extractCandidates();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(d.candidates().empty());
  // The host offer was marked as ended, so this shows that extraction resets the flag and does not
  // only empty the list.
  EXPECT_FALSE(d.ended());
  EXPECT_EQ(std::string(d).find("a=candidate"), std::string::npos);
}

TEST(DescriptionTest, SectionEditing) {
  // The direction is left at its default, SendOnly, which the reciprocate() check below depends
  // on.
  Description::Video video("v");
  video.addH264Codec(96);
  video.addVP8Codec(98);
  video.addAV1Codec(99);
  // Lower case on purpose of the check: the codec was added as VP8. The remaining 96 and 99 keep
  // their order.
  video.removeFormat("vp8");
  EXPECT_EQ(video.payloadTypes(), (std::vector<int>{96, 99}));
  video.addSSRC(1, "a");
  // Name and stream are given anew, so SSRC 2 answers to "b" and not to the "a" of SSRC 1.
  video.replaceSSRC(1, 2, "b", "stream");
  EXPECT_FALSE(video.hasSSRC(1));
  EXPECT_EQ(video.getCNameForSsrc(2), "b");
  Description::Media back = video.reciprocate();
  EXPECT_EQ(back.direction(), Direction::RecvOnly);
  video.addAttribute("x-google-flag:conference");
  // The second identical call must not add a second line.
  video.addAttribute("x-google-flag:conference");
  EXPECT_EQ(video.attributes().size(), 1u);
  video.removeAttribute("x-google-flag:conference");
  EXPECT_TRUE(video.attributes().empty());
  Description d;
  d.addMedia(video);
  d.addApplication();
  EXPECT_TRUE(d.hasMid("data"));
  // Two sections have indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_THROW(d.media(2), std::out_of_range);
  // No group was set, so the first section added supplies the mid.
  EXPECT_EQ(d.bundleMid(), "v");
  // The full description would bundle "v" as well; the application-only text must not name a
  // section it leaves out.
  EXPECT_NE(d.generateApplicationSdp().find("a=group:BUNDLE data\r\n"), std::string::npos);
  EXPECT_EQ(d.generateApplicationSdp().find("m=video"), std::string::npos);
}

}  // namespace
}  // namespace rtc
