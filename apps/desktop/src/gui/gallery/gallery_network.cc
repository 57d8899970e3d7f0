#include "gui/gallery/gallery_network.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "gui/main_window/device_list.h"
#include "gui/stream/statistics_format.h"
#include "i18n/translation.h"
#include "lan/endpoints.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

constexpr const char* kUnknown = "\u2014";

bool Live(const gui_detail::RemoteSession& session) {
  return !session.closing.load() && session.status.load() == 1 && session.connected.load();
}

int64_t Nanoseconds(GalleryNetworkRows::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string FormatNetworkLatency(double mean_ms) {
  if (mean_ms < 1) return "<1 ms";
  return std::to_string(static_cast<long long>(std::llround(mean_ms))) + " ms";
}

std::string FormatNetworkLoss(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", std::clamp(fraction, 0.0, 1.0) * 100);
  return text;
}

GalleryNetworkRows::GalleryNetworkRows(ui::MainWindow& hub, const LarvionWorkspace& workspace, Sessions& sessions,
                                       std::shared_ptr<ui::VectorModel<ui::GalleryNetworkDevice>>& rows)
    : hub_(hub), workspace_(workspace), sessions_(sessions), rows_(rows) {}

bool GalleryNetworkRows::Refresh(Clock::time_point now, bool shown) {
  if (!shown || !hub_.get_gallery_network_dialog_open()) return false;
  if (refreshed_ != Clock::time_point{} && now - refreshed_ <= kInterval) return false;
  refreshed_ = now;

  std::vector<std::string> ids;
  for (const std::shared_ptr<gui_detail::RemoteSession>& session : sessions_.All()) {
    if (Live(*session)) ids.push_back(session->remote_id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<ui::GalleryNetworkDevice> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    // It may have gone since the list was taken.
    std::shared_ptr<gui_detail::RemoteSession> session = sessions_.Find(id);
    if (!session || !Live(*session)) continue;
    rows.push_back(Row(*session, now));
  }

  if (rows_->RowCount() != rows.size()) {
    rows_ = std::make_shared<ui::VectorModel<ui::GalleryNetworkDevice>>(std::move(rows));
    hub_.set_gallery_network_devices(rows_);
  } else {
    for (size_t i = 0; i < rows.size(); ++i) rows_->set_row_data(i, std::move(rows[i]));
  }
  return true;
}

ui::GalleryNetworkDevice GalleryNetworkRows::Row(gui_detail::RemoteSession& session, Clock::time_point now) const {
  const int32_t language = sessions_.Language();
  // The gallery knows a session by its wall key; the device key is the
  // trust store's and no name.
  const std::string& key = session.WallKey();
  ui::GalleryNetworkDevice row;
  row.name = sessions_.DisplayName(key);

  const bool lan = session.lan_endpoint.has_value();
  if (lan) {
    const auto stored = workspace_.lan_endpoints.find(key);
    row.id_text = stored != workspace_.lan_endpoints.end()
                      ? stored->second
                      : lan::FormatEndpoint(session.lan_endpoint->address,
                                            static_cast<uint32_t>(session.lan_endpoint->port));
  } else {
    row.id_text = DeviceListSync::FormatDeviceId(session.remote_id);
  }

  const char* route = "直连";
  if (!lan) {
    const int32_t mode = session.traversal_mode.load();
    route = mode == 2 ? "等待统计" : mode != 0 ? "中继" : "直连";
  }
  const bool waiting = std::string_view(route) == "等待统计";
  const bool direct = std::string_view(route) == "直连";
  row.route = LookupTranslation(route, language);

  const int64_t now_ns = Nanoseconds(now);
  std::optional<VideoLatencyAverage> latency = session.preview_latency->AverageLatency(now_ns);
  if (!latency || latency->samples == 0) latency = session.video_latency->AverageLatency(now_ns);
  row.latency = latency && latency->samples > 0 ? FormatNetworkLatency(latency->mean_ms) : kUnknown;

  const gui_detail::ReceivedVideoStats::Snapshot picture = session.video_stats.Read();
  bool fps_known = picture.fps_valid;
  uint32_t fps = picture.fps;
  // A picture that stopped arriving shows no rate.
  if (picture.width >= 1 && now - picture.last_frame >= std::chrono::seconds(1)) {
    fps_known = true;
    fps = 0;
  }
  row.resolution = picture.width > 0 && picture.height > 0
                       ? std::to_string(picture.width) + " \u00d7 " + std::to_string(picture.height)
                       : kUnknown;
  row.fps = fps_known ? std::to_string(fps) + " FPS" : kUnknown;

  const CodecTexts codecs = session.traffic_record.SnapshotCodecTexts();
  row.encoder = codecs.host_encoder.empty() ? kUnknown : codecs.host_encoder;
  row.decoder = codecs.decoder_names.empty() ? kUnknown : codecs.decoder_names;

  const int64_t report_ms = session.net_stats.Read().report_time_ms;
  const TrafficStatsSnapshot report = session.traffic_record.SnapshotTrafficStats();
  const int64_t now_ms = now_ns / 1'000'000;
  const bool fresh = report_ms > 0 && now_ms - report_ms < kFreshReportMs;
  row.encryption_known = fresh;
  row.encrypted = fresh && report.encrypted;
  row.down_rate = row.up_rate = row.loss = kUnknown;
  if (!waiting && fresh) {
    row.down_rate = FormatBitrate(report.total.inbound_bps);
    row.up_rate = FormatBitrate(report.total.outbound_bps);
    if (report.total.inbound_packets != 0 && std::isfinite(report.total.loss))
      row.loss = FormatNetworkLoss(report.total.loss);
  }
  if (fresh && direct) {
    row.local_endpoint = report.local_address;
    row.remote_endpoint = report.remote_address;
  }
  return row;
}

}  // namespace brennvale
