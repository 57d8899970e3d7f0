/*
 * Feeds short literal descriptions to the reader and compares whole results, so a change in what
 * is accepted, dropped or rewritten shows up as a failed expectation. Most inputs mix good lines
 * with malformed, repeated or out-of-range ones, because the handling of those is the contract
 * being pinned down. Functions that rewrite text are checked byte for byte, line endings included.
 * The tests share no mutable state and can run in any order.
 */
#include "transport/remote_description.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

// Held as a std::string so the tests can join it to literals with +.
const std::string kUri(kAbsSendTimeUri);

TEST(RemoteDescriptionTest, AudioDataSrtpCapability) {
  struct Case {
    const char* text;
    AudioDataSrtpCapability result;
  };
  // No line at all is valid but absent. One exact line, with or without CR, is present. A repeated
  // line, a missing value, the value 0 or a trailing space makes the whole answer invalid, which
  // callers can tell apart from absent.
  const Case cases[] = {
      {"", {true, false}},
      {"a=x-sorvane-audio-data-srtp:1\r\n", {true, true}},
      {"a=x-sorvane-audio-data-srtp:1\na=x-sorvane-audio-data-srtp:1\n", {false, false}},
      {"a=x-sorvane-audio-data-srtp\n", {false, false}},
      {"a=x-sorvane-audio-data-srtp:0\n", {false, false}},
      {"a=x-sorvane-audio-data-srtp:1 \n", {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAudioDataSrtpCapability(c.text), c.result) << c.text;
}

TEST(RemoteDescriptionTest, SsrcGroups) {
  EXPECT_EQ(ParseSsrcGroupFid("a=ssrc-group:FID 1 2"), std::make_pair(1u, 2u));
  // Repeated spaces, tabs, a trailing CR and a third number are all tolerated; just the first two
  // numbers count.
  EXPECT_EQ(ParseSsrcGroupFid("a=ssrc-group:FID  1\t2 3\r"), std::make_pair(1u, 2u));
  EXPECT_FALSE(ParseSsrcGroupFid("a=ssrc-group:FEC 1 2"));
  EXPECT_FALSE(ParseSsrcGroupFid("a=ssrc-group:FID 1 1"));
  EXPECT_FALSE(ParseSsrcGroupFid("a=ssrc-group:FID 0 2"));
  // 4294967296 is 2^32, one more than a uint32_t holds; it has to be refused rather than wrap to
  // 0.
  EXPECT_FALSE(ParseSsrcGroupFid("a=ssrc-group:FID 1 4294967296"));
  EXPECT_FALSE(ParseSsrcGroupFid("a=ssrc-group:FID 1"));
}

// SSRC 0 is accepted for a label here, though a FID group refuses it. The out-of-range number, the
// cname-only line and the bare 99 give no label. The group ties 78 to 77, so 78 is filed as the
// retransmission SSRC of "camera" and "camera-rtx" does not become a stream of its own.
TEST(RemoteDescriptionTest, SsrcLinesAreReadAndRemoved) {
  std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 127\n"
      "a=ssrc:0 name:screen\r\n"
      "a=ssrc:4294967296 name:x\n"
      "a=ssrc:123 cname:x\n"
      "a=ssrc:77 name:camera\n"
      "a=ssrc-group:FID 77 78\n"
      "a=ssrc:78 name:camera-rtx\n"
      "a=ssrc:99\n"
      "a=rtcp-rsize\n";
  const RemoteStreams streams = ParseSsrcFromSdpAndRemove(video, "video");
  // Removal does not depend on a line being readable: the malformed SSRC lines and the group line
  // go too, while the media line and a=rtcp-rsize keep their place.
  EXPECT_EQ(video, "m=video 9 UDP/TLS/RTP/SAVPF 96 127\na=rtcp-rsize\n");
  const std::map<std::string, uint32_t> expected{{"screen", 0}, {"camera", 77}};
  EXPECT_EQ(streams.ssrcs, expected);
  const std::map<std::string, uint32_t> rtx{{"camera", 78}};
  EXPECT_EQ(streams.rtx_ssrcs, rtx);
}

// Reliability is given by SSRC but reported by label, so it needs a matching name line. SSRC 5
// with "1" and a trailing space makes "control" reliable, and 6 with "yes" leaves "files"
// unreliable. The entry for x cannot be read and 7 has no label, so neither appears, yet both
// lines are removed.
TEST(RemoteDescriptionTest, DataReliability) {
  std::string data =
      "m=data 9 X 120\n"
      "a=ssrc:5 name:control\n"
      "a=x-reliable-data:5 1 \n"
      "a=ssrc:6 name:files\n"
      "a=x-reliable-data:6 yes\n"
      "a=x-reliable-data:x 1\n"
      "a=x-reliable-data:7 1\n";
  const RemoteStreams streams = ParseSsrcFromSdpAndRemove(data, "data");
  EXPECT_EQ(data, "m=data 9 X 120\n");
  const std::map<std::string, bool> reliability{{"control", true}, {"files", false}};
  EXPECT_EQ(streams.reliability, reliability);
  EXPECT_EQ(streams.ssrcs.size(), 2u);
}

TEST(RemoteDescriptionTest, VideoFeedback) {
  const std::string section =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 127 122\n"
      "a=rtpmap:127 RTX/90000\n"
      "a=fmtp:127 x=1; apt = 96\n"
      "a=rtcp-fb:* nack\n"
      "a=rtcp-fb:96 ccm fir\n";
  // Type 127 counts as the retransmission of 96 despite the upper-case RTX and the spaces around
  // apt's equals sign. The wildcard nack applies to 96 as well as the lines that name it.
  EXPECT_EQ(ParseRemoteVideoFeedback(section, 96), (VideoFeedback{true, true, true, false}));
  // 99 is not on the media line and no retransmission type points to it, so even the wildcard nack
  // gives it nothing.
  EXPECT_EQ(ParseRemoteVideoFeedback(section, 99), (VideoFeedback{false, false, false, false}));
  // Retransmission not listed on the media line: NACK does not count either.
  const std::string unlisted =
      "m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:127 rtx/90000\na=fmtp:127 apt=96\na=rtcp-fb:96 nack\na=rtcp-rsize\n";
  EXPECT_EQ(ParseRemoteVideoFeedback(unlisted, 96), (VideoFeedback{false, false, false, true}));
}

TEST(RemoteDescriptionTest, VideoPayloadNegotiationTable) {
  const std::string base = "m=video 9 UDP/TLS/RTP/SAVPF 99 96 127 122\n";
  const std::string h265 = "m=video 9 UDP/TLS/RTP/SAVPF 96 101 127\na=rtpmap:101 H265/90000\n";
  struct Case {
    std::string remote;
    std::vector<int32_t> local;
    int32_t preferred;
    std::optional<int32_t> chosen;
  };
  // With no preference the peer's order decides: "99 96" against a local {96, 99, 101} gives 99,
  // not 96. H265 as 101 wins over an earlier 96 or 99 when the peer's prefer line or the local
  // preference asks for it, but it must be both on the media line and mapped by an rtpmap. If
  // either is missing, the choice falls back to the peer's order. Entries such as 200 and abc are
  // passed over.
  const Case cases[] = {
      {base, {96, 99, 101}, 0, 99},
      {base, {96}, 0, 96},
      {base, {101}, 0, std::nullopt},
      {base + "a=rtpmap:101 H265/90000\na=x-sorvane-prefer-h265\n", {96, 99, 101}, 0, 99},
      {"m=video 9 UDP/TLS/RTP/SAVPF 99 96 101 127\na=rtpmap:101 H265/90000\na=x-sorvane-prefer-h265\n",
       {96, 99, 101}, 0, 101},
      {h265, {96, 99, 101}, 101, 101},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96 101 127\n", {96, 99, 101}, 101, 96},
      {base, {96, 99, 101}, 101, 99},
      {"m=video 9 UDP/TLS/RTP/SAVPF 200 abc 96\n", {96}, 0, 96},
      {"m=audio 9 X 111\n", {96}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NegotiateVideoPayloadType(c.remote, c.local, c.preferred), c.chosen) << c.remote;
  }
}

TEST(RemoteDescriptionTest, ListedPayloadNegotiation) {
  EXPECT_EQ(NegotiateListedPayloadType("m=audio 9 UDP/TLS/RTP/SAVPF 0 111\r\n", "audio", {111}), 111);
  EXPECT_EQ(NegotiateListedPayloadType("m=data 9 UDP/TLS/RTP/SAVPF 121 120\n", "data", {120}), 120);
  // Digits are read up to the first other character, so "120x" still counts as 120.
  EXPECT_EQ(NegotiateListedPayloadType("m=data 9 UDP/TLS/RTP/SAVPF 120x\n", "data", {120}), 120);
  EXPECT_FALSE(NegotiateListedPayloadType("m=audio 9 UDP/TLS/RTP/SAVPF 0 8\n", "audio", {111}));
  // 111 is listed, but on a video line; a media line of another kind is not searched.
  EXPECT_FALSE(NegotiateListedPayloadType("m=video 9 X 111\n", "audio", {111}));
}

TEST(RemoteDescriptionTest, AbsSendTimeIdsBySectionOrSession) {
  const std::string session_level = "v=0\na=extmap:3 " + kUri + "\nm=video 9 X 96\nm=audio 9 X 111\n";
  // An id given before the first media line applies to a section that has none of its own, and
  // without a direction it fills both fields.
  EXPECT_EQ(GetRemoteAbsSendTimeIds(session_level, "video"), (AbsSendTimeIds{3, 3}));
  const std::string both = "a=extmap:3 " + kUri + "\nm=video 9 X 96\na=extmap:3 " + kUri + "\n";
  // The same extension in both the session part and the section yields nothing, even though the
  // two ids agree.
  EXPECT_FALSE(GetRemoteAbsSendTimeIds(both, "video"));
  const std::string directed = "m=video 9 X 96\na=sendonly\na=extmap:5 " + kUri + "\nm=audio 9 X 111\n";
  // The section's sendonly limits the id to one direction, so just the second field is set.
  EXPECT_EQ(GetRemoteAbsSendTimeIds(directed, "video"), (AbsSendTimeIds{std::nullopt, 5}));
  // Finding no id anywhere is a successful, empty result, not the nullopt of the conflicting case.
  // The id in the video section does not leak into audio.
  EXPECT_EQ(GetRemoteAbsSendTimeIds(directed, "audio"), AbsSendTimeIds{});
}

TEST(RemoteDescriptionTest, PunchCapabilitiesAreRebuilt) {
  // With nothing to carry, the agent text comes back untouched, CR LF included.
  EXPECT_EQ(CarryPunchCapabilities("a=x\n", "m=video\r\n"), "m=video\r\n");
  const std::string remote = "a=x-sorvane-udp-punch:1\na=x-sorvane-udp-punch-retry:1\na=x-sorvane-udp-punch-retry:1\n";
  // The repeated retry line is dropped altogether, not reduced to one. The stable-pair line
  // already in the agent text goes as well, since the peer did not announce it, and the rebuilt
  // text ends its lines in a plain LF.
  EXPECT_EQ(CarryPunchCapabilities(remote, "m=video\r\na=x-sorvane-udp-punch-stable-pair:1\n"),
            "m=video\na=x-sorvane-udp-punch:1\n");
  EXPECT_EQ(CarryCapabilityLines("a=x-sorvane-relay-upgrade:1\r\na=x-sorvane-srtp-key-layout:rfc5764\n", "m=video\n"),
            "m=video\n\r\na=x-sorvane-relay-upgrade:1\r\n\r\na=x-sorvane-srtp-key-layout:rfc5764\r\n");
}

// In each section the SSRC lines follow the candidate line, so a reader that stopped at the first
// candidate would miss them. The video retransmission SSRC 12 carries only a cname and is found
// through its group.
std::string TrickleOffDescription() {
  return "v=0\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 127\n"
         "a=ice-ufrag:abcd\n"
         "a=candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host\n"
         "a=ssrc:11 name:screen\n"
         "a=ssrc-group:FID 11 12\n"
         "a=ssrc:12 cname:screen\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
         "a=candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host\n"
         "a=ssrc:21 name:mic\n"
         "m=data 9 UDP/TLS/RTP/SAVPF 120\n"
         "a=candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host\n"
         "a=ssrc:31 name:control\n"
         "a=x-reliable-data:31 1\n"
         "a=fingerprint:sha-256 AA:BB\n";
}

TEST(RemoteDescriptionTest, TrickleOffStreamsAfterCandidatesAreRead) {
  const SplitDescription split = SplitRemoteDescription(TrickleOffDescription());
  EXPECT_EQ(split.video.ssrcs, (std::map<std::string, uint32_t>{{"screen", 11}}));
  EXPECT_EQ(split.video.rtx_ssrcs, (std::map<std::string, uint32_t>{{"screen", 12}}));
  EXPECT_EQ(split.audio.ssrcs, (std::map<std::string, uint32_t>{{"mic", 21}}));
  EXPECT_EQ(split.data.ssrcs, (std::map<std::string, uint32_t>{{"control", 31}}));
  EXPECT_EQ(split.data.reliability, (std::map<std::string, bool>{{"control", true}}));
  // The agent keeps its candidates but gets no video SSRC lines.
  EXPECT_EQ(split.agent_text.find("a=ssrc:11"), std::string::npos);
  EXPECT_NE(split.agent_text.find("a=candidate:1 1 UDP"), std::string::npos);
  // The agent text starts at the video media line; the session line "v=0" before it is left out.
  EXPECT_EQ(split.agent_text.find("m=video"), 0u);
}

// Without candidates the agent gets the video section alone, minus its SSRC line. The audio and
// data sections are still read for their streams.
TEST(RemoteDescriptionTest, TrickleOnAgentTextIsTheCleanVideoSection) {
  const std::string remote =
      "m=video 9 X 96\na=ice-ufrag:u\na=ssrc:1 name:s\nm=audio 9 X 111\na=ssrc:2 name:m\nm=data 9 X 120\n";
  const SplitDescription split = SplitRemoteDescription(remote);
  EXPECT_EQ(split.agent_text, "m=video 9 X 96\na=ice-ufrag:u\n");
  EXPECT_EQ(split.audio.ssrcs.at("m"), 2u);
}

TEST(RemoteDescriptionTest, FingerprintsMoveToTheEnd) {
  const std::string fp = "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB";
  // The fingerprint line in the middle is taken out and both kinds are written after the remaining
  // lines, so a=x now comes before them.
  const auto text = NormalizeAgentFingerprints("m=video\na=fingerprint:sha-256 " + fp + "\na=x\n", fp, fp);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "m=video\na=x\na=fingerprint:sha-256 " + fp + "\r\na=x-sorvane-udp-punch-fingerprint:sha-256 " +
                       fp + "\r\n");
  // An md5 fingerprint line is unreadable here and fails the whole call instead of being skipped.
  EXPECT_FALSE(NormalizeAgentFingerprints("a=fingerprint:md5 00\n", "", ""));
}

}  // namespace
}  // namespace sorvane
