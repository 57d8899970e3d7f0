// Send pacing towards a browser over a 60 s session on a scripted clock:
// bytes per 100 ms interval against the controller's target of that
// interval (the anchor, read in the same run), with the encoder offering a
// little more than the target so the queue stays backlogged.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "common/testing/fake_steady_clock.h"
#include "transport/web_media_handler.h"

namespace sorvane {
namespace {

constexpr uint32_t kSsrc = 0x11223344;
constexpr size_t kPacketPayload = 1150;

// Splits the frame into fixed-size packets, rounding up: 5000 bytes become five packets with 5750
// payload bytes, and 0 gives an empty batch. The caller's seq runs on across frames and wraps at
// 65536.
rtc::message_vector Frame(uint16_t& seq, bool key, size_t bytes) {
  rtc::message_vector batch;
  for (size_t sent = 0; sent < bytes; sent += kPacketPayload) {
    auto m = rtc::make_message(size_t{12 + kPacketPayload});
    auto* p = reinterpret_cast<uint8_t*>(m->data());
    p[0] = 0x80, p[1] = 96, p[2] = static_cast<uint8_t>(seq >> 8), p[3] = static_cast<uint8_t>(seq);
    // Big-endian SSRC; it has to match kSsrc, the stream registered with the handler.
    p[8] = 0x11, p[9] = 0x22, p[10] = 0x33, p[11] = 0x44;
    // H.264 NAL headers: 0x65 is an IDR slice, 0x41 a non-IDR one. Only the first packet of a key
    // frame carries the IDR type.
    p[12] = key && sent == 0 ? 0x65 : 0x41;
    ++seq;
    batch.push_back(std::move(m));
  }
  return batch;
}

void BM_WebPacingAccuracy(benchmark::State& state) {
  double sent_total = 0, anchor_total = 0, frames_total = 0, intervals_total = 0, worst = 0;
  for (auto _ : state) {
    FakeSteadyClock clock;
    WebMediaHandler handler(WebMediaHandler::Options{clock.Source(), [] { return int64_t{0}; }, false});
    handler.AddStream(kSsrc, nullptr);
    handler.SetQueueWindowMs(1000);
    uint64_t sent_bytes = 0;
    const rtc::message_callback count = [&sent_bytes](rtc::message_ptr m) {
      // Counts the per-packet overhead as well as the message size.
      sent_bytes += m->size() + WebMediaHandler::kPacketOverhead;
    };
    uint16_t seq = 0;
    for (int interval = 0; interval < 600; ++interval) {
      // Bits per second to bytes per 100 ms: 8,000,000 bps gives 100,000 bytes.
      const double anchor = handler.GetStats(0).target_bps / 8.0 / 10.0;
      const uint64_t before = sent_bytes;
      bool backlogged = true;
      for (int round = 0; round < 20; ++round) {
        const int64_t ms = interval * 100 + round * 5;
        // Multiplying by 80 turns the anchor back into bits per second, so the browser reports
        // receiving exactly the target, with no loss.
        if (ms % 500 == 0) handler.OnBrowserReport(0, 100, 20, false, anchor * 80, 10, 5, 30);
        // With 5 ms steps exactly one round falls in each 33 ms period (0, 35, 70, 100), about 30
        // frames a second.
        if (ms % 33 < 5 && handler.AllowFrame(kSsrc)) {
          const bool key = handler.TakeKeyFrameRequest(kSsrc) || ms % 2000 < 5;
          const size_t bytes = static_cast<size_t>(1.05 * handler.GetStats(kSsrc).target_bps / 8.0 / 30.0);
          auto frame = Frame(seq, key, bytes);
          handler.outgoing(frame, count);
          frames_total += 1;
        }
        // Time moves before the round, so each one sees 5 ms elapsed; no worker thread runs here.
        clock.Advance(std::chrono::milliseconds(5));
        handler.PaceRound();
        backlogged = backlogged && handler.queued_bytes() > 0;
      }
      // One empty queue discards the interval, because the offered load then limits sending rather
      // than the pacer. The first second is skipped too.
      if (!backlogged || interval < 10) continue;
      const double sent = static_cast<double>(sent_bytes - before);
      sent_total += sent;
      anchor_total += anchor;
      intervals_total += 1;
      worst = std::max(worst, std::abs(sent / anchor - 1.0));
    }
  }
  state.counters["ratio"] = anchor_total > 0 ? sent_total / anchor_total : 0;
  state.counters["worst_interval_error"] = worst;
  state.counters["backlogged_intervals"] = intervals_total / static_cast<double>(state.iterations());
  // Averages over all 600 intervals, including those left out of the ratio.
  state.counters["frames_per_interval"] = frames_total / static_cast<double>(state.iterations()) / 600.0;
}
BENCHMARK(BM_WebPacingAccuracy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace sorvane
