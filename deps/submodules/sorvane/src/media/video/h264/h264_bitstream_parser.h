#pragma once

// A small reader of H.264 bit streams: the SPS facts the decoder needs for
// colour normalisation, and the last slice QP an encoder reports. It never
// decodes pictures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvane {

struct H264SpsSummary {
  uint32_t sps_id = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool full_range = false;
  bool matrix_bt709 = false;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t log2_max_frame_num = 4;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool frame_mbs_only = true;
};

struct H264PpsSummary {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  bool entropy_coding_mode = false;
  bool bottom_field_pic_order_in_frame_present = false;
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  bool redundant_pic_cnt_present = false;
};

// Copy with every 00 00 03 turned into 00 00.
std::vector<uint8_t> UnescapeH264Rbsp(const uint8_t* data, size_t length);

// NAL units (header byte first) of an Annex-B buffer, in order.
std::vector<std::span<const uint8_t>> FindH264NalUnits(const uint8_t* data, size_t length);

// Payloads start after the one-byte NAL header.
std::optional<H264SpsSummary> ParseH264Sps(const uint8_t* payload, size_t length);
std::optional<H264PpsSummary> ParseH264Pps(const uint8_t* payload, size_t length);

// Replaces `summary` with every SPS found before the unit's first slice.
void FindH264SpsSummary(std::optional<H264SpsSummary>& summary, const uint8_t* data, size_t length);

class H264BitstreamParser {
 public:
  void ParseBitstream(const uint8_t* data, size_t length);
  std::optional<int> GetLastSliceQp() const;
  void Reset();

  const std::optional<H264SpsSummary>& sps() const { return sps_; }
  const std::optional<H264PpsSummary>& pps() const { return pps_; }

 private:
  bool ParseSliceHeader(std::span<const uint8_t> nal);

  std::optional<H264SpsSummary> sps_;
  std::optional<H264PpsSummary> pps_;
  std::optional<int32_t> last_slice_qp_delta_;
};

}  // namespace sorvane
