/*
 * Pins the exact text that the media writers put into an ICE skeleton and the ids and sections the
 * readers take back out. The writer tests start from the same three-section skeleton, let
 * WriteOfferMedia or WriteAnswerMedia fill it in place, and then compare the whole text or search
 * for fragments. The remaining tests call the formatting and parsing helpers directly, mostly
 * through tables of input and expected result. Line order and the mix of LF and CRLF endings are
 * part of what is compared, so a change to either shows up here as a failure.
 */
#include "transport/session_description.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

// A std::string copy, because the expected lines are joined with +, which a string literal and a
// string_view do not support.
const std::string kUri(kAbsSendTimeUri);

// Stands in for the ICE agent's output: three sections that differ just in the kind on their media
// line, each still holding the "ICE/SDP" placeholder the writers replace. The relay line comes
// last and so belongs to the data section.
std::string Skeleton() {
  const std::string ice =
      "m=video 9 ICE/SDP\n"
      "c=IN IP4 0.0.0.0\n"
      "a=ice-ufrag:abcd\n"
      "a=ice-pwd:0123456789abcdefghijkl\n";
  // Offset 2 skips "m=", and the 5 characters replaced are "video".
  std::string audio = ice;
  audio.replace(2, 5, "audio");
  std::string data = ice;
  data.replace(2, 5, "data");
  return ice + audio + data + "a=x-sorvane-relay-upgrade:1\r\n";
}

// Preferred type 0 means no preference, and the codec lines then describe 96. Each block lands at
// the end of its own section, so the data SSRC lines follow the relay line instead of the ICE
// password.
TEST(SessionDescriptionTest, GoldenOffer) {
  std::string sdp = Skeleton();
  OfferMediaInput input{{96, 99}, 0, {3, 3}, {3, 3}};
  LocalSsrcBlocks ssrc;
  // Distinct SSRCs per stream make a block written into the wrong section visible in the
  // comparison.
  ssrc.video = FormatVideoSsrcLines("screen", 1111, 2222);
  ssrc.audio = "a=ssrc:3333 name:mic\n";
  ssrc.data = "a=ssrc:4444 name:control\na=x-reliable-data:4444 1\n";
  WriteOfferMedia(sdp, input, ssrc);
  const std::string expected =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 99 127 122\n"
      "c=IN IP4 0.0.0.0\n"
      "a=ice-ufrag:abcd\n"
      "a=ice-pwd:0123456789abcdefghijkl\n"
      "a=extmap:3 " + kUri + "\n"
      "a=rtpmap:127 rtx/90000\n"
      "a=fmtp:127 apt=96\n"
      "a=rtcp-fb:96 nack\n"
      "a=rtcp-fb:96 ccm fir\n"
      "a=rtcp-rsize\n"
      "a=x-sorvane-fec:rs-v1 122\r\n"
      "a=rtpmap:122 x-sorvane-rs/90000\r\n"
      "a=ssrc:1111 name:screen\n"
      "a=ssrc-group:FID 1111 2222\n"
      "a=ssrc:2222 cname:screen\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
      "c=IN IP4 0.0.0.0\n"
      "a=ice-ufrag:abcd\n"
      "a=ice-pwd:0123456789abcdefghijkl\n"
      "a=extmap:3 " + kUri + "\n"
      "a=fmtp:111 useinbandfec=1\r\n"
      "a=ssrc:3333 name:mic\n"
      "m=data 9 UDP/TLS/RTP/SAVPF 120 121\n"
      "c=IN IP4 0.0.0.0\n"
      "a=ice-ufrag:abcd\n"
      "a=ice-pwd:0123456789abcdefghijkl\n"
      "a=x-sorvane-relay-upgrade:1\r\n"
      "a=ssrc:4444 name:control\n"
      "a=x-reliable-data:4444 1\n";
  EXPECT_EQ(sdp, expected);
}

// Preferring 99 moves it to the front, while preferring 101 leaves the list order alone. The list
// ends with 127 and 122, and 126 is added after them when 101 is offered.
TEST(SessionDescriptionTest, OfferVideoFormatLists) {
  struct Case {
    std::vector<int32_t> list;
    int32_t preferred;
    const char* formats;
  };
  const Case cases[] = {
      {{96, 99, 101}, 0, "UDP/TLS/RTP/SAVPF 96 99 101 127 122 126"},
      {{96, 99}, 99, "UDP/TLS/RTP/SAVPF 99 96 127 122"},
      {{96, 99, 101}, 101, "UDP/TLS/RTP/SAVPF 96 99 101 127 122 126"},
      {{96}, 0, "UDP/TLS/RTP/SAVPF 96 127 122"},
  };
  for (const Case& c : cases) EXPECT_EQ(OfferVideoFormats(c.list, c.preferred), c.formats) << c.formats;
}

// Both types stay in the format list, but the retransmission mapping names 99 (apt=99) and no
// feedback line for 96 is written.
TEST(SessionDescriptionTest, PreferredAv1GetsTheOnlyCodecLines) {
  std::string sdp = Skeleton();
  WriteOfferMedia(sdp, {{96, 99}, 99, {3, 3}, {3, 3}}, {});
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 99 96 127 122\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=fmtp:127 apt=99\n"), std::string::npos);
  EXPECT_EQ(sdp.find("a=rtcp-fb:96"), std::string::npos);
}

// The block is searched as one contiguous string, so it also proves that no a=rtcp-rsize line
// comes between the feedback and preference lines, unlike in the offer for 96.
TEST(SessionDescriptionTest, PreferredH265FollowsItsLines) {
  std::string sdp = Skeleton();
  WriteOfferMedia(sdp, {{96, 99, 101}, 101, {3, 3}, {3, 3}}, {});
  const std::string h265 =
      "a=rtpmap:101 H265/90000\n"
      "a=rtpmap:126 rtx/90000\n"
      "a=fmtp:126 apt=101\n"
      "a=rtcp-fb:101 nack\n"
      "a=rtcp-fb:101 ccm fir\n"
      "a=x-sorvane-prefer-h265\n"
      "a=x-sorvane-fec:rs-v1 122\r\n";
  EXPECT_NE(sdp.find(h265), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("UDP/TLS/RTP/SAVPF 96 99 101 127 122 126\n"), std::string::npos);
}

// Feedback stays all false here, so the answer drops FEC although the offer announced it.
// Searching the whole text for "122" works because the skeleton does not contain those digits.
TEST(SessionDescriptionTest, AnswerWithoutRetransmissionListsOnlyTheType) {
  std::string sdp = Skeleton();
  AnswerMediaInput input;
  input.video_payload_type = 96;
  input.audio_payload_type = 111;
  input.data_payload_type = 120;
  input.offer_has_fec = true;
  input.video_ids = AbsSendTimeIds{3, 3};
  // Without a send id the pair can be received but not sent, which is written as recvonly.
  input.audio_ids = AbsSendTimeIds{std::nullopt, 3};
  WriteAnswerMedia(sdp, input, {});
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 96\n"), std::string::npos);
  EXPECT_EQ(sdp.find("122"), std::string::npos);
  EXPECT_NE(sdp.find("a=extmap:3/recvonly " + kUri + "\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=data 9 UDP/TLS/RTP/SAVPF 120\n"), std::string::npos);
}

TEST(SessionDescriptionTest, AnswerWithRetransmissionAndFec) {
  std::string sdp = Skeleton();
  AnswerMediaInput input;
  input.video_payload_type = 99;
  input.audio_payload_type = 111;
  input.data_payload_type = 120;
  // The order is rtx, nack, fir, rsize. The last is false, so no a=rtcp-rsize line is expected.
  input.feedback = {true, true, true, false};
  input.offer_has_fec = true;
  // The video ids were left absent, so the expected section has no extmap line either.
  WriteAnswerMedia(sdp, input, {"a=ssrc:5 name:v\n", "", ""});
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 99 127 122\n"
      "c=IN IP4 0.0.0.0\n"
      "a=ice-ufrag:abcd\n"
      "a=ice-pwd:0123456789abcdefghijkl\n"
      "a=rtpmap:127 rtx/90000\n"
      "a=fmtp:127 apt=99\n"
      "a=rtcp-fb:99 nack\n"
      "a=rtcp-fb:99 ccm fir\n"
      "a=x-sorvane-fec:rs-v1 122\r\n"
      "a=rtpmap:122 x-sorvane-rs/90000\r\n"
      "a=ssrc:5 name:v\n"
      "m=audio";
  // Compares just the prefix up to "m=audio", which proves that the video block ends directly
  // before the next section.
  EXPECT_EQ(sdp.substr(0, video.size()), video);
}

// A line needs one id that serves every direction in use, so {3, 5} gives nothing. Ids 0 and 15
// lie outside the 1 to 14 range of one-byte RTP header extensions and give nothing as well.
TEST(SessionDescriptionTest, ExtmapFormatting) {
  struct Case {
    std::optional<AbsSendTimeIds> ids;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {AbsSendTimeIds{}, ""},
      {AbsSendTimeIds{3, 3}, "a=extmap:3 " + kUri + "\n"},
      {AbsSendTimeIds{3, std::nullopt}, "a=extmap:3/sendonly " + kUri + "\n"},
      {AbsSendTimeIds{std::nullopt, 3}, "a=extmap:3/recvonly " + kUri + "\n"},
      {AbsSendTimeIds{3, 5}, ""},
      {AbsSendTimeIds{15, std::nullopt}, ""},
      {AbsSendTimeIds{0, 0}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAbsSendTimeExtmap(c.ids), c.line);
}

// Directions are mirrored, since the text describes the other side: its sendonly becomes our
// receive id. The default direction applies when a line names none. An absent result means a
// contradiction, such as one URI with two ids or one id with two URIs, or an unknown direction; an
// empty pair means that no usable id was declared. Ids 0 and 15 are skipped before they could
// conflict.
TEST(SessionDescriptionTest, ExtmapReading) {
  struct Case {
    std::string text;
    std::string_view direction;
    std::optional<AbsSendTimeIds> ids;
  };
  const Case cases[] = {
      {"a=extmap:3 " + kUri + "\n", "sendrecv", AbsSendTimeIds{3, 3}},
      {"a=extmap:3/sendonly " + kUri + "\n", "sendrecv", AbsSendTimeIds{std::nullopt, 3}},
      {"a=extmap:3/recvonly " + kUri + "\r\n", "sendrecv", AbsSendTimeIds{3, std::nullopt}},
      {"a=extmap:3/inactive " + kUri + "\n", "sendrecv", AbsSendTimeIds{}},
      {"a=extmap:3 " + kUri + "\n", "sendonly", AbsSendTimeIds{std::nullopt, 3}},
      {"a=extmap:03 " + kUri + " extra\n", "sendrecv", AbsSendTimeIds{3, 3}},
      {"a=extmap:3/bogus " + kUri + "\n", "sendrecv", std::nullopt},
      {"a=extmap:3 " + kUri + "\na=extmap:4 " + kUri + "\n", "sendrecv", std::nullopt},
      {"a=extmap:4 urn:a\na=extmap:4 urn:b\n", "sendrecv", std::nullopt},
      {"a=extmap:0 " + kUri + "\na=extmap:15 " + kUri + "\n", "sendrecv", AbsSendTimeIds{}},
      {"a=extmap:3\n", "sendrecv", AbsSendTimeIds{}},
      {"  a=extmap:7 " + kUri + "\t\n", "sendrecv", AbsSendTimeIds{7, 7}},
      {"", "sendrecv", AbsSendTimeIds{}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAbsSendTimeExtmap(c.text, c.direction), c.ids) << c.text;
}

// The line feed before the next "m=" is not part of the result. A match may begin in the middle of
// a line, as the a=note case shows. HasExtmapLine accepts leading blanks but needs the colon, so
// a=extmap-allow-mixed does not count.
TEST(SessionDescriptionTest, SectionExtractionIsUnanchored) {
  EXPECT_EQ(ExtractMediaSection("v=0\nm=video 9 X\na=x\nm=audio 9 Y\n", "video"), "m=video 9 X\na=x");
  EXPECT_EQ(ExtractMediaSection("m=audio 9 Y\n", "video"), "");
  EXPECT_EQ(ExtractMediaSection("a=note:m=video inside\nm=audio\n", "video"), "m=video inside");
  EXPECT_TRUE(HasExtmapLine("x\n  a=extmap:1 u\n"));
  EXPECT_FALSE(HasExtmapLine("a=extmap-allow-mixed\nb=extmap:1\n"));
}

// A retransmission SSRC that is 0 or equals the main one yields no FID group. The value 4294967295
// checks that SSRCs print as unsigned.
TEST(SessionDescriptionTest, SsrcLines) {
  EXPECT_EQ(FormatVideoSsrcLines("s", 1, 1), "a=ssrc:1 name:s\n");
  EXPECT_EQ(FormatVideoSsrcLines("s", 1, 0), "a=ssrc:1 name:s\n");
  EXPECT_EQ(FormatVideoSsrcLines("s", 4294967295u, 2),
            "a=ssrc:4294967295 name:s\na=ssrc-group:FID 4294967295 2\na=ssrc:2 cname:s\n");
  EXPECT_EQ(FormatVideoCodecLines(101, false, false, false, true), "a=rtpmap:101 H265/90000\na=rtcp-rsize\n");
  EXPECT_EQ(RetransmissionPayloadType(101), 126);
  EXPECT_EQ(RetransmissionPayloadType(99), 127);
}

}  // namespace
}  // namespace sorvane
