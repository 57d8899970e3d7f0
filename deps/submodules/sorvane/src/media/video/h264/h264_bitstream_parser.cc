/*
 * Walks start-code-delimited H.264 data to recover picture size and colour facts from the SPS, and
 * the quantiser of the last slice. FindH264NalUnits cuts the buffer into units, the low five bits
 * of each header byte choose a parser, and the parsers strip escape bytes before reading fields in
 * order through H264BitReader. H264BitstreamParser keeps its SPS and PPS between calls, so a slice
 * may follow parameter sets from an earlier buffer. Unwanted fields must still be consumed at
 * their exact length, because nothing else marks where the next field starts.
 */
#include "media/video/h264/h264_bitstream_parser.h"

#include "media/video/h264/h264_bit_reader.h"

namespace sorvane {
namespace {

constexpr uint8_t kNalSliceNonIdr = 1;
constexpr uint8_t kNalSliceIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

enum SliceKind { kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSp = 3, kSliceSi = 4 };

// Profiles whose SPS carries the chroma format, bit depth and scaling list fields. A wrong answer
// here would shift every field read after them.
bool HasChromaFormat(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139: case 134:
      return true;
    default:
      return false;
  }
}

// Consumes one list without storing it. Deltas are coded only until next becomes 0, after which
// the list has no more bits: a first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends it after
// one code.
bool SkipScalingList(H264BitReader& reader, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = 0;
      if (!reader.ReadSignedExpGolomb(&delta) || delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
      if (next == 0) return true;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// Smallest bit count that can number value items: 1 gives 0, 3 gives 2, 8 gives 3. The 64-bit
// shift lets bits reach 32 for values above 2^31.
uint32_t CeilLog2(uint32_t value) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < value) ++bits;
  return bits;
}

}  // namespace

// Drops the 3 from each 00 00 03 that has a byte after it, so 00 00 03 01 becomes 00 00 01.
// Matching starts afresh after the dropped byte. Null input gives an empty vector.
std::vector<uint8_t> UnescapeH264Rbsp(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  if (data == nullptr) return out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    if (i + 3 < length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(data[i]);
      ++i;
    }
  }
  return out;
}

// Returns views into data, not copies, so the buffer must outlive them. Bytes before the first
// start code are ignored. For 00 00 00 01 67 AA 00 00 00 01 68 the units are 67 AA and 68.
std::vector<std::span<const uint8_t>> FindH264NalUnits(const uint8_t* data, size_t length) {
  std::vector<std::span<const uint8_t>> units;
  if (data == nullptr || length < 3) return units;
  size_t unit_start = 0;
  bool in_unit = false;
  size_t i = 0;
  while (i + 3 <= length) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (in_unit) {
        // Back-to-back start codes make end equal unit_start and produce an empty unit, which is
        // why callers test for empty before reading the header byte.
        size_t end = i;
        // The zero that opens a four-byte start code is not part of this unit.
        if (end > unit_start && data[end - 1] == 0) --end;
        units.emplace_back(data + unit_start, end - unit_start);
      }
      unit_start = i + 3;
      in_unit = true;
      i += 3;
    } else {
      ++i;
    }
  }
  if (in_unit) units.emplace_back(data + unit_start, length - unit_start);
  return units;
}

// Expects the payload after the NAL header byte. A failure before the cropping offsets gives
// nullopt; from there on, a short read returns what has been gathered so far.
std::optional<H264SpsSummary> ParseH264Sps(const uint8_t* payload, size_t length) {
  if (payload == nullptr) return std::nullopt;
  const std::vector<uint8_t> rbsp = UnescapeH264Rbsp(payload, length);
  H264BitReader r(rbsp.data(), rbsp.size());
  H264SpsSummary sps;
  uint32_t profile = 0;
  uint32_t value = 0;
  if (!r.ReadBits(8, &profile) || !r.SkipBits(8) || !r.ReadBits(8, &value)) return std::nullopt;
  if (!r.ReadExpGolomb(&sps.sps_id) || sps.sps_id > 31) return std::nullopt;
  if (HasChromaFormat(profile)) {
    if (!r.ReadExpGolomb(&sps.chroma_format_idc) || sps.chroma_format_idc > 3) return std::nullopt;
    if (sps.chroma_format_idc == 3 && !r.ReadFlag(&sps.separate_colour_plane)) return std::nullopt;
    // Two bit depths and a one-bit transform bypass flag, read only to move past them.
    if (!r.ReadExpGolomb(&value) || !r.ReadExpGolomb(&value) || !r.SkipBits(1)) return std::nullopt;
    bool scaling_present = false;
    if (!r.ReadFlag(&scaling_present)) return std::nullopt;
    if (scaling_present) {
      // 4:4:4 has four more 8x8 lists than the other formats. The first six lists hold 16 entries
      // and the rest 64.
      const int lists = sps.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        bool list_present = false;
        if (!r.ReadFlag(&list_present)) return std::nullopt;
        if (list_present && !SkipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  uint32_t log2_frame_num_minus4 = 0;
  if (!r.ReadExpGolomb(&log2_frame_num_minus4) || log2_frame_num_minus4 > 12) return std::nullopt;
  // This is the bit width of frame_num in slice headers, between 4 and 16, so ParseSliceHeader
  // depends on it to stay aligned.
  sps.log2_max_frame_num = log2_frame_num_minus4 + 4;
  if (!r.ReadExpGolomb(&sps.pic_order_cnt_type) || sps.pic_order_cnt_type > 2) return std::nullopt;
  if (sps.pic_order_cnt_type == 0) {
    uint32_t lsb_minus4 = 0;
    if (!r.ReadExpGolomb(&lsb_minus4) || lsb_minus4 > 12) return std::nullopt;
    sps.log2_max_pic_order_cnt_lsb = lsb_minus4 + 4;
  } else if (sps.pic_order_cnt_type == 1) {
    int32_t offset = 0;
    uint32_t cycle = 0;
    if (!r.ReadFlag(&sps.delta_pic_order_always_zero) || !r.ReadSignedExpGolomb(&offset) ||
        !r.ReadSignedExpGolomb(&offset) || !r.ReadExpGolomb(&cycle) || cycle > 255) {
      return std::nullopt;
    }
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r.ReadSignedExpGolomb(&offset)) return std::nullopt;
    }
  }
  uint32_t width_mbs_minus1 = 0;
  uint32_t height_units_minus1 = 0;
  // The limit of 511 allows 512 macroblocks, or 8192 pixels, which agrees with the size check
  // further down.
  if (!r.ReadExpGolomb(&value) || !r.SkipBits(1) || !r.ReadExpGolomb(&width_mbs_minus1) || width_mbs_minus1 > 511 ||
      !r.ReadExpGolomb(&height_units_minus1) || height_units_minus1 > 511) {
    return std::nullopt;
  }
  if (!r.ReadFlag(&sps.frame_mbs_only)) return std::nullopt;
  // The macroblock-adaptive flag is present only when the stream may contain field macroblocks.
  if (!sps.frame_mbs_only && !r.SkipBits(1)) return std::nullopt;
  if (!r.SkipBits(1)) return std::nullopt;
  bool cropping = false;
  if (!r.ReadFlag(&cropping)) return std::nullopt;
  uint32_t crop[4] = {0, 0, 0, 0};
  if (cropping) {
    for (uint32_t& offset : crop) {
      if (!r.ReadExpGolomb(&offset)) return sps;  // size unknown, colour flags false
    }
  }
  // Separately coded colour planes are each treated as monochrome, which makes the horizontal crop
  // unit one pixel.
  const uint32_t chroma_array_type = sps.separate_colour_plane ? 0 : sps.chroma_format_idc;
  const int64_t crop_unit_x = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  const int64_t crop_unit_y = (chroma_array_type == 1 ? 2 : 1) * (2 - (sps.frame_mbs_only ? 1 : 0));
  const int64_t width = (int64_t{width_mbs_minus1} + 1) * 16 - crop_unit_x * (int64_t{crop[0]} + crop[1]);
  // Height units are macroblock row pairs unless frame_mbs_only is set. With it set, 4:2:0 video,
  // height_units_minus1 = 67 and a bottom crop of 4 give 68 * 16 - 2 * 4 = 1080.
  const int64_t height = (int64_t{height_units_minus1} + 1) * 16 * (2 - (sps.frame_mbs_only ? 1 : 0)) -
                         crop_unit_y * (int64_t{crop[2]} + crop[3]);
  // Offsets larger than the picture can make these zero or negative, hence the signed 64-bit
  // arithmetic. An out-of-range size leaves width and height untouched but does not reject the
  // SPS.
  if (width >= 1 && width <= 8192 && height >= 1 && height <= 8192) {
    sps.width = static_cast<int32_t>(width);
    sps.height = static_cast<int32_t>(height);
  }
  bool vui = false;
  if (!r.ReadFlag(&vui) || !vui) return sps;
  // Running out of bits inside the VUI keeps the size but no colour facts.
  bool present = false;
  if (!r.ReadFlag(&present)) return sps;
  if (present) {
    uint32_t idc = 0;
    if (!r.ReadBits(8, &idc)) return sps;
    // Aspect ratio code 255 means an explicit 16-bit width and height follow.
    if (idc == 255 && !r.SkipBits(32)) return sps;
  }
  if (!r.ReadFlag(&present)) return sps;
  if (present && !r.SkipBits(1)) return sps;
  if (!r.ReadFlag(&present)) return sps;
  if (present) {
    bool full_range = false;
    bool colour_description = false;
    if (!r.SkipBits(3) || !r.ReadFlag(&full_range) || !r.ReadFlag(&colour_description)) return sps;
    // 2 is the code for an unspecified matrix, so a stream without a colour description does not
    // count as BT.709.
    uint32_t matrix = 2;
    if (colour_description && (!r.SkipBits(16) || !r.ReadBits(8, &matrix))) return sps;
    // Both flags are set only after the last read above, so a truncated description leaves neither
    // changed.
    sps.full_range = full_range;
    sps.matrix_bt709 = matrix == 1;
  }
  return sps;
}

std::optional<H264PpsSummary> ParseH264Pps(const uint8_t* payload, size_t length) {
  if (payload == nullptr) return std::nullopt;
  const std::vector<uint8_t> rbsp = UnescapeH264Rbsp(payload, length);
  H264BitReader r(rbsp.data(), rbsp.size());
  H264PpsSummary pps;
  if (!r.ReadExpGolomb(&pps.pps_id) || pps.pps_id >= 256) return std::nullopt;
  if (!r.ReadExpGolomb(&pps.sps_id) || pps.sps_id >= 32) return std::nullopt;
  if (!r.ReadFlag(&pps.entropy_coding_mode) || !r.ReadFlag(&pps.bottom_field_pic_order_in_frame_present)) {
    return std::nullopt;
  }
  uint32_t groups_minus1 = 0;
  if (!r.ReadExpGolomb(&groups_minus1) || groups_minus1 >= 8) return std::nullopt;
  if (groups_minus1 > 0) {
    uint32_t map_type = 0;
    uint32_t value = 0;
    if (!r.ReadExpGolomb(&map_type) || map_type >= 7) return std::nullopt;
    // Each slice group map type has its own layout: a run length per group for 0, two corners for
    // every group but the last for 2, a direction bit and a rate for 3 to 5, and an id per map
    // unit for 6. Type 1 adds nothing.
    if (map_type == 0) {
      for (uint32_t i = 0; i <= groups_minus1; ++i) {
        if (!r.ReadExpGolomb(&value)) return std::nullopt;
      }
    } else if (map_type == 2) {
      for (uint32_t i = 0; i < groups_minus1; ++i) {
        if (!r.ReadExpGolomb(&value) || !r.ReadExpGolomb(&value)) return std::nullopt;
      }
    } else if (map_type >= 3 && map_type <= 5) {
      if (!r.SkipBits(1) || !r.ReadExpGolomb(&value)) return std::nullopt;
    } else if (map_type == 6) {
      uint32_t units_minus1 = 0;
      if (!r.ReadExpGolomb(&units_minus1)) return std::nullopt;
      // With three groups each id takes 2 bits, so 99 map units take 198. The sum is 64-bit
      // because units_minus1 can be close to 2^32.
      const uint64_t bits = (uint64_t{units_minus1} + 1) * CeilLog2(groups_minus1 + 1);
      if (!r.SkipBits(bits)) return std::nullopt;
    }
  }
  if (!r.ReadExpGolomb(&pps.num_ref_idx_l0_default_active_minus1) || pps.num_ref_idx_l0_default_active_minus1 >= 32 ||
      !r.ReadExpGolomb(&pps.num_ref_idx_l1_default_active_minus1) || pps.num_ref_idx_l1_default_active_minus1 >= 32) {
    return std::nullopt;
  }
  int32_t dropped = 0;
  // Of these fields, the second QP base, the chroma offset and two flags are dropped; slice
  // parsing stops before the deblocking fields one of those flags governs.
  if (!r.ReadFlag(&pps.weighted_pred) || !r.ReadBits(2, &pps.weighted_bipred_idc) ||
      !r.ReadSignedExpGolomb(&pps.pic_init_qp_minus26) || pps.pic_init_qp_minus26 < -26 ||
      pps.pic_init_qp_minus26 > 25 || !r.ReadSignedExpGolomb(&dropped) || !r.ReadSignedExpGolomb(&dropped) ||
      !r.SkipBits(2) || !r.ReadFlag(&pps.redundant_pic_cnt_present)) {
    return std::nullopt;
  }
  return pps;
}

// Looks only at what precedes the first slice. The last SPS found there wins, even if it fails to
// parse and leaves nullopt; with no SPS the caller's summary stays as it was.
void FindH264SpsSummary(std::optional<H264SpsSummary>& summary, const uint8_t* data, size_t length) {
  for (std::span<const uint8_t> nal : FindH264NalUnits(data, length)) {
    if (nal.empty()) continue;
    const uint8_t type = nal[0] & 0x1F;
    if (type == kNalSliceNonIdr || type == kNalSliceIdr) return;
    if (type == kNalSps) summary = ParseH264Sps(nal.data() + 1, nal.size() - 1);
  }
}

void H264BitstreamParser::ParseBitstream(const uint8_t* data, size_t length) {
  // Cleared before the input check, so an empty or null buffer also drops the previous slice's
  // result, while the parameter sets stay.
  last_slice_qp_delta_.reset();
  if (data == nullptr || length <= 2) return;
  for (std::span<const uint8_t> nal : FindH264NalUnits(data, length)) {
    if (nal.empty()) continue;
    const uint8_t type = nal[0] & 0x1F;
    if (type == kNalPps) {
      // One PPS and one SPS are held at a time. A set that fails to parse still replaces the old
      // one with nullopt, and slices are then rejected until a good one arrives.
      pps_ = ParseH264Pps(nal.data() + 1, nal.size() - 1);
    } else if (type == kNalSps) {
      sps_ = ParseH264Sps(nal.data() + 1, nal.size() - 1);
    } else if (type == kNalSliceNonIdr || type == kNalSliceIdr) {
      ParseSliceHeader(nal);
    }
  }
}

// Adds the PPS base and the slice delta to 26: a base of -3 and a delta of 5 give 28. Each part is
// range-checked when parsed, but their sum can still leave 0 to 51.
std::optional<int> H264BitstreamParser::GetLastSliceQp() const {
  if (!pps_ || !last_slice_qp_delta_) return std::nullopt;
  const int qp = 26 + pps_->pic_init_qp_minus26 + *last_slice_qp_delta_;
  if (qp < 0 || qp > 51) return std::nullopt;
  return qp;
}

void H264BitstreamParser::Reset() {
  sps_.reset();
  pps_.reset();
  last_slice_qp_delta_.reset();
}

// Reads a slice header as far as its QP delta. The stored delta is cleared first, so after several
// slices the result belongs to the last one, and is empty if that one failed.
bool H264BitstreamParser::ParseSliceHeader(std::span<const uint8_t> nal) {
  last_slice_qp_delta_.reset();
  if (!sps_ || !pps_ || nal.size() < 2) return false;
  const H264SpsSummary& sps = *sps_;
  const H264PpsSummary& pps = *pps_;
  const uint8_t nal_ref_idc = (nal[0] >> 5) & 3;
  const bool idr = (nal[0] & 0x1F) == kNalSliceIdr;
  // Here the NAL header byte is unescaped along with the payload, so the reader starts one byte
  // in.
  const std::vector<uint8_t> rbsp = UnescapeH264Rbsp(nal.data(), nal.size());
  H264BitReader r(rbsp.data() + 1, rbsp.size() - 1);
  uint32_t value = 0;
  int32_t signed_value = 0;
  uint32_t slice_type = 0;
  uint32_t pps_id = 0;
  if (!r.ReadExpGolomb(&value) || !r.ReadExpGolomb(&slice_type) || slice_type > 9 || !r.ReadExpGolomb(&pps_id)) {
    return false;
  }
  // The widths and optional fields below come from these two sets, so a slice that refers to
  // another id cannot be followed.
  if (pps_id != pps.pps_id || pps.sps_id != sps.sps_id) return false;
  const uint32_t kind = slice_type % 5;
  const bool is_b = kind == kSliceB;
  const bool is_p_or_sp = kind == kSliceP || kind == kSliceSp;
  if (sps.separate_colour_plane && !r.SkipBits(2)) return false;
  if (!r.SkipBits(sps.log2_max_frame_num)) return false;
  bool field_pic = false;
  if (!sps.frame_mbs_only) {
    if (!r.ReadFlag(&field_pic)) return false;
    if (field_pic && !r.SkipBits(1)) return false;
  }
  if (idr && !r.ReadExpGolomb(&value)) return false;
  if (sps.pic_order_cnt_type == 0) {
    if (!r.SkipBits(sps.log2_max_pic_order_cnt_lsb)) return false;
    if (pps.bottom_field_pic_order_in_frame_present && !field_pic && !r.ReadSignedExpGolomb(&signed_value)) return false;
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero) {
    if (!r.ReadSignedExpGolomb(&signed_value)) return false;
    if (pps.bottom_field_pic_order_in_frame_present && !field_pic && !r.ReadSignedExpGolomb(&signed_value)) return false;
  }
  if (pps.redundant_pic_cnt_present && !r.ReadExpGolomb(&value)) return false;
  if (is_b && !r.SkipBits(1)) return false;
  // The PPS defaults hold unless the slice overrides them. The weight table below needs these
  // counts to know how many entries to consume.
  uint32_t ref_l0 = pps.num_ref_idx_l0_default_active_minus1;
  uint32_t ref_l1 = pps.num_ref_idx_l1_default_active_minus1;
  if (is_p_or_sp || is_b) {
    bool override_flag = false;
    if (!r.ReadFlag(&override_flag)) return false;
    if (override_flag) {
      if (!r.ReadExpGolomb(&ref_l0) || ref_l0 >= 32) return false;
      if (is_b && (!r.ReadExpGolomb(&ref_l1) || ref_l1 >= 32)) return false;
    }
  }
  // Consumes one reference list's reordering commands. Commands 0 to 2 carry one operand each and
  // 3 ends the list; if 3 never comes, the reader runs out of bits and stops the loop.
  auto read_modifications = [&r]() {
    bool flag = false;
    if (!r.ReadFlag(&flag)) return false;
    if (!flag) return true;
    while (true) {
      uint32_t op = 0;
      uint32_t operand = 0;
      if (!r.ReadExpGolomb(&op)) return false;
      if (op == 3) return true;
      if (op > 3 || !r.ReadExpGolomb(&operand)) return false;
    }
  };
  if (kind != kSliceI && kind != kSliceSi && !read_modifications()) return false;
  if (is_b && !read_modifications()) return false;
  const uint32_t chroma_array_type = sps.separate_colour_plane ? 0 : sps.chroma_format_idc;
  // For B slices only mode 1 sends weights in the header; mode 2 derives them and has no table.
  if ((pps.weighted_pred && is_p_or_sp) || (pps.weighted_bipred_idc == 1 && is_b)) {
    if (!r.ReadExpGolomb(&value)) return false;
    if (chroma_array_type != 0 && !r.ReadExpGolomb(&value)) return false;
    auto read_weights = [&](uint32_t count_minus1) {
      for (uint32_t i = 0; i <= count_minus1; ++i) {
        bool flag = false;
        if (!r.ReadFlag(&flag)) return false;
        if (flag && (!r.ReadSignedExpGolomb(&signed_value) || !r.ReadSignedExpGolomb(&signed_value))) return false;
        if (chroma_array_type != 0) {
          if (!r.ReadFlag(&flag)) return false;
          // Four values are a weight and an offset for each of the two chroma planes.
          for (int j = 0; flag && j < 4; ++j) {
            if (!r.ReadSignedExpGolomb(&signed_value)) return false;
          }
        }
      }
      return true;
    };
    if (!read_weights(ref_l0)) return false;
    if (is_b && !read_weights(ref_l1)) return false;
  }
  // Reference marking is present only when nal_ref_idc is nonzero. An IDR slice has two flags
  // here; others may have a command list that ends with 0.
  if (nal_ref_idc != 0) {
    if (idr) {
      if (!r.SkipBits(2)) return false;
    } else {
      bool adaptive = false;
      if (!r.ReadFlag(&adaptive)) return false;
      while (adaptive) {
        uint32_t op = 0;
        if (!r.ReadExpGolomb(&op)) return false;
        if (op == 0) break;
        if (op > 6) return false;
        // Command 3 matches here and again two lines below, as it carries two operands. Command 5
        // matches none of these tests and has no operand.
        if ((op == 1 || op == 3) && !r.ReadExpGolomb(&value)) return false;
        if (op == 2 && !r.ReadExpGolomb(&value)) return false;
        if ((op == 3 || op == 6) && !r.ReadExpGolomb(&value)) return false;
        if (op == 4 && !r.ReadExpGolomb(&value)) return false;
      }
    }
  }
  if (pps.entropy_coding_mode && kind != kSliceI && kind != kSliceSi && !r.ReadExpGolomb(&value)) return false;
  int32_t qp_delta = 0;
  if (!r.ReadSignedExpGolomb(&qp_delta) || qp_delta < -51 || qp_delta > 51) return false;
  // Stored only once every earlier field has parsed, so GetLastSliceQp does not see a value from a
  // misread header that failed midway.
  last_slice_qp_delta_ = qp_delta;
  return true;
}

}  // namespace sorvane
