#pragma once

// An application thread that sends into a transport on 10 ms ticks until
// told to stop: the moving stamped picture at 30 fps on "screen", 10 ms of a
// 440 Hz tone on "mic" and a keystroke every 100 ms on "keyboard" (each
// where the transport has that stream). Calls after a teardown must return
// quietly, so it goes on calling until it ends.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/synthetic_picture.h"
#include "transport/ice_transport.h"

namespace sorvane::testing {

struct SendingOptions {
  uint32_t width = kPictureWidth;
  uint32_t height = kPictureHeight;
  bool audio = true;
  bool data = true;
  // Faint fresh noise over the whole luma plane each frame: detail that
  // takes all the bitrate a link allows, yet quantises away at a low one.
  bool noise = false;
};

class SendingThread {
 public:
  explicit SendingThread(std::shared_ptr<IceTransport> transport, SendingOptions options = {})
      : transport_(std::move(transport)), options_(options), thread_([this] { Run(); }) {}
  ~SendingThread() { Finish(0); }
  SendingThread(const SendingThread&) = delete;
  SendingThread& operator=(const SendingThread&) = delete;

  // Sends for `ticks` more ticks of 10 ms and waits for the thread's end.
  void Finish(int ticks) {
    remaining_ = ticks;
    if (thread_.joinable()) thread_.join();
  }
  // Pictures the transport took (SendVideoFrame returned 0).
  int pictures_sent() const { return pictures_sent_.load(); }

 private:
  void Run() {
    std::vector<uint8_t> picture(SyntheticPictureSize(options_.width, options_.height));
    std::vector<int16_t> tone(480);
    const std::string key = "key";
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; remaining_.load() != 0; ++tick) {
      if (remaining_.load() > 0) --remaining_;
      const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
      if (tick % 3 == 0) {
        DrawSyntheticPicture(tick / 3, options_.width, options_.height, picture.data());
        if (options_.noise) {
          for (size_t i = 0; i < static_cast<size_t>(options_.width) * options_.height; ++i) {
            noise_ ^= noise_ << 13;
            noise_ ^= noise_ >> 17;
            noise_ ^= noise_ << 5;
            picture[i] = static_cast<uint8_t>(picture[i] + (noise_ & 15));
          }
        }
        SorvaneVideoFrame frame{};
        frame.data = picture.data();
        frame.size = picture.size();
        frame.width = options_.width;
        frame.height = options_.height;
        frame.timestamp_us = now_us;
        if (transport_->SendVideoFrame(frame, "screen") == 0) ++pictures_sent_;
      }
      if (options_.audio) {
        for (size_t i = 0; i < tone.size(); ++i) {
          tone[i] = static_cast<int16_t>(6000.0 * std::sin(2.0 * M_PI * 440.0 * (tick * 480.0 + i) / 48000.0));
        }
        SorvaneAudioFrame audio{reinterpret_cast<const char*>(tone.data()), tone.size() * sizeof(int16_t), now_us};
        transport_->SendAudioFrame(audio, "mic");
      }
      if (options_.data && tick % 10 == 0) {
        transport_->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(key.data()), key.size(), "keyboard");
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<IceTransport> transport_;
  const SendingOptions options_;
  std::atomic<int> remaining_{-1};  // -1: until told
  std::atomic<int> pictures_sent_{0};
  uint32_t noise_ = 2463534242u;
  std::thread thread_;
};

}  // namespace sorvane::testing
