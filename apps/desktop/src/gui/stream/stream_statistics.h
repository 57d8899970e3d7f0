#pragma once

// The stream window's network statistics panel: the texts, the latency
// average of the last second, and the synchronisation into the window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/stream/statistics_format.h"
#include "gui/ui/stream_window.h"
#include "runtime/traffic_stats_record.h"
#include "video_frames/video_latency.h"

namespace brennvale {

// What one pass reads of the session.
struct StreamStatisticsInputs {
  bool connected = false;
  TrafficStatsSnapshot traffic;
  CodecTexts codecs;
  int32_t connection_mode = -1;  // 0 direct, 1 relay
  std::optional<std::pair<std::string, uint32_t>> lan_endpoint;
  int64_t frame_width = 0;
  int64_t frame_height = 0;
  uint32_t presented_fps = 0;
  bool panel_open = false;
  std::optional<int32_t> decoded_fps;
  uint32_t decoded_width = 0;
  std::chrono::steady_clock::time_point last_decoded{};
  std::optional<int32_t> host_frame_rate;
  double rtt_ms = 0;
  bool rtt_valid = false;
  std::chrono::steady_clock::time_point rtt_time{};
  int32_t language = 1;
};

// Kept by the session between passes.
struct CachedLatency {
  std::optional<VideoLatencyAverage> value;
  std::optional<std::chrono::steady_clock::time_point> time;
};

void SyncStreamStatistics(ui::StreamWindow& window, const StreamStatisticsInputs& in, VideoLatencyStats& latency,
                          CachedLatency& cached, std::chrono::steady_clock::time_point now);

}  // namespace brennvale
