// Cursor image packets: the identifier, the encoder's limits, and the
// controller's bounded decoding of what a peer sends.

#include "runtime/cursor_images.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "remote_action/remote_action.h"

namespace brennvale {
namespace {

// The bytes run 3, 10, 17 and so on, modulo 256. Two calls with the same size give equal pictures,
// and the repeating pattern compresses well.
CursorImage Image(uint32_t width, uint32_t height) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotspot_x = 1;
  image.hotspot_y = 2;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 + 3);
  return image;
}

// Pixels that do not compress: a PNG larger than the packet allows.
CursorImage Noise(uint32_t width, uint32_t height) {
  CursorImage image = Image(width, height);
  // A fixed seed makes the noise the same on each run. It must not be 0, since shifts and XORs
  // would keep the state at 0.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint8_t& byte : image.pixels) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<uint8_t>(state);
  }
  return image;
}

// A parse failure is recorded with the start of the text, and the action is still returned because
// an ASSERT cannot be used in a function with a result.
RemoteAction ParsedPacket(const std::string& text) {
  RemoteAction action;
  EXPECT_TRUE(ParseRemoteAction(action, text)) << text.substr(0, 200);
  return action;
}

TEST(CursorImageIdTest, EveryFieldAndPixelTakesPart) {
  const CursorImage base = Image(4, 4);
  const uint64_t id = CursorImageId(base);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(CursorImageId(Image(4, 4)), id);
  std::vector<CursorImage> variants(5, base);
  // Byte 17 is the green value of the first pixel in the second row, as a row has 16 bytes.
  variants[0].pixels[17] ^= 1;
  variants[1].hotspot_x = 2;
  variants[2].hotspot_y = 3;
  variants[3].scale_factor = 2.0f;
  // 2 x 8 has the same 64 pixel bytes, hotspot and scale as 4 x 4, so only the hashed width and
  // height can tell them apart.
  variants[4] = Image(2, 8);
  for (const CursorImage& other : variants) EXPECT_NE(CursorImageId(other), id);
  // The published FNV-1a of the header alone (width 0 etc. and no pixels).
  CursorImage empty;
  // With the default 1.0 the scale's bits would not be zero. At 0 the header is five zero words,
  // the 20 zero bytes of the loop below.
  empty.scale_factor = 0;
  uint64_t expected = 0xcbf29ce484222325ull;
  for (int i = 0; i < 20; ++i) expected = (expected ^ 0) * 0x100000001b3ull;
  EXPECT_EQ(CursorImageId(empty), expected);
}

TEST(CursorImagePacketTest, SizeLimits) {
  struct Case {
    const char* name;
    CursorImage image;
    uint64_t id;
    bool built;
  };
  // Leaves 1023 bytes where 16 * 16 * 4 = 1024 are required.
  CursorImage short_pixels = Image(16, 16);
  short_pixels.pixels.pop_back();
  // 256 is the last side allowed, and its 262144 bytes fit because the pattern compresses. The
  // noise has 65536 bytes that do not, which is over 49152, the most that 65536 Base64 characters
  // can carry.
  const std::vector<Case> cases = {
      {"256 x 256", Image(256, 256), 7, true},
      {"257 x 1", Image(257, 1), 7, false},
      {"0 x 16", Image(0, 16), 7, false},
      {"one byte short", short_pixels, 7, false},
      {"id 0", Image(8, 8), 0, false},
      {"PNG over 49152 bytes", Noise(128, 128), 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!BuildCursorImagePacket(c.image, c.id).empty(), c.built);
  }
}

TEST(CursorImagePacketTest, RoundTripsThroughTheCodecAndTheDecoder) {
  // The hotspot is put on the far corner, equal to the size, which is the largest value the
  // decoder's clamp leaves unchanged.
  CursorImage image = Image(32, 24);
  image.hotspot_x = 32;
  image.hotspot_y = 24;
  image.scale_factor = 2.0f;
  const uint64_t id = CursorImageId(image);
  const std::string text = BuildCursorImagePacket(image, id);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\"encoding\":\"png\""), std::string::npos);
  EXPECT_NE(text.find("\"image_id\":\"" + std::to_string(id) + "\""), std::string::npos);
  const RemoteAction action = ParsedPacket(text);
  EXPECT_TRUE(action.Is(RemoteActionType::CursorImage));
  EXPECT_EQ(action.image_id, id);
  const auto decoded = DecodeCursorImage(
      {action.width, action.height, action.hotspot_x, action.hotspot_y, action.scale_factor, action.data});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 32);
  EXPECT_EQ(decoded->height, 24);
  EXPECT_EQ(decoded->hotspot_x, 32);
  EXPECT_EQ(decoded->hotspot_y, 24);
  EXPECT_FLOAT_EQ(decoded->scale_factor, 2.0f);
  // PNG is lossless, so the pixels must come back byte for byte, alpha included.
  EXPECT_EQ(decoded->pixels, image.pixels);
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// Expects valid, non-empty Base64: the text's last characters are read to count the padding, which
// is then taken off the decoded length.
std::vector<uint8_t> Unbase64(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

// The PNG of a packet for `image`.
std::vector<uint8_t> Png(const CursorImage& image) {
  return Unbase64(ParsedPacket(BuildCursorImagePacket(image, 7)).data);
}

// Writes the length with its high byte first, then type, data and four zero bytes, so a chunk
// without data takes 12 bytes.
void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(length >> shift));
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  png.insert(png.end(), 4, 0);  // the CRC is not checked
}

TEST(DecodeCursorImageTest, RefusesWhatIsOutOfBounds) {
  const CursorImage image = Image(32, 32);
  const std::string good = Base64(Png(image));
  std::vector<uint8_t> after_iend = Png(image);
  // The added chunk is well formed; what makes the file unacceptable is that IEND no longer ends
  // it.
  AppendChunk(after_iend, "tEXt", {'a'});
  std::vector<uint8_t> cut = Png(image);
  cut.resize(cut.size() - 12);  // IEND gone
  std::vector<uint8_t> overlong = Png(image);
  // This is the low byte of the first chunk's length, after the 8-byte signature, and raises it
  // from 13 to 255.
  overlong[8 + 3] = 0xff;  // IHDR claims more than the file holds
  struct Case {
    const char* name;
    uint32_t width, height;
    float scale;
    std::string data;
    bool decoded;
  };
  // Each refused row changes one thing in the message of the first row, which must decode. The
  // text of 65540 characters is one group of four over the limit, so its length is still a
  // multiple of 4 and the size limit has to refuse it.
  const std::vector<Case> cases = {
      {"the good one", 32, 32, 1.0f, good, true},
      {"257 x 10", 257, 10, 1.0f, good, false},
      {"width 0", 0, 32, 1.0f, good, false},
      {"65540 characters", 32, 32, 1.0f, good + std::string(65540 - good.size(), 'A'), false},
      {"empty", 32, 32, 1.0f, "", false},
      {"length not a multiple of 4", 32, 32, 1.0f, good.substr(0, good.size() - 1), false},
      {"a '-' in the data", 32, 32, 1.0f, "-" + good.substr(1), false},
      {"'=' inside", 32, 32, 1.0f, "=" + good.substr(1), false},
      {"header 32 x 32, message 32 x 31", 32, 31, 1.0f, good, false},
      {"chunk after IEND", 32, 32, 1.0f, Base64(after_iend), false},
      {"no IEND", 32, 32, 1.0f, Base64(cut), false},
      {"chunk longer than the file", 32, 32, 1.0f, Base64(overlong), false},
      {"not a PNG", 32, 32, 1.0f, Base64(std::vector<uint8_t>(64, 'x')), false},
      {"scale 0", 32, 32, 0.0f, good, false},
      {"scale not finite", 32, 32, INFINITY, good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields only view the text, so c.data must outlive the call, as it does here.
    EXPECT_EQ(DecodeCursorImage({c.width, c.height, 0, 0, c.scale, c.data}) != nullptr, c.decoded);
  }
}

TEST(DecodeCursorImageTest, ClampsTheHotspotOntoThePicture) {
  const std::string data = Base64(Png(Image(32, 32)));
  // One coordinate lies below the picture and one beyond it; an odd hotspot is corrected and does
  // not cost the picture.
  const auto decoded = DecodeCursorImage({32, 32, -3, 40, 1.0f, data});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hotspot_x, 0);
  EXPECT_EQ(decoded->hotspot_y, 32);
}

TEST(CheckPngDataBoundTest, TheInflatedDataMustFitThePictureSize) {
  // A 1 x 1 picture whose IDAT inflates into far more than 1 * 8 + 7 bytes.
  const std::vector<uint8_t> big = Png(Image(64, 64));
  // The bound is 64 * 64 * 8 + 64 * 7 = 33216 bytes, while 64 rows of 256 pixel bytes and a filter
  // byte inflate to 16448. For 1 x 1 the same data meets a bound of 15.
  EXPECT_TRUE(CheckPngDataBound(big, 64, 64));
  EXPECT_FALSE(CheckPngDataBound(big, 1, 1));
  // IDAT missing: IHDR then IEND.
  std::vector<uint8_t> bare(big.begin(), big.begin() + 8 + 25);
  // The 33 bytes kept are the signature and the IHDR chunk, 12 + 13 bytes. IEND is empty and ends
  // the file, so the missing IDAT alone causes the refusal.
  AppendChunk(bare, "IEND", {});
  EXPECT_FALSE(CheckPngDataBound(bare, 64, 64));
}

}  // namespace
}  // namespace brennvale
