/*
 * Tests the H.264 reader against bit streams the tests write themselves, then against real
 * OpenH264 output. The builder helpers turn small parameter structs into SPS, PPS and slice
 * payloads, and Stream joins the three into one Annex-B buffer. The tables then compare what the
 * parser reports with values worked out by hand. The builders depend on each other: the field
 * widths in BuildSlice are fixed and match what BuildSps writes by default, so changing one side
 * means changing the other.
 */
#include "media/video/h264/h264_bitstream_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "media/testing/synthetic_video.h"
#include "media/video/encode/openh264/openh264_encoder.h"
#include "media/video/h264/h264_bit_reader.h"
#include "media/video/h264/testing/h264_bit_writer.h"
#include "common/system_clock.h"

namespace sorvane {
namespace {

// The defaults describe a Baseline 4:2:0 progressive picture of 120 x 68 macroblocks, which is
// 1920x1088, with no cropping and no VUI. A test states only what differs from that.
struct SpsParams {
  uint32_t profile = 66;
  uint32_t sps_id = 0;
  uint32_t width_mbs = 120;
  // Counted in map units: 16 luma lines each when frame_mbs_only is set, 32 otherwise. So 68
  // progressive units and 34 interlaced units both give 1088 lines.
  uint32_t height_units = 68;
  bool frame_mbs_only = true;
  bool cropping = false;
  // Order is left, right, top, bottom, counted in crop units and not in pixels. For progressive
  // 4:2:0 a unit is 2x2 pixels, so a bottom value of 4 removes 8 lines.
  uint32_t crop[4] = {0, 0, 0, 0};
  bool vui = false;
  bool signal_type = true;
  bool full_range = false;
  bool colour_description = true;
  uint32_t matrix = 6;
  uint32_t chroma_format_idc = 1;
  bool scaling_matrix = false;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  bool truncate_in_vui = false;
};

// Writes the fields in the order of the SPS syntax. The result has no NAL header and no emulation
// prevention; callers add those through AppendNal or EscapeH264Rbsp where they need them.
std::vector<uint8_t> BuildSps(const SpsParams& p) {
  H264BitWriter w;
  w.Bits(p.profile, 8).Bits(0, 8).Bits(40, 8).Ue(p.sps_id);
  // Only profile 100 gets the chroma and scaling fields here. Another profile that carries them
  // would need adding to this condition, or the reader would take the following bits for the wrong
  // fields.
  if (p.profile == 100) {
    w.Ue(p.chroma_format_idc);
    if (p.chroma_format_idc == 3) w.Bit(0);
    w.Ue(0).Ue(0).Bit(0).Bit(p.scaling_matrix);
    if (p.scaling_matrix) {
      // First list present with deltas 1 and then a delta that ends it; the rest absent.
      w.Bit(1).Se(1).Se(-9);
      // Seven absent lists complete the eight that the syntax has for chroma formats other than
      // 4:4:4, which has twelve. Do not combine scaling_matrix with chroma_format_idc 3. In the
      // list that is present the scale starts at 8, goes to 9 with delta 1, and to 0 with delta
      // -9, which ends the list early.
      for (int i = 1; i < 8; ++i) w.Bit(0);
    }
  }
  w.Ue(p.log2_max_frame_num_minus4).Ue(p.poc_type);
  // The value 2 is stored minus 4, so pic_order_cnt_lsb takes 6 bits. BuildSlice writes exactly
  // that width.
  if (p.poc_type == 0) w.Ue(2);
  // The cycle length of 2 must match the number of signed offsets after it (3 and -4); the reader
  // has to step over them to reach the picture size.
  if (p.poc_type == 1) w.Bit(0).Se(1).Se(-1).Ue(2).Se(3).Se(-4);
  w.Ue(1).Bit(0).Ue(p.width_mbs - 1).Ue(p.height_units - 1).Bit(p.frame_mbs_only);
  if (!p.frame_mbs_only) w.Bit(0);
  w.Bit(1).Bit(p.cropping);
  if (p.cropping) w.Ue(p.crop[0]).Ue(p.crop[1]).Ue(p.crop[2]).Ue(p.crop[3]);
  w.Bit(p.vui);
  if (p.vui) {
    w.Bit(0).Bit(0).Bit(p.signal_type);
    if (p.signal_type) {
      w.Bits(5, 3).Bit(p.full_range).Bit(p.colour_description);
      // Stops straight after the flag that announces a colour description, without trailing bits,
      // so the reader runs out of data in the middle of the VUI.
      if (p.truncate_in_vui) return w.bytes();
      if (p.colour_description) w.Bits(1, 8).Bits(1, 8).Bits(p.matrix, 8);
    }
    // Six absent flags end the VUI: chroma location, timing, NAL HRD, VCL HRD, picture structure
    // and bitstream restriction.
    w.Bit(0).Bit(0).Bit(0).Bit(0).Bit(0).Bit(0);
  }
  return w.Trailing().bytes();
}

struct PpsParams {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  bool cabac = false;
  int32_t pic_init_qp_minus26 = 0;
  uint32_t slice_groups_minus1 = 0;
  uint32_t map_type = 0;
};

// Like BuildSps, this returns a bare payload. Slice group data is written for map types 0 and 6
// only.
std::vector<uint8_t> BuildPps(const PpsParams& p) {
  H264BitWriter w;
  w.Ue(p.pps_id).Ue(p.sps_id).Bit(p.cabac).Bit(0).Ue(p.slice_groups_minus1);
  if (p.slice_groups_minus1 > 0) {
    w.Ue(p.map_type);
    if (p.map_type == 0) {
      // One run length per group, and the count is stored minus one, hence the inclusive bound: a
      // value of 2 writes three runs.
      for (uint32_t i = 0; i <= p.slice_groups_minus1; ++i) w.Ue(10);
    } else if (p.map_type == 6) {
      w.Ue(3);
      // Each map unit's group id takes as many bits as are needed to number the groups. One bit is
      // right for two groups only, so use type 6 with slice_groups_minus1 equal to 1.
      for (int i = 0; i < 4; ++i) w.Bits(1, 1);
    }
  }
  w.Ue(0).Ue(0).Bit(0).Bits(0, 2).Se(p.pic_init_qp_minus26).Se(0).Se(0).Bit(1).Bit(0).Bit(0);
  return w.Trailing().bytes();
}

// An I slice of an IDR picture (nal_ref_idc 3), or a P slice when `idr` is false.
std::vector<uint8_t> BuildSlice(uint32_t pps_id, int32_t qp_delta, bool idr, bool cabac = false) {
  // The widths below are fixed: 4 bits of frame_num and 6 bits of pic_order_cnt_lsb. They fit an
  // SPS with log2_max_frame_num_minus4 of 0, POC type 0 and frame_mbs_only set; with any other SPS
  // the QP delta would be read from the wrong position. No macroblock data follows the header.
  H264BitWriter w;
  w.Ue(0).Ue(idr ? 7 : 5).Ue(pps_id).Bits(idr ? 0 : 1, 4);
  if (idr) w.Ue(0);
  w.Bits(idr ? 0 : 2, 6);  // pic_order_cnt_lsb, log2 = 6
  if (!idr) w.Bit(0).Bit(0);  // no ref-count override, no list modification
  if (idr) {
    w.Bit(0).Bit(0);
  } else {
    w.Bit(0);  // no adaptive marking
  }
  // cabac_init_idc exists only in slices that are not intra and only under CABAC, so `cabac` must
  // agree with the PPS the slice refers to.
  if (cabac && !idr) w.Ue(0);
  w.Se(qp_delta).Bit(1);
  return w.Trailing().bytes();
}

// The header bytes carry both type and nal_ref_idc: 0x67 is an SPS, 0x68 a PPS, 0x65 an IDR slice
// and 0x41 a non-IDR slice with nal_ref_idc 2. That must stay nonzero, because BuildSlice writes
// the reference marking bits, which non-reference slices do not have. The slice gets a three-byte
// start code, so both lengths are exercised.
std::vector<uint8_t> Stream(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                            const std::vector<uint8_t>& slice, bool idr = true) {
  std::vector<uint8_t> stream;
  AppendNal(stream, 0x67, sps);
  AppendNal(stream, 0x68, pps);
  AppendNal(stream, idr ? 0x65 : 0x41, slice, false);
  return stream;
}

TEST(H264BitReaderTest, ExpGolombCodes) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    uint32_t value;
  };
  // A code is n zeros, a one, then n more bits, and its value is 2^n - 1 plus those bits. For 0x10
  // 0x00 that is three zeros and 000, so 7. The largest row has 31 zeros and an information part
  // of 2^31 - 1, which gives 0xFFFFFFFE. Thirty-two zeros are refused.
  const Row rows[] = {
      {"zero", {0x80}, true, 0},
      {"one", {0x40}, true, 1},
      {"two", {0x60}, true, 2},
      {"seven", {0x10, 0x00}, true, 7},
      {"max 32-bit", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, true, 0xFFFFFFFEu},
      {"too many zeros", {0x00, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, false, 0},
      {"truncated", {0x00}, false, 0},
  };
  for (const Row& row : rows) {
    H264BitReader reader(row.bytes.data(), row.bytes.size());
    uint32_t value = 12345;
    EXPECT_EQ(reader.ReadExpGolomb(&value), row.ok) << row.name;
    if (row.ok) { EXPECT_EQ(value, row.value) << row.name; }
    if (!row.ok) {
      uint32_t bit = 0;
      EXPECT_FALSE(reader.ReadBit(&bit)) << row.name << ": reads after a failure must fail";
    }
  }
  // Pairs of unsigned code number and signed value: odd codes are positive, even codes negative or
  // zero. The code is written with Ue, not Se, so the expected mapping does not depend on the
  // writer's own signed conversion.
  const int32_t signed_rows[][2] = {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, -2}};
  for (const auto& row : signed_rows) {
    H264BitWriter w;
    w.Ue(static_cast<uint32_t>(row[0])).Trailing();
    H264BitReader reader(w.bytes().data(), w.bytes().size());
    int32_t value = 99;
    ASSERT_TRUE(reader.ReadSignedExpGolomb(&value)) << row[0];
    EXPECT_EQ(value, row[1]) << "code " << row[0];
  }
}

TEST(H264BitstreamParserTest, UnescapeAndNalScan) {
  const std::vector<uint8_t> escaped = {0x11, 0, 0, 3, 1, 0, 0, 3};
  EXPECT_EQ(UnescapeH264Rbsp(escaped.data(), escaped.size()), (std::vector<uint8_t>{0x11, 0, 0, 1, 0, 0, 3}));
  // A four-byte start code does not leave its leading zero in the unit before it.
  const std::vector<uint8_t> stream = {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65};
  const auto units = FindH264NalUnits(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(units[0].begin(), units[0].end()), (std::vector<uint8_t>{0x67, 0xAA}));
  EXPECT_EQ(std::vector<uint8_t>(units[1].begin(), units[1].end()), (std::vector<uint8_t>{0x68, 0xBB}));
  // The last unit has no start code after it, so it runs to the end of the buffer, here a lone
  // header byte.
  EXPECT_EQ(std::vector<uint8_t>(units[2].begin(), units[2].end()), (std::vector<uint8_t>{0x65}));
}

TEST(H264BitstreamParserTest, SpsTable) {
  struct Row {
    const char* name;
    SpsParams params;
    bool present;
    int width, height;
    bool full_range, bt709;
  };
  // Applies one change to the default parameters, so each row below names only what it is about.
  auto with = [](auto change) {
    SpsParams p;
    change(p);
    return p;
  };
  // Sizes are macroblocks times 16 minus the cropping. Left and right: 640 - (1 + 3) * 2 = 632 and
  // 368 - 4 * 2 = 360. Interlaced units crop 4 lines each, so 2 remove 8; in 4:4:4 a unit is one
  // line, so 8 remove 8. A crop wider than the picture still yields a summary, but with size 0x0.
  // The VUI cut short keeps the size and falls back to limited range.
  const Row rows[] = {
      {"1080p crop bottom 4", with([](SpsParams& p) { p.cropping = true; p.crop[3] = 4; }), true, 1920, 1080, false, false},
      {"no vui", with([](SpsParams&) {}), true, 1920, 1088, false, false},
      {"full range bt709", with([](SpsParams& p) { p.vui = true; p.full_range = true; p.matrix = 1; }), true, 1920, 1088, true, true},
      {"limited bt601", with([](SpsParams& p) { p.vui = true; p.matrix = 6; }), true, 1920, 1088, false, false},
      {"full range no colour description",
       with([](SpsParams& p) { p.vui = true; p.full_range = true; p.colour_description = false; }), true, 1920, 1088, true, false},
      {"vui cut short", with([](SpsParams& p) { p.vui = true; p.full_range = true; p.truncate_in_vui = true; }), true, 1920, 1088, false, false},
      {"crop left and right", with([](SpsParams& p) { p.width_mbs = 40; p.height_units = 23; p.cropping = true; p.crop[0] = 1; p.crop[1] = 3; p.crop[3] = 4; }),
       true, 632, 360, false, false},
      {"interlaced crop unit", with([](SpsParams& p) { p.frame_mbs_only = false; p.height_units = 34; p.cropping = true; p.crop[3] = 2; }),
       true, 1920, 1080, false, false},
      {"high profile scaling list", with([](SpsParams& p) { p.profile = 100; p.scaling_matrix = true; p.vui = true; p.matrix = 1; }),
       true, 1920, 1088, false, true},
      {"high 4:4:4 crop unit 1", with([](SpsParams& p) { p.profile = 100; p.chroma_format_idc = 3; p.cropping = true; p.crop[3] = 8; }),
       true, 1920, 1080, false, false},
      {"poc type 1", with([](SpsParams& p) { p.poc_type = 1; }), true, 1920, 1088, false, false},
      {"crop larger than picture", with([](SpsParams& p) { p.cropping = true; p.crop[0] = 2000; }), true, 0, 0, false, false},
      {"sps id 32 refused", with([](SpsParams& p) { p.sps_id = 32; }), false, 0, 0, false, false},
      {"log2 frame num too big", with([](SpsParams& p) { p.log2_max_frame_num_minus4 = 13; }), false, 0, 0, false, false},
      {"poc type 3 refused", with([](SpsParams& p) { p.poc_type = 3; }), false, 0, 0, false, false},
      {"width 513 mbs refused", with([](SpsParams& p) { p.width_mbs = 513; }), false, 0, 0, false, false},
  };
  for (const Row& row : rows) {
    const std::vector<uint8_t> sps = BuildSps(row.params);
    // ParseH264Sps takes the payload as it stands in a NAL unit, so the built bits are escaped
    // first.
    const std::vector<uint8_t> escaped = EscapeH264Rbsp(sps);
    const auto summary = ParseH264Sps(escaped.data(), escaped.size());
    ASSERT_EQ(summary.has_value(), row.present) << row.name;
    if (!summary) continue;
    EXPECT_EQ(summary->width, row.width) << row.name;
    EXPECT_EQ(summary->height, row.height) << row.name;
    EXPECT_EQ(summary->full_range, row.full_range) << row.name;
    EXPECT_EQ(summary->matrix_bt709, row.bt709) << row.name;
  }
}

TEST(H264BitstreamParserTest, TruncatedSpsNeverReadsPastItsEnd) {
  SpsParams p;
  p.vui = true;
  p.cropping = true;
  p.crop[3] = 4;
  const std::vector<uint8_t> sps = BuildSps(p);
  // The uncut SPS has to parse, or the refusals in the loop below would prove nothing.
  ASSERT_TRUE(ParseH264Sps(sps.data(), sps.size()));
  for (size_t length = 0; length < sps.size(); ++length) {
    // Exact-size copies, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> cut(sps.begin(), sps.begin() + length);
    // Four bytes hold profile, constraint flags, level and eight more bits. Those end inside
    // max_num_ref_frames, just before the width.
    const auto summary = ParseH264Sps(cut.data(), cut.size());
    // Before the picture size is complete nothing can be reported.
    if (length <= 4) { EXPECT_FALSE(summary) << length; }
    // The SPS was built with limited range, so a set flag could only come from bits that are not
    // there.
    if (summary) { EXPECT_FALSE(summary->full_range) << length; }
  }
}

TEST(H264BitstreamParserTest, PpsTable) {
  struct Row {
    const char* name;
    PpsParams params;
    bool present;
    int32_t pic_init_qp_minus26;
  };
  // The PPS fields run pps id, sps id, CABAC, initial QP, slice groups minus one, map type. The
  // initial QP is accepted from -26 to 25. The slice group rows expect a nonzero QP because it
  // comes after the group data: if that data were skipped by the wrong length, the value would no
  // longer match.
  const Row rows[] = {
      {"plain", {0, 0, false, 0}, true, 0},
      {"cabac qp 30", {3, 1, true, 4}, true, 4},
      {"lowest init qp", {0, 0, false, -26}, true, -26},
      {"init qp 52 refused", {0, 0, false, 26}, false, 0},
      {"slice groups type 0", {0, 0, false, 2, 2, 0}, true, 2},
      {"slice groups type 6", {0, 0, false, 1, 1, 6}, true, 1},
      {"sps id 32 refused", {0, 32, false, 0}, false, 0},
      {"8 slice groups refused", {0, 0, false, 0, 8, 0}, false, 0},
  };
  for (const Row& row : rows) {
    const std::vector<uint8_t> pps = BuildPps(row.params);
    const auto summary = ParseH264Pps(pps.data(), pps.size());
    ASSERT_EQ(summary.has_value(), row.present) << row.name;
    if (summary) { EXPECT_EQ(summary->pic_init_qp_minus26, row.pic_init_qp_minus26) << row.name; }
  }
}

TEST(H264BitstreamParserTest, SliceQpTable) {
  SpsParams sps;
  // Zero means a 4-bit frame_num, the width BuildSlice writes.
  sps.log2_max_frame_num_minus4 = 0;
  struct Row {
    const char* name;
    PpsParams pps;
    uint32_t slice_pps_id;
    int32_t qp_delta;
    bool idr;
    std::optional<int> qp;
  };
  // The slice QP is 26 plus the PPS value plus the slice delta: 26 + 2 + 3 = 31 for the CABAC row.
  // Only 0 to 51 is reported, so 26 + 25 + 1 = 52 and 26 - 26 - 1 = -1 give nothing. In the last
  // row the slice names PPS 1 while only PPS 0 has been read.
  const Row rows[] = {
      {"idr qp 26", {0, 0, false, 0}, 0, 0, true, 26},
      {"idr qp 30", {0, 0, false, 4}, 0, 0, true, 30},
      {"p slice qp 20", {0, 0, false, 0}, 0, -6, false, 20},
      {"cabac p slice", {0, 0, true, 2}, 0, 3, false, 31},
      {"qp 51", {0, 0, false, 25}, 0, 0, true, 51},
      {"qp 52 yields nothing", {0, 0, false, 25}, 0, 1, true, std::nullopt},
      {"negative qp yields nothing", {0, 0, false, -26}, 0, -1, true, std::nullopt},
      {"pps id mismatch", {0, 0, false, 0}, 1, 0, true, std::nullopt},
  };
  for (const Row& row : rows) {
    H264BitstreamParser parser;
    const auto stream = Stream(BuildSps(sps), BuildPps(row.pps), BuildSlice(row.slice_pps_id, row.qp_delta, row.idr,
                                                                             row.pps.cabac), row.idr);
    parser.ParseBitstream(stream.data(), stream.size());
    EXPECT_EQ(parser.GetLastSliceQp(), row.qp) << row.name;
  }
}

TEST(H264BitstreamParserTest, SliceWithoutParameterSetsGivesNoQp) {
  H264BitstreamParser parser;
  std::vector<uint8_t> stream;
  AppendNal(stream, 0x65, BuildSlice(0, 0, true));
  parser.ParseBitstream(stream.data(), stream.size());
  EXPECT_FALSE(parser.GetLastSliceQp());
  // A later unit with only a slice reuses the stored SPS and PPS.
  const auto full = Stream(BuildSps({}), BuildPps({}), BuildSlice(0, 2, true));
  // 26 plus a delta of 2. The next call expects 26, so a QP left over from this one would be
  // noticed.
  parser.ParseBitstream(full.data(), full.size());
  EXPECT_EQ(parser.GetLastSliceQp(), 28);
  parser.ParseBitstream(stream.data(), stream.size());
  EXPECT_EQ(parser.GetLastSliceQp(), 26);
  // Reset must forget the parameter sets as well as the QP; otherwise the same slice would give 26
  // again.
  parser.Reset();
  parser.ParseBitstream(stream.data(), stream.size());
  EXPECT_FALSE(parser.GetLastSliceQp());
}

TEST(H264BitstreamParserTest, FindSpsSummaryStopsAtFirstSlice) {
  SpsParams first;
  first.vui = true;
  first.full_range = true;
  first.matrix = 1;
  std::optional<H264SpsSummary> summary;
  auto stream = Stream(BuildSps(first), BuildPps({}), BuildSlice(0, 0, true));
  // An SPS after the slice must not count.
  AppendNal(stream, 0x67, BuildSps({}));
  // The SPS appended after the slice has no VUI, so both flags below would turn false if it were
  // counted.
  FindH264SpsSummary(summary, stream.data(), stream.size());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->full_range);
  EXPECT_TRUE(summary->matrix_bt709);
  // A unit without SPS leaves the stored summary alone.
  std::vector<uint8_t> slice_only;
  AppendNal(slice_only, 0x65, BuildSlice(0, 0, true));
  FindH264SpsSummary(summary, slice_only.data(), slice_only.size());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->full_range);
}

// Checks the reader against a real encoder. 360 is not a multiple of 16, so the encoder codes 368
// lines and crops 8, and the expected height also proves that cropping is applied.
TEST(H264BitstreamParserTest, ReadsOpenH264Output) {
  auto clock = std::make_shared<SystemClock>();
  OpenH264Encoder encoder(clock);
  EncoderConfig config;
  config.width = 640;
  config.height = 360;
  ASSERT_EQ(encoder.Init(config), 0);
  H264BitstreamParser parser;
  int frames = 0;
  for (int i = 0; i < 3; ++i) {
    RawFrame frame = MakeScreenFrame(640, 360, i, i * 16666);
    ASSERT_EQ(encoder.Encode(frame, [&](const EncodedFrame& encoded) {
      parser.ParseBitstream(encoded.buffer.data(), encoded.size);
      if (encoded.frame_type == kKeyFrameType) {
        std::optional<H264SpsSummary> summary;
        FindH264SpsSummary(summary, encoded.buffer.data(), encoded.size);
        EXPECT_TRUE(summary);
        // The lambda returns a value, and ASSERT macros need a function returning void. Hence
        // EXPECT plus an explicit check before the access.
        if (summary) {
          EXPECT_EQ(summary->width, 640);
          EXPECT_EQ(summary->height, 360);
        }
      }
      const auto qp = parser.GetLastSliceQp();
      EXPECT_TRUE(qp) << "frame " << frames;
      // The encoder runs with QP limits 18..34.
      if (qp) { EXPECT_TRUE(*qp >= 18 && *qp <= 34) << *qp; }
      ++frames;
      return 0;
    }), 0);
  }
  // Counts encoder callbacks, not input frames, so a frame the encoder skips does not fail the
  // test.
  EXPECT_GE(frames, 1);
  ASSERT_TRUE(parser.sps());
  EXPECT_EQ(parser.sps()->width, 640);
  EXPECT_EQ(parser.sps()->height, 360);
}

}  // namespace
}  // namespace sorvane
