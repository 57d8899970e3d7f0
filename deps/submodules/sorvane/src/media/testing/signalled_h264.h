// H.264 key frames from the bare OpenH264 library, for tests of what a
// decoder makes of a stream: of its colour description, or of a picture of
// any size.
#pragma once

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace sorvane {

// One key frame of the bare library from an I420 picture whose chroma planes
// are (width + 1) / 2 by (height + 1) / 2 samples; `configure` adjusts the
// layer before the encoder starts. Empty when the library refuses the picture.
inline std::vector<uint8_t> BareH264KeyFrame(const std::vector<uint8_t>& i420, int width, int height,
                                             const std::function<void(SSpatialLayerConfig&)>& configure = {}) {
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
  if (configure) configure(params.sSpatialLayers[0]);
  int quiet = WELS_LOG_QUIET;
  engine->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  EXPECT_EQ(engine->InitializeExt(&params), 0);
  const size_t pixels = static_cast<size_t>(width) * height;
  const int chroma_width = (width + 1) / 2;
  const size_t chroma = static_cast<size_t>(chroma_width) * ((height + 1) / 2);
  std::vector<uint8_t> out;
  if (i420.size() >= pixels + 2 * chroma) {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width;
    picture.iPicHeight = height;
    picture.iStride[0] = width;
    picture.iStride[1] = picture.iStride[2] = chroma_width;
    picture.pData[0] = const_cast<uint8_t*>(i420.data());
    picture.pData[1] = const_cast<uint8_t*>(i420.data()) + pixels;
    picture.pData[2] = const_cast<uint8_t*>(i420.data()) + pixels + chroma;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (engine->EncodeFrame(&picture, &info) == 0) {
      for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& bs = info.sLayerInfo[i];
        int bytes = 0;
        for (int nal = 0; nal < bs.iNalCount; ++nal) bytes += bs.pNalLengthInByte[nal];
        out.insert(out.end(), bs.pBsBuf, bs.pBsBuf + bytes);
      }
    }
  }
  engine->Uninitialize();
  WelsDestroySVCEncoder(engine);
  return out;
}

// A key frame of an NV12 picture (even sizes) whose VUI signals the range
// and the BT.709 matrix when either flag is set.
inline std::vector<uint8_t> SignalledH264KeyFrame(const std::vector<uint8_t>& nv12, int width, int height,
                                                  bool full_range, bool bt709) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> i420(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(pixels));
  i420.resize(pixels * 3 / 2);
  for (size_t i = 0; i < pixels / 4; ++i) {
    i420[pixels + i] = nv12[pixels + 2 * i];
    i420[pixels + pixels / 4 + i] = nv12[pixels + 2 * i + 1];
  }
  std::vector<uint8_t> out = BareH264KeyFrame(i420, width, height, [&](SSpatialLayerConfig& layer) {
    layer.bVideoSignalTypePresent = layer.bColorDescriptionPresent = full_range || bt709;
    layer.bFullRange = full_range;
    layer.uiColorPrimaries = bt709 ? CP_BT709 : CP_SMPTE170M;
    layer.uiTransferCharacteristics = bt709 ? TRC_BT709 : TRC_SMPTE170M;
    layer.uiColorMatrix = bt709 ? CM_BT709 : CM_SMPTE170M;
  });
  EXPECT_FALSE(out.empty());
  return out;
}

}  // namespace sorvane
