// Images share their pixels between copies: a writer gets its own bytes,
// equality looks at the shared buffer and the picture's serial first.
#include "gui/ui_runtime/image_pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/ui_runtime/ui_value.h"

namespace brennvale::ui {
namespace {

// The size_t cast widens width before the multiplication, so the byte count is not computed in 32
// bits. At four bytes a pixel a 4 by 2 image holds 32 bytes; a serial of 0 stands for no serial.
Image Grey(uint32_t width, uint32_t height, uint8_t shade, uint64_t serial = 0) {
  return Image{width, height, std::vector<uint8_t>(size_t(width) * height * 4, shade), serial};
}

TEST(ImagePixelsTest, CopiesShareTheBytesUntilOneIsWritten) {
  const Image original = Grey(4, 2, 0x40);
  Image copy = original;
  EXPECT_TRUE(copy.rgba.SharesBufferWith(original.rgba));
  EXPECT_EQ(original.rgba.use_count(), 2);
  // std::as_const picks the const data(); on the non-const copy the other overload would go
  // through Mutable() and split the buffer that is being compared.
  EXPECT_EQ(std::as_const(copy.rgba).data(), original.rgba.data()) << "reading a copy copies nothing";
  EXPECT_EQ(copy, original);

  // The non-const operator[] calls Mutable(), which finds two holders and clones the 32 bytes
  // before index 0 is written.
  copy.rgba[0] = 0x41;
  EXPECT_FALSE(copy.rgba.SharesBufferWith(original.rgba));
  EXPECT_EQ(original.rgba[0], 0x40) << "the other copy keeps its bytes";
  EXPECT_EQ(copy.rgba[0], 0x41);
  EXPECT_EQ(copy.rgba[1], 0x40);
  EXPECT_EQ(original.rgba.use_count(), 1);

  // The sole holder writes in place.
  const uint8_t* before = copy.rgba.data();
  copy.rgba[1] = 0x42;
  EXPECT_EQ(copy.rgba.data(), before);
}

TEST(ImagePixelsTest, EveryWriterLeavesTheSharedCopyAlone) {
  struct Case {
    const char* name;
    void (*write)(ImagePixels&);
    std::vector<uint8_t> want;
  };
  // Both insert rows take their position from the buffer that is still shared. insert() turns it
  // into an offset (4 at the end, 0 at the start) before Mutable() swaps the buffer, as the
  // pointer does not belong to the clone.
  const Case cases[] = {
      {"resize", [](ImagePixels& p) { p.resize(2); }, {7, 7}},
      {"assign count", [](ImagePixels& p) { p.assign(3, 1); }, {1, 1, 1}},
      {"assign range",
       [](ImagePixels& p) {
         const uint8_t bytes[] = {5, 6};
         p.assign(bytes, bytes + 2);
       },
       {5, 6}},
      {"insert at end", [](ImagePixels& p) { p.insert(p.end(), {8, 9}); }, {7, 7, 7, 7, 8, 9}},
      {"insert at start", [](ImagePixels& p) { p.insert(p.begin(), {8}); }, {8, 7, 7, 7, 7}},
      {"data", [](ImagePixels& p) { p.data()[3] = 0; }, {7, 7, 7, 0}},
      {"mutable", [](ImagePixels& p) { p.Mutable().push_back(1); }, {7, 7, 7, 7, 1}},
      {"clear", [](ImagePixels& p) { p.clear(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImagePixels kept = std::vector<uint8_t>(4, 7);
    // With kept and written on one buffer, a writer that skipped the detach would show up in kept.
    ImagePixels written = kept;
    c.write(written);
    EXPECT_EQ(kept, std::vector<uint8_t>(4, 7));
    EXPECT_EQ(written, c.want);
    EXPECT_EQ(written.bytes(), c.want);
  }
}

TEST(ImagePixelsTest, AnEmptyImageReadsAsNoBytesAndTakesWrites) {
  ImagePixels none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_TRUE(none.bytes().empty());
  // An empty vector leaves the buffer null just as the default constructor does, so the two
  // compare equal by their null pointers.
  EXPECT_EQ(none, ImagePixels(std::vector<uint8_t>{}));
  none.insert(none.end(), {1, 2, 3, 4});
  EXPECT_EQ(none, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(ImagePixelsTest, EqualityLooksAtTheBufferAndTheSerialBeforeTheBytes) {
  struct Case {
    const char* name;
    Image a, b;
    bool equal;
  };
  // The copy keeps the shared buffer but gets another serial, which shows that a common buffer
  // settles equality before the serials can tell the images apart.
  const Image shared = Grey(8, 8, 3, 5);
  Image shared_other_serial = shared;
  shared_other_serial.serial = 6;
  // Differing serials decide when both images have one; a serial of 0 falls back to the bytes. The
  // last row has 256 bytes of one shade on both sides, so the dimensions alone make it unequal.
  const Case cases[] = {
      {"one buffer", shared, shared, true},
      {"one buffer, other serial", shared, shared_other_serial, true},
      {"equal bytes, one serial", Grey(8, 8, 3, 5), Grey(8, 8, 3, 5), true},
      {"equal bytes, no serials", Grey(8, 8, 3), Grey(8, 8, 3), true},
      {"equal bytes, one without serial", Grey(8, 8, 3, 5), Grey(8, 8, 3), true},
      {"equal bytes, other serials", Grey(8, 8, 3, 5), Grey(8, 8, 3, 6), false},
      {"other bytes, one serial", Grey(8, 8, 3, 5), Grey(8, 8, 4, 5), false},
      {"other size", Grey(8, 8, 3), Grey(4, 16, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(ImagePixelsTest, AValueCarriesTheSameBytes) {
  const Image frame = Grey(16, 9, 0x80, 3);
  const Value value = ToValue(frame);
  ASSERT_EQ(value.kind, Value::Kind::kImage);
  EXPECT_TRUE(value.image->rgba.SharesBufferWith(frame.rgba));
  const Image back = As<Image>(value);
  EXPECT_TRUE(back.rgba.SharesBufferWith(frame.rgba));
  EXPECT_EQ(back.serial, 3u);
  EXPECT_EQ(ToValue(frame), ToValue(Grey(16, 9, 0x80, 3)));
  EXPECT_FALSE(ToValue(frame) == ToValue(Grey(16, 9, 0x81)));
}

TEST(ImagePixelsTest, CopiesOnOtherThreadsReadWhileTheOwnerWrites) {
  Image frame = Grey(64, 64, 1);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The copy is captured on this thread, so every reader holds its reference before the writes
    // below begin.
    readers.emplace_back([copy = frame] {
      uint64_t sum = 0;
      for (int round = 0; round < 50; ++round)
        for (uint8_t b : copy.rgba) sum += b;
      // Every byte is 1, so 50 rounds over 64 * 64 * 4 bytes give 819200; a 9 from the writer
      // would raise the sum.
      EXPECT_EQ(sum, 50u * 64 * 64 * 4);
    });
  }
  // While a reader still holds the buffer the first write clones it; from then on frame is the
  // sole holder and writes in place.
  for (int round = 0; round < 50; ++round) frame.rgba[size_t(round)] = 9;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(frame.rgba[0], 9);
  EXPECT_EQ(frame.rgba.use_count(), 1);
}

}  // namespace
}  // namespace brennvale::ui
