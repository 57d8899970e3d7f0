#pragma once

// RTP payload types the library sends and expects.

namespace sorvane::rtp {

enum PAYLOAD_TYPE : int {
  H264_PADDING = 95,
  H264 = 96,
  AV1 = 99,
  H265_PADDING = 100,
  H265 = 101,
  OPUS = 111,
  DATA = 120,
  RELIABLE_DATA = 121,
  FEC = 122,
  H265_RTX = 126,
  RTX = 127,
};

}  // namespace sorvane::rtp
