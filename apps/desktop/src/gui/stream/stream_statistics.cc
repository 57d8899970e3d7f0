/*
 * Turns one reading of a stream session into the texts of the statistics panel. The table rows and
 * the decode and target frame rates are written only while the panel is open; the other texts are
 * written on each call, with latency and round-trip time falling back to a dash when it is closed.
 * The caller supplies the time and owns the CachedLatency, which has to survive between calls for
 * the once-a-second average to work.
 */
#include "gui/stream/stream_statistics.h"

#include <cmath>
#include <cstdio>

#include "i18n/translation.h"
#include "lan/endpoints.h"

namespace brennvale {

namespace {

using std::chrono::steady_clock;

constexpr const char* kNone = "—";

std::string TextOr(const std::string& text, bool use) { return use && !text.empty() ? text : kNone; }

void AddStatsRow(std::vector<ui::NetworkStatsRow>& rows, const std::string& label, const TrafficClass& c) {
  rows.push_back({label, FormatBitrate(c.inbound_bps), FormatBitrate(c.outbound_bps), FormatLoss(c.loss)});
}

// The rows go to the window only when a text changed.
void ReconcileStatsRows(ui::StreamWindow& window, const std::vector<ui::NetworkStatsRow>& rows) {
  if (window.get_stats_rows() != rows) window.set_stats_rows(rows);
}

}  // namespace

std::string FormatBitrate(uint32_t bps) {
  char text[32];
  // Whole kbps are cut, not rounded, so 999999 gives "999 kbps" and can't read "1000 kbps". Mbps
  // are rounded to one decimal: 12345678 gives "12.3 Mbps".
  if (bps < 1000) {
    std::snprintf(text, sizeof text, "%u bps", bps);
  } else if (bps < 1000000) {
    std::snprintf(text, sizeof text, "%u kbps", bps / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f Mbps", double(bps) / 1e6);
  }
  return text;
}

std::string FormatLoss(float ratio) {
  // The negated comparison also sends NaN to "0%", which a plain ratio < 0.01f would let through.
  // Nothing caps the top: 2.5 gives "250%".
  if (!(ratio >= 0.01f)) return "0%";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", double(ratio) * 100.0);
  return text;
}

std::string FormatResolution(int64_t width, int64_t height) {
  return std::to_string(width) + " \u00D7 " + std::to_string(height);
}

void SyncStreamStatistics(ui::StreamWindow& window, const StreamStatisticsInputs& in, VideoLatencyStats& latency,
                          CachedLatency& cached, steady_clock::time_point now) {
  const TrafficStatsSnapshot& t = in.traffic;
  window.set_stats_remote_encoder_text(TextOr(in.codecs.host_encoder, in.connected));
  window.set_stats_local_decoder_text(TextOr(in.codecs.decoder_names, in.connected));
  window.set_stats_encryption_enabled(in.connected && t.encrypted);

  std::vector<ui::NetworkStatsRow> rows;
  rows.reserve(4);
  AddStatsRow(rows, LocalizeText("video", in.language), t.video);
  AddStatsRow(rows, LocalizeText("audio", in.language), t.audio);
  AddStatsRow(rows, LocalizeText("data", in.language), t.data);
  AddStatsRow(rows, LocalizeText("total", in.language), t.total);
  // A new model makes the toolkit draw the whole window again, also while
  // no panel shows it: closed, the rows wait for the pass that opens it.
  if (in.panel_open) ReconcileStatsRows(window, rows);

  window.set_stats_resolution_text(FormatResolution(in.frame_width, in.frame_height));
  window.set_stats_mode_text(in.connection_mode == 0   ? LocalizeText("connection_mode_direct", in.language)
                             : in.connection_mode == 1 ? LocalizeText("connection_mode_relay", in.language)
                                                       : std::string(kNone));
  // Both endpoint texts stay blank unless the session is connected and direct. An empty remote
  // address also keeps the LAN name from standing alone before the arrow.
  const bool direct = in.connected && in.connection_mode == 0;
  window.set_stats_local_endpoint_text(direct ? t.local_address : "");
  std::string remote = direct ? t.remote_address : "";
  if (!remote.empty() && in.lan_endpoint && lan::IsValidHostName(in.lan_endpoint->first))
    remote = lan::FormatEndpoint(in.lan_endpoint->first, in.lan_endpoint->second) + " \u2192 " + remote;
  window.set_stats_remote_endpoint_text(remote);
  window.set_stats_display_fps_text(std::to_string(in.presented_fps));

  if (in.panel_open) {
    std::optional<int32_t> fps = in.decoded_fps;
    // Without this the last rate would stay up after decoding stops: with a decoded width above 0,
    // a gap of one second or more shows 0.
    if (in.decoded_width > 0 && now - in.last_decoded >= std::chrono::seconds(1)) fps = 0;
    window.set_stats_decode_fps_text(fps ? std::to_string(*fps) : kNone);
    window.set_stats_target_fps_text(in.host_frame_rate ? std::to_string(*in.host_frame_rate) : kNone);
  }

  if (in.panel_open && in.connected) {
    // More than 999999999 ns means a full second or longer. The time is stamped whatever the
    // average gave, so an empty result also waits a second before the next try.
    if (!cached.time || now - *cached.time > std::chrono::nanoseconds(999999999)) {
      cached.value = latency.AverageLatency(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
      cached.time = now;
    }
  } else {
    // With both dropped, the first pass after the panel opens again computes a new average at
    // once.
    cached.time.reset();
    cached.value.reset();
  }
  window.set_stats_video_latency_text(cached.value ? std::to_string(std::llround(cached.value->mean_ms)) + " ms"
                                                   : kNone);

  std::string rtt = kNone;
  // The bound admits ages under three seconds; at exactly three the dash stays.
  if (in.panel_open && in.connected && in.rtt_valid && now - in.rtt_time <= std::chrono::nanoseconds(2999999999)) {
    rtt = in.rtt_ms < 1 ? "<1 ms" : std::to_string(std::llround(in.rtt_ms)) + " ms";
  }
  window.set_stats_rtt_text(rtt);
}

}  // namespace brennvale
