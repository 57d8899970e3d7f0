#pragma once

// A session's traffic record as the statistics panel shows it: written
// from the media library's traffic report on a library thread and from the
// host's "video_codec" message, read as value snapshots.

#include <cstdint>
#include <mutex>
#include <string>

#include "rtc/sorvane.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

struct TrafficClass {
  uint32_t inbound_bps = 0;
  uint32_t inbound_packets = 0;
  float loss = 0;
  uint32_t outbound_bps = 0;
  uint32_t outbound_packets = 0;
};

struct TrafficStatsSnapshot {
  TrafficClass video, audio, data, total;
  bool encrypted = false;
  double rtt_smoothed = -1;
  std::string encoder_names;  // at most 127 bytes
  std::string decoder_names;  // 127
  std::string local_address;  // 63
  std::string remote_address;  // 63
};

struct CodecTexts {
  std::string host_encoder;
  std::string decoder_names;
  std::string hevc_timeout_stream;
};

class TrafficStatsRecord {
 public:
  void Update(const SorvaneNetTrafficStats& report);
  // From the host's "video_codec" message.
  void SetHostCodec(const std::string& encoder, const std::string& hevc_timeout_stream);
  TrafficStatsSnapshot SnapshotTrafficStats() const;
  CodecTexts SnapshotCodecTexts() const;

 private:
  mutable std::mutex lock_;
  TrafficStatsSnapshot stats_ GUARDED_BY(lock_);
  std::string host_encoder_ GUARDED_BY(lock_);
  std::string hevc_timeout_stream_ GUARDED_BY(lock_);
};

}  // namespace brennvale
