// One H.264 key frame from the bare OpenH264 library, for tests of what a
// decoder makes of a stream's colour description: its VUI signals the
// range and the BT.709 matrix when either flag is set.
#pragma once

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sorvane {

inline std::vector<uint8_t> SignalledH264KeyFrame(const std::vector<uint8_t>& nv12, int width, int height,
                                                  bool full_range, bool bt709) {
  ISVCEncoder* engine = nullptr;
  EXPECT_EQ(WelsCreateSVCEncoder(&engine), 0);
  if (engine == nullptr) return {};
  SEncParamExt params;
  engine->GetDefaultParams(&params);
  params.iUsageType = SCREEN_CONTENT_REAL_TIME;
  params.iPicWidth = params.sSpatialLayers[0].iVideoWidth = width;
  params.iPicHeight = params.sSpatialLayers[0].iVideoHeight = height;
  params.iTargetBitrate = params.sSpatialLayers[0].iSpatialBitrate = 4000000;
  params.iRCMode = RC_QUALITY_MODE;
  params.fMaxFrameRate = params.sSpatialLayers[0].fFrameRate = 30;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.bVideoSignalTypePresent = layer.bColorDescriptionPresent = full_range || bt709;
  layer.bFullRange = full_range;
  layer.uiColorPrimaries = bt709 ? CP_BT709 : CP_SMPTE170M;
  layer.uiTransferCharacteristics = bt709 ? TRC_BT709 : TRC_SMPTE170M;
  layer.uiColorMatrix = bt709 ? CM_BT709 : CM_SMPTE170M;
  EXPECT_EQ(engine->InitializeExt(&params), 0);
  // NV12 in, I420 for the library.
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> i420(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(pixels));
  i420.resize(pixels * 3 / 2);
  for (size_t i = 0; i < pixels / 4; ++i) {
    i420[pixels + i] = nv12[pixels + 2 * i];
    i420[pixels + pixels / 4 + i] = nv12[pixels + 2 * i + 1];
  }
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = width;
  picture.iPicHeight = height;
  picture.iStride[0] = width;
  picture.iStride[1] = picture.iStride[2] = width / 2;
  picture.pData[0] = i420.data();
  picture.pData[1] = i420.data() + pixels;
  picture.pData[2] = i420.data() + pixels + pixels / 4;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  EXPECT_EQ(engine->EncodeFrame(&picture, &info), 0);
  std::vector<uint8_t> out;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& bs = info.sLayerInfo[i];
    int bytes = 0;
    for (int nal = 0; nal < bs.iNalCount; ++nal) bytes += bs.pNalLengthInByte[nal];
    out.insert(out.end(), bs.pBsBuf, bs.pBsBuf + bytes);
  }
  engine->Uninitialize();
  WelsDestroySVCEncoder(engine);
  return out;
}

}  // namespace sorvane
