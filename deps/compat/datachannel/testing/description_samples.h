// Descriptions the tests share: a browser's offer and the host's offer.
#pragma once

#include <string>

#include "datachannel/description.h"

namespace rtc_testing {

inline constexpr char kAbsSendTime[] = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

// 32 colon-separated copies of `octet`: a SHA-256 fingerprint value.
std::string Hex32(const char* octet);

// A browser's offer: audio to receive, video both ways, data channels.
extern const std::string kBrowserOffer;

// The host's offer to a browser, built as the browser path builds it: video
// format 2 offers H.265 (101) then H.264 (96), 1 AV1 (99) then H.264, 0 H.264 alone.
rtc::Description HostOffer(int video_format = 2);

}  // namespace rtc_testing
