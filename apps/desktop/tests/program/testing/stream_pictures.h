#pragma once

// Synthetic pictures through a live session into the program's stream
// window: the rig's host sends pictures stamped with their frame number, and
// a screenshot of the stream window reads the stamp back.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/testing/synthetic_picture.h"
#include "gui/main_window/testing/connect_session_rig.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "rtc/sorvane.h"
#include "tests/program/testing/program_session.h"

namespace brennvale::testing {

// The picture's background (luma 40, limited range) as the screen shows it.
constexpr uint32_t kPictureDark = 0x1c1c1c;

// Where the synthetic picture lies in a stream window: found by its dark
// background inside the window.
inline ui::testing::Box StreamPictureBox(const ui::Image& shot, const ProgramSession::ShownWindow& window) {
  return ui::testing::FindColour(shot, window.x, window.y, window.x + window.width, window.y + window.height,
                                 kPictureDark, 6, 24);
}

// The synthetic picture as a stream window shows it, read back at the
// picture's own scale (the green channel stands in for luma; the picture
// has no colour).
inline sorvane::testing::PictureCheck ReadStreamPicture(const ui::Image& shot,
                                                        const ProgramSession::ShownWindow& window) {
  using sorvane::testing::kPictureHeight;
  using sorvane::testing::kPictureWidth;
  const ui::testing::Box box = StreamPictureBox(shot, window);
  if (!box.found()) return {};
  const double sx = double(box.right - box.left + 1) / kPictureWidth;
  const double sy = double(box.bottom - box.top + 1) / kPictureHeight;
  std::vector<uint8_t> plane(sorvane::testing::SyntheticPictureSize(kPictureWidth, kPictureHeight), 128);
  for (uint32_t y = 0; y < kPictureHeight; ++y) {
    for (uint32_t x = 0; x < kPictureWidth; ++x) {
      const uint32_t rgb = ui::testing::PixelAt(shot, box.left + int((x + 0.5) * sx), box.top + int((y + 0.5) * sy));
      plane[size_t(y) * kPictureWidth + x] = uint8_t((rgb >> 8) & 0xff);
    }
  }
  return sorvane::testing::CheckSyntheticPicture(plane.data(), plane.size(), kPictureWidth, kPictureHeight);
}

// One stamped picture to every active controller of the rig's host per
// interval, remembering when each frame number was handed to the library.
class StampedPictureSender {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StampedPictureSender(std::chrono::milliseconds interval = std::chrono::milliseconds(33))
      : interval_(interval) {}

  // Sends when the interval is up and there is a controller.
  void Send(ConnectSessionRig& rig) {
    const auto now = Clock::now();
    if (now < next_) return;
    const std::vector<std::string> controllers = rig.host().ActiveControllers();
    if (controllers.empty()) return;
    next_ = now + interval_;
    const int number = next_number_++;
    sorvane::testing::DrawSyntheticPicture(number, sorvane::testing::kPictureWidth,
                                           sorvane::testing::kPictureHeight, picture_.data());
    sent_at_[number] = now;
    for (const std::string& id : controllers) {
      rig.host().WithControllerPeer(
          id,
          [&](SorvanePeer* peer, const std::string& remote) {
            SorvaneVideoFrame frame{};
            frame.data = picture_.data();
            frame.size = picture_.size();
            frame.width = sorvane::testing::kPictureWidth;
            frame.height = sorvane::testing::kPictureHeight;
            frame.timestamp_us = SorvaneGetSystemTimeMicros(peer);
            return SorvaneSendVideoFrameToPeer(peer, &frame, "Display1", remote.c_str(), remote.size());
          },
          false);
    }
  }
  // When frame `number` was sent; the epoch when it never was.
  Clock::time_point SentAt(int number) const {
    const auto it = sent_at_.find(number);
    return it == sent_at_.end() ? Clock::time_point{} : it->second;
  }
  int FramesSent() const { return next_number_; }

 private:
  std::chrono::milliseconds interval_;
  std::vector<uint8_t> picture_ = std::vector<uint8_t>(
      sorvane::testing::SyntheticPictureSize(sorvane::testing::kPictureWidth, sorvane::testing::kPictureHeight));
  int next_number_ = 0;
  Clock::time_point next_{};
  std::unordered_map<int, Clock::time_point> sent_at_;
};

}  // namespace brennvale::testing
