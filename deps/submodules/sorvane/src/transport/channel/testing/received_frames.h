/*
 * Builds RTP packets from raw fields and records what a receiver hands back on its own threads.
 * The functions returned by callback() and send() capture `this`, so a sink or recorder has to
 * outlive the receiver holding them. Each append and notify happens under the mutex, and the
 * waiting calls test their condition again at every notification until the timeout.
 */
#pragma once

// RTP datagrams made by hand and a frame sink the test thread can wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/media_codec.h"
#include "rtp/rtp_packet.h"

namespace sorvane::testing {

inline std::vector<uint8_t> RtpBytes(uint8_t payload_type, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                                     const std::vector<uint8_t>& payload) {
  // 0x80 is RTP version 2 without padding, extension or CSRCs. The marker is the top bit of the
  // second byte, so type 96 with the marker gives 0xE0.
  std::vector<uint8_t> out = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type)};
  AppendU16(out, seq);
  AppendU32(out, ts);
  AppendU32(out, ssrc);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline RtpPacket RtpOf(const std::vector<uint8_t>& bytes) {
  RtpPacket p;
  p.Build(bytes.data(), bytes.size());
  return p;
}

class FrameSink {
 public:
  std::function<void(std::unique_ptr<ReceivedFrame>)> callback() {
    return [this](std::unique_ptr<ReceivedFrame> frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copies the bytes, because the frame is destroyed when this call returns.
      frames_.emplace_back(frame->buffer.data(), frame->buffer.data() + frame->size);
      capture_times_.push_back(frame->timestamp);
      changed_.notify_all();
    };
  }
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Frames beyond `n` satisfy the wait too; false means the timeout passed first.
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int64_t> capture_times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_times_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<int64_t> capture_times_;
};

// Records RTCP datagrams the receiver sends.
class RtcpRecorder {
 public:
  std::function<int(const uint8_t*, size_t)> send() {
    return [this](const uint8_t* data, size_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      datagrams_.emplace_back(data, data + size);
      changed_.notify_all();
      return 0;
    };
  }
  // Packets of one RTCP type (and feedback format) seen so far.
  size_t Count(uint8_t type, int format = -1);
  bool WaitFor(uint8_t type, int format, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Uses CountLocked, because the wait already holds mutex_ and Count would lock it a second
    // time.
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(type, format) >= n; });
  }
  std::vector<std::vector<uint8_t>> datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }

 private:
  // The caller must hold mutex_.
  size_t CountLocked(uint8_t type, int format);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> datagrams_;
};

}  // namespace sorvane::testing
