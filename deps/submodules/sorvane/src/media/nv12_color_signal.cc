/*
 * Rewrites an NV12 picture in place with a fixed-point linear map chosen by the input's range and
 * matrix. Each map is built in floating point by decoding with the input's constants and encoding
 * with the output's, then scaled to code values. The three maps are made once, on the first
 * picture that needs one, and shared by later calls.
 */
#include "media/nv12_color_signal.h"

#include <algorithm>
#include <array>

namespace sorvane {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// Y'CbCr (Y in 0..1, chroma in -0.5..0.5) to R'G'B' and back for given Kr, Kb.
Matrix Decoder(double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  return {{{1.0, 0.0, 2.0 * (1.0 - kr)},
           {1.0, -2.0 * (1.0 - kb) * kb / kg, -2.0 * (1.0 - kr) * kr / kg},
           {1.0, 2.0 * (1.0 - kb), 0.0}}};
}

// Each chroma row sums to zero, so equal R', G' and B' give zero chroma and grey stays grey.
Matrix Encoder(double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  return {{{kr, kg, kb},
           {-kr / (2.0 * (1.0 - kb)), -kg / (2.0 * (1.0 - kb)), 0.5},
           {0.5, -kg / (2.0 * (1.0 - kr)), -kb / (2.0 * (1.0 - kr))}}};
}

Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

// Fixed-point form of the whole mapping from input code values to output codes.
struct Transform {
  // Output = offset + sum(coefficient x (input - input offset)), in 1/65536 units.
  int32_t luma_scale, luma_cb, luma_cr;
  // Chroma has no luma term: the decoder turns luma into equal R'G'B', which the encoder's chroma
  // rows cancel.
  int32_t cb_cb, cb_cr, cr_cb, cr_cr;
  int32_t luma_in_offset;
};

Transform MakeTransform(bool full_range, bool bt709) {
  Matrix m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // The right-hand matrix applies first: BT.709 to R'G'B', then R'G'B' to BT.601.
  if (bt709) m = Multiply(Encoder(0.299, 0.114), Decoder(0.2126, 0.0722));
  const double luma_in = full_range ? 1.0 / 255.0 : 1.0 / 219.0;
  const double chroma_in = full_range ? 1.0 / 255.0 : 1.0 / 224.0;
  constexpr double kLumaOut = 219.0;
  constexpr double kChromaOut = 224.0;
  constexpr double kOne = 65536.0;
  // The cast truncates towards zero, so the half added takes the value's sign. Full-range luma
  // gives 219 / 255 x 65536 = 56283.86, stored as 56284.
  auto fixed = [](double v) { return static_cast<int32_t>(v * kOne + (v < 0 ? -0.5 : 0.5)); };
  Transform t{};
  t.luma_scale = fixed(kLumaOut * m[0][0] * luma_in);
  t.luma_cb = fixed(kLumaOut * m[0][1] * chroma_in);
  t.luma_cr = fixed(kLumaOut * m[0][2] * chroma_in);
  t.cb_cb = fixed(kChromaOut * m[1][1] * chroma_in);
  t.cb_cr = fixed(kChromaOut * m[1][2] * chroma_in);
  t.cr_cb = fixed(kChromaOut * m[2][1] * chroma_in);
  t.cr_cr = fixed(kChromaOut * m[2][2] * chroma_in);
  t.luma_in_offset = full_range ? 0 : 16;
  return t;
}

uint8_t Clamp(int32_t fixed_value, int lo, int hi) {
  // Adding half a unit before the shift rounds to nearest. Full-range grey 128 gives 16 x 65536 +
  // 56284 x 128 = 8252928, which comes out as 126.
  const int32_t v = (fixed_value + 32768) >> 16;
  return static_cast<uint8_t>(std::clamp<int32_t>(v, lo, hi));
}

}  // namespace

void NormalizeNv12ColorSignal(const uint8_t color[2], uint8_t* nv12, int width, int height) {
  if (color == nullptr || nv12 == nullptr || width <= 0 || height <= 0) return;
  const bool full_range = color[0] != 0;
  const bool bt709 = color[1] != 0;
  // Limited-range BT.601 is already the output signal, so the bytes stay as they are.
  if (!full_range && !bt709) return;
  static const Transform kTransforms[3] = {MakeTransform(true, false), MakeTransform(false, true),
                                           MakeTransform(true, true)};
  const Transform& t = kTransforms[full_range && bt709 ? 2 : (full_range ? 0 : 1)];
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  uint8_t* chroma = nv12 + static_cast<size_t>(width) * height;
  // Luma first: it needs the chroma of its block before that is rewritten.
  for (int y = 0; y < height; ++y) {
    uint8_t* row = nv12 + static_cast<size_t>(y) * width;
    const uint8_t* uv = chroma + static_cast<size_t>(y / 2) * width;
    for (int x = 0; x < width; ++x) {
      const int32_t cb = uv[(x / 2) * 2] - 128;
      const int32_t cr = uv[(x / 2) * 2 + 1] - 128;
      const int32_t value = (16 << 16) + t.luma_scale * (row[x] - t.luma_in_offset) + t.luma_cb * cb + t.luma_cr * cr;
      row[x] = Clamp(value, 16, 235);
    }
  }
  for (int y = 0; y < chroma_height; ++y) {
    uint8_t* uv = chroma + static_cast<size_t>(y) * width;
    // With an odd width the last pair would run past the row: at width 3, x = 1 would touch bytes
    // 2 and 3, so the loop stops after x = 0.
    for (int x = 0; x < chroma_width && 2 * x + 1 < width; ++x) {
      // Both samples are read before either is written, because each output depends on the old
      // pair.
      const int32_t cb = uv[2 * x] - 128;
      const int32_t cr = uv[2 * x + 1] - 128;
      uv[2 * x] = Clamp((128 << 16) + t.cb_cb * cb + t.cb_cr * cr, 16, 240);
      uv[2 * x + 1] = Clamp((128 << 16) + t.cr_cb * cb + t.cr_cr * cr, 16, 240);
    }
  }
}

}  // namespace sorvane
