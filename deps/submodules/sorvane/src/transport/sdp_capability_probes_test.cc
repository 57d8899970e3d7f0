/*
 * Runs both SDP probes over tables of small descriptions, each row giving a name, a text and the
 * expected answer. The rows come in near pairs, where one character or position decides the
 * result, so they mark the edges of what is matched. A failing row prints its name and the loop
 * goes on to the next.
 */
#include "transport/sdp_capability_probes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

struct Row {
  const char* name;
  std::string sdp;
  bool expected;
};

const std::string kAttr = "a=x-sorvane-fec:rs-v1 122";
// Payload type 122 stands last, where a "\r" from a CRLF line end would touch it.
const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 120 121 122";

// Puts `eol` after every line, the last one too. Rows about a missing final line end therefore
// have to join their text by hand.
std::string Lines(const std::vector<std::string>& lines, const std::string& eol = "\n") {
  std::string out;
  for (const auto& line : lines) out += line + eol;
  return out;
}

TEST(SdpCapabilityProbesTest, RsFec) {
  // With CRLF ends, the attribute plus "\r" leaves two carriage returns, of which one is removed,
  // so the match fails. "m=video" followed by a tab fails on the prefix, which ends in a space,
  // while tabs later in the line separate tokens as spaces do.
  const std::vector<Row> rows = {
      {"video line and attribute", Lines({"v=0", kVideo, kAttr}), true},
      {"attribute before the video line", Lines({kAttr, "v=0", kVideo}), true},
      {"attribute in the audio section", Lines({"m=audio 9 UDP/TLS/RTP/SAVPF 111", kAttr, kVideo}), true},
      {"CRLF line ends", Lines({"v=0", kVideo, kAttr}, "\r\n"), true},
      {"no trailing line end", "v=0\n" + kVideo + "\n" + kAttr, true},
      {"without the attribute", Lines({"v=0", kVideo}), false},
      {"attribute followed by a space", Lines({kVideo, kAttr + " "}), false},
      {"attribute with leading text", Lines({kVideo, " " + kAttr}), false},
      {"attribute with two carriage returns", Lines({kVideo, kAttr + "\r"}, "\r\n"), false},
      {"122 only in the port position", Lines({"m=video 122 UDP/TLS/RTP/SAVPF 120", kAttr}), false},
      {"122 only as the protocol", Lines({"m=video 9 122 120", kAttr}), false},
      {"122 on an audio line", Lines({"m=audio 9 UDP/TLS/RTP/SAVPF 122", kAttr}), false},
      {"1220 is not 122", Lines({"m=video 9 UDP/TLS/RTP/SAVPF 1220", kAttr}), false},
      {"second video line lists it", Lines({"m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 96 122", kAttr}),
       true},
      {"tabs separate tokens", Lines({"m=video\t9 UDP/TLS/RTP/SAVPF\t122", kAttr}), false},
      {"tab after the port", Lines({"m=video 9\tUDP/TLS/RTP/SAVPF\t122", kAttr}), true},
      {"m=video without a space", Lines({"m=video", kAttr}), false},
      {"empty text", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(SdpHasRsFec(row.sdp), row.expected) << row.name;
}

TEST(SdpCapabilityProbesTest, OpusInbandFec) {
  // A parameter is trimmed and then compared whole, so tabs around it are fine, but
  // "useinbandfec=10" and spaces around the equals sign are not.
  const std::vector<Row> rows = {
      {"among other parameters", Lines({"a=fmtp:111 minptime=10; useinbandfec=1"}), true},
      {"alone with a carriage return", Lines({"a=fmtp:111 useinbandfec=1"}, "\r\n"), true},
      {"first of several", Lines({"a=fmtp:111 useinbandfec=1;minptime=10"}), true},
      {"padded with tabs", Lines({"a=fmtp:111 minptime=10;\tuseinbandfec=1\t;"}), true},
      {"after other lines", Lines({"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=fmtp:111 useinbandfec=1"}), true},
      {"switched off", Lines({"a=fmtp:111 useinbandfec=0"}), false},
      {"no space after the payload type", Lines({"a=fmtp:111useinbandfec=1"}), false},
      {"another payload type", Lines({"a=fmtp:112 useinbandfec=1"}), false},
      {"value with a suffix", Lines({"a=fmtp:111 useinbandfec=10"}), false},
      {"spaces around the equals sign", Lines({"a=fmtp:111 useinbandfec = 1"}), false},
      {"only empty pieces", Lines({"a=fmtp:111 ;; ;"}), false},
      {"empty text", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(SdpHasOpusInbandFec(row.sdp), row.expected) << row.name;
}

}  // namespace
}  // namespace sorvane
