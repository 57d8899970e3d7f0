#include "runtime/traffic_stats_record.h"

#include <cstring>

namespace brennvale {

namespace {

TrafficClass Copy(const SorvaneTrafficCounters& c) {
  return {c.inbound_bitrate_bps, c.inbound_packets, c.inbound_loss_rate, c.outbound_bitrate_bps, c.outbound_packets};
}

// A fixed-size text of the report, cut to what the snapshot keeps.
std::string Bounded(const char* text, size_t capacity, size_t keep) {
  return std::string(text, strnlen(text, capacity)).substr(0, keep);
}

}  // namespace

void TrafficStatsRecord::Update(const SorvaneNetTrafficStats& r) {
  std::lock_guard lock(lock_);
  stats_.video = Copy(r.video);
  stats_.audio = Copy(r.audio);
  stats_.data = Copy(r.data);
  stats_.total = Copy(r.total);
  stats_.encrypted = r.srtp_ready != 0;
  stats_.rtt_smoothed = r.rtt_ms;
  stats_.encoder_names = Bounded(r.video_encoder_names, sizeof r.video_encoder_names, 127);
  stats_.decoder_names = Bounded(r.video_decoder_names, sizeof r.video_decoder_names, 127);
  stats_.local_address = Bounded(r.local_endpoint, sizeof r.local_endpoint, 63);
  stats_.remote_address = Bounded(r.remote_endpoint, sizeof r.remote_endpoint, 63);
}

void TrafficStatsRecord::SetHostCodec(const std::string& encoder, const std::string& hevc_timeout_stream) {
  std::lock_guard lock(lock_);
  host_encoder_ = encoder;
  hevc_timeout_stream_ = hevc_timeout_stream;
}

TrafficStatsSnapshot TrafficStatsRecord::SnapshotTrafficStats() const {
  std::lock_guard lock(lock_);
  return stats_;
}

CodecTexts TrafficStatsRecord::SnapshotCodecTexts() const {
  std::lock_guard lock(lock_);
  return {host_encoder_, stats_.decoder_names, hevc_timeout_stream_};
}

}  // namespace brennvale
