// Real sessions of two peers of the function interface through our
// signalling server on loopback, with the media transport end to end (ICE,
// DTLS, SRTP, the controller, the codecs and the reliable streams the files
// use): started and ended over and over from either side, and ended while
// connecting and while a file moves. The ThreadSanitizer stage runs it for
// the races of a session's end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/native_ice_transport.h"
#include "api/testing/synthetic_picture.h"
#include "api/transport_registry.h"
#include "rtc/sorvane.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;
using brennvale::testing::WaitUntil;

constexpr char kHostId[] = "123456789@hostpw";
constexpr char kHostTransmission[] = "123456789";
constexpr char kGuestId[] = "C-987654321";
constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr size_t kAudioSamples = 480;  // 10 ms of 48 kHz mono
constexpr size_t kChunkBytes = 16 * 1024;
constexpr size_t kFileBytes = 6 * kChunkBytes;
// Bounds for a slow build (ThreadSanitizer runs several times slower).
constexpr auto kConnectTimeout = 30s;
constexpr auto kMediaTimeout = 20s;
constexpr auto kEndTimeout = 15s;
constexpr auto kDestroyBound = 10s;
// A login refused for an ID still held comes again only after the server's
// 10 s login time-out.
constexpr auto kLoginAgainBound = 5s;

uint8_t FileByte(uint32_t seed, size_t offset) { return static_cast<uint8_t>(seed * 131 + offset * 7 + offset / 251); }

// FNV-1a, continued across chunks.
uint64_t Fnv(uint64_t hash, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<uint8_t>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}
constexpr uint64_t kFnvBasis = 14695981039346656037ull;

uint64_t FileHash(uint32_t seed, size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(FileByte(seed, i));
  return Fnv(kFnvBasis, bytes.data(), bytes.size());
}

// What one created peer's callbacks saw; its user data. Kept until the test
// ends, so a callback after its peer's teardown is counted, not a crash.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> signal_statuses;
  std::vector<std::pair<int32_t, std::string>> connection_statuses;
  int video_ok = 0;
  int video_bad = 0;
  int audio_buffers = 0;
  size_t file_bytes = 0;
  uint64_t file_hash = kFnvBasis;
  std::vector<std::string> feedback;
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
  std::atomic<int> wrong_user_data{0};
  Events* self = this;

  // False for a callback that must not have come.
  bool Enter(void* user_data) {
    if (user_data != self) wrong_user_data++;
    if (destroyed.load()) {
      after_destroy++;
      return false;
    }
    return true;
  }
  template <typename F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  template <typename P>
  bool WaitFor(std::chrono::milliseconds timeout, P&& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  void ResetMedia() {
    std::lock_guard lock(mutex);
    video_ok = video_bad = audio_buffers = 0;
    file_bytes = 0;
    file_hash = kFnvBasis;
    feedback.clear();
  }
  size_t StatusMark() {
    std::lock_guard lock(mutex);
    return connection_statuses.size();
  }
  // Under mutex: the first remote id reported with `status` since `mark`.
  std::string StatusSinceLocked(size_t mark, int32_t status) const {
    for (size_t i = mark; i < connection_statuses.size(); ++i) {
      if (connection_statuses[i].first == status) return connection_statuses[i].second;
    }
    return {};
  }
  std::string Statuses() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& [status, id] : connection_statuses) text += std::to_string(status) + ":" + id + " ";
    return text;
  }
};

Events& Of(void* user_data) { return *static_cast<Events*>(user_data); }

void OnSignalStatus(int32_t status, const char*, size_t, void* user_data) {
  Events& e = Of(user_data);
  if (!e.Enter(user_data)) return;
  e.Update([&] { e.signal_statuses.push_back(status); });
}

void OnConnectionStatus(SorvaneConnectionStatus status, const char* id, size_t size, void* user_data) {
  Events& e = Of(user_data);
  if (!e.Enter(user_data)) return;
  e.Update([&] { e.connection_statuses.emplace_back(status, std::string(id ? id : "", id ? size : 0)); });
}

void OnSignalMessage(const char*, size_t, void* user_data) { Of(user_data).Enter(user_data); }

void OnNetStatus(const char*, size_t, SorvaneTraversalMode, const SorvaneNetTrafficStats*, const char*, size_t,
                 void* user_data) {
  Of(user_data).Enter(user_data);
}

void OnVideo(const SorvaneDecodedVideoFrame* frame, const char*, size_t, const char*, size_t, void* user_data) {
  Events& e = Of(user_data);
  if (!e.Enter(user_data)) return;
  const bool ok = frame && frame->data && frame->width == static_cast<int32_t>(kWidth) &&
                  frame->height == static_cast<int32_t>(kHeight) &&
                  testing::CheckSyntheticPicture(frame->data, frame->size, kWidth, kHeight).ok;
  e.Update([&] { ++(ok ? e.video_ok : e.video_bad); });
}

void OnAudio(const char*, size_t size, const char*, size_t, const char*, size_t, void* user_data) {
  Events& e = Of(user_data);
  if (!e.Enter(user_data)) return;
  if (size > 0) e.Update([&] { ++e.audio_buffers; });
}

void OnData(const char* data, size_t size, const char*, size_t, const char* label, size_t label_size,
            void* user_data) {
  Events& e = Of(user_data);
  if (!e.Enter(user_data)) return;
  const std::string name(label, label_size);
  e.Update([&] {
    if (name == "file") {
      e.file_bytes += size;
      e.file_hash = Fnv(e.file_hash, data, size);
    } else if (name == "file_feedback") {
      e.feedback.emplace_back(data, size);
    }
  });
}

// One side of the sessions, as an application holds it: a handle that is
// created, logged in and destroyed again. Sends take the handle shared and
// the teardown takes it alone, so no send runs on a handle being destroyed;
// leaving and disconnecting run beside the sends.
class Peer {
 public:
  Peer(std::string user_id, bool host, std::string url, std::string log_folder)
      : user_id_(std::move(user_id)), host_(host), url_(std::move(url)), log_folder_(std::move(log_folder)) {}
  ~Peer() { Destroy(); }

  bool host() const { return host_; }
  const std::string& user_id() const { return user_id_; }
  Events& events() { return *generations_.back(); }
  // Over every handle this side had.
  int CallbacksAfterDestroy() const {
    int count = 0;
    for (const auto& e : generations_) count += e->after_destroy.load();
    return count;
  }
  int CallbacksWithWrongUserData() const {
    int count = 0;
    for (const auto& e : generations_) count += e->wrong_user_data.load();
    return count;
  }

  void Create() {
    ASSERT_EQ(peer_, nullptr);
    generations_.push_back(std::make_unique<Events>());
    params_ = {};
    std::snprintf(params_.signal_server_host, sizeof params_.signal_server_host, "%s", url_.c_str());
    params_.signal_server_port = -1;
    params_.enable_srtp = true;
    params_.video_content_type = 1;
    params_.video_quality = SORVANE_VIDEO_QUALITY_HIGH;
    params_.video_frame_rate = 30;
    params_.video_degradation_preference = SORVANE_DEGRADATION_MAINTAIN_RESOLUTION;
    params_.on_signal_status = OnSignalStatus;
    params_.on_signal_message = OnSignalMessage;
    params_.on_connection_status = OnConnectionStatus;
    params_.on_net_status_report = OnNetStatus;
    params_.on_receive_video_frame = OnVideo;
    params_.on_receive_audio_buffer = OnAudio;
    params_.on_receive_data_buffer = OnData;
    params_.user_id = user_id_.c_str();
    params_.user_data = &events();
    SorvanePeer* peer = SorvaneCreatePeerWithSignalingProxy(&params_, log_folder_.c_str(), 0, "");
    ASSERT_NE(peer, nullptr);
    // Video and sound each way, and the streams the file browser uses.
    EXPECT_EQ(SorvaneAddVideoStream(peer, video_label()), 0);
    EXPECT_EQ(SorvaneAddAudioStream(peer, audio_label()), 0);
    for (const char* label : {"control_data", "file", "file_feedback"}) {
      EXPECT_EQ(SorvaneAddDataStream(peer, label, 1), 0);
    }
    ASSERT_EQ(SorvaneInit(peer), 0);
    {
      std::unique_lock lock(mutex_);
      peer_ = peer;
      send_to_.clear();
    }
    ASSERT_TRUE(events().WaitFor(kConnectTimeout, [&] {
      for (int32_t s : events().signal_statuses) {
        if (s == 1) return true;
      }
      return false;
    })) << user_id_ << " did not log in";
  }

  // Returns how long the teardown took.
  std::chrono::milliseconds Destroy() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    if (!peer_) return 0ms;
    SorvaneDestroyPeer(&peer_);
    EXPECT_EQ(peer_, nullptr);
    send_to_.clear();
    generations_.back()->destroyed = true;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  bool alive() {
    std::shared_lock lock(mutex_);
    return peer_ != nullptr;
  }

  // Runs `f` on the handle unless it is gone; -1 then.
  int32_t With(const std::function<int32_t(SorvanePeer*)>& f) {
    std::shared_lock lock(mutex_);
    return peer_ ? f(peer_) : -1;
  }

  // Whom the media source sends to; empty stops it.
  void SetSendTo(const std::string& remote) {
    std::unique_lock lock(mutex_);
    send_to_ = remote;
  }

  // One tick of the media source: 10 ms of sound, and a picture every third tick.
  void Tick(int tick) {
    std::shared_lock lock(mutex_);
    if (!peer_ || send_to_.empty()) return;
    for (size_t i = 0; i < kAudioSamples; ++i) {
      tone_[i] = static_cast<int16_t>(6000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(tone_sample_++) / 48000.0));
    }
    SorvaneAudioFrame audio{};
    audio.data = reinterpret_cast<const char*>(tone_.data());
    audio.size = tone_.size() * sizeof(int16_t);
    audio.timestamp_us = SorvaneGetSystemTimeMicros(peer_);
    SorvaneSendAudioFrameToPeer(peer_, &audio, audio_label(), send_to_.c_str(), send_to_.size());
    // The controls a stream window uses now and then, beside the media.
    if (tick % 50 == 7) SorvaneRequestVideoKeyFrame(peer_, video_label());
    if (tick % 50 == 17) SorvaneUpdateVideoBitrateLimit(peer_, send_to_.c_str(), send_to_.size(), 3000000);
    if (tick % 50 == 27) {
      SorvaneUpdateVideoSettings(peer_, send_to_.c_str(), send_to_.size(), SORVANE_VIDEO_QUALITY_HIGH, 30,
                                 SORVANE_DEGRADATION_MAINTAIN_RESOLUTION);
    }
    if (tick % 50 == 37) SorvaneSetAudioSendPaused(peer_, send_to_.c_str(), send_to_.size(), 0);
    if (tick % 3 != 0) return;
    testing::DrawSyntheticPicture(frame_number_++, kWidth, kHeight, picture_.data());
    SorvaneVideoFrame frame{};
    frame.data = picture_.data();
    frame.size = picture_.size();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.timestamp_us = audio.timestamp_us;
    SorvaneSendVideoFrameToPeer(peer_, &frame, video_label(), send_to_.c_str(), send_to_.size());
  }

  // One reliable message, sent again while the stream's window is full.
  int32_t SendReliable(const std::string& remote, const char* label, const char* data, size_t size,
                       std::chrono::milliseconds timeout) {
    int32_t result = -1;
    WaitUntil(
        timeout,
        [&] {
          result = With([&](SorvanePeer* p) {
            return SorvaneSendReliableDataFrameToPeer(p, data, size, label, remote.c_str(), remote.size());
          });
          return result == 0;
        },
        2ms);
    return result;
  }

 private:
  const char* video_label() const { return host_ ? "Display1" : "camera"; }
  const char* audio_label() const { return host_ ? "audio" : "microphone"; }

  const std::string user_id_;
  const bool host_;
  const std::string url_;
  const std::string log_folder_;
  SorvaneParams params_{};  // its texts must outlive SorvaneInit
  std::vector<std::unique_ptr<Events>> generations_;
  std::shared_mutex mutex_;
  SorvanePeer* peer_ = nullptr;
  std::string send_to_;
  // The media source's own state, under mutex_ held shared by the one source thread.
  std::vector<int16_t> tone_ = std::vector<int16_t>(kAudioSamples);
  int64_t tone_sample_ = 0;
  int frame_number_ = 0;
  std::vector<uint8_t> picture_ = std::vector<uint8_t>(testing::SyntheticPictureSize(kWidth, kHeight));
};

// The applications' capture: 10 ms ticks for both peers on a thread of its own.
class MediaSource {
 public:
  explicit MediaSource(std::vector<Peer*> peers) : peers_(std::move(peers)) {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int tick = 0; !stop_.load(); ++tick) {
        for (Peer* peer : peers_) peer->Tick(tick);
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~MediaSource() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<Peer*> peers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reliable chunks of a file that does not end, on a thread of its own, until
// stopped or the connection is gone; every few chunks it waits for them to
// be acknowledged, as a sender does before it reports a file done.
class Streamer {
 public:
  Streamer(Peer& from, std::string to) {
    thread_ = std::thread([this, &from, to = std::move(to)] {
      std::vector<char> chunk(kChunkBytes);
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(FileByte(9, i));
      for (int count = 1; !stop_.load(); ++count) {
        const int32_t result = from.SendReliable(to, "file", chunk.data(), chunk.size(), 200ms);
        if (result == 0) {
          sent_ += chunk.size();
        } else if (!from.alive()) {
          break;
        }
        if (count % 8 == 0) from.With([](SorvanePeer* p) { return SorvaneFlushReliableData(p, 1000); });
      }
    });
  }
  ~Streamer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

enum class Ending { kGuestLeaves, kHostDisconnects, kGuestDestroys, kHostDestroys };

const char* EndingName(Ending ending) {
  switch (ending) {
    case Ending::kGuestLeaves:
      return "guest leaves";
    case Ending::kHostDisconnects:
      return "host disconnects the guest";
    case Ending::kGuestDestroys:
      return "guest destroys its peer";
    case Ending::kHostDestroys:
      return "host destroys its peer";
  }
  return "?";
}

class SessionLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sv_session_lifecycle_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The media transport as production has it, with its candidates on
    // loopback and no UPnP search on the real network.
    IceAgentEnvironment agent;
    agent.allow_upnp = false;
    agent.local_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    SetDefaultIceTransportFactory(MakeNativeIceTransportFactory(agent));
    pki_.InstallAsTrustStore();
    SignalServerOptions options;
    options.cert_path = pki_.valid().cert_path;
    options.key_path = pki_.valid().key_path;
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    host_ = std::make_unique<Peer>(kHostId, true, server_->LocalhostUrl(), (dir_ / "logs").string());
    guest_ = std::make_unique<Peer>(kGuestId, false, server_->LocalhostUrl(), (dir_ / "logs").string());
    ASSERT_NO_FATAL_FAILURE(host_->Create());
    ASSERT_NO_FATAL_FAILURE(guest_->Create());
    source_ = std::make_unique<MediaSource>(std::vector<Peer*>{host_.get(), guest_.get()});
  }

  void TearDown() override {
    source_.reset();
    if (host_) host_->Destroy();
    if (guest_) guest_->Destroy();
    // No callback after a teardown returned, and each with its own user data.
    for (Peer* peer : {host_.get(), guest_.get()}) {
      if (!peer) continue;
      EXPECT_EQ(peer->CallbacksAfterDestroy(), 0) << peer->user_id();
      EXPECT_EQ(peer->CallbacksWithWrongUserData(), 0) << peer->user_id();
    }
    host_.reset();
    guest_.reset();
    server_.reset();
    SetDefaultIceTransportFactory(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Both peers exist and are logged in, their media counters cleared.
  void Revive() {
    for (Peer* peer : {host_.get(), guest_.get()}) {
      if (!peer->alive()) {
        ASSERT_NO_FATAL_FAILURE(peer->Create());
      }
      peer->events().ResetMedia();
    }
  }

  // The guest joins; both report the connection. Returns the ids each side
  // reported (host's view of the guest, guest's view of the host).
  std::pair<std::string, std::string> Connect() {
    const size_t host_mark = host_->events().StatusMark();
    const size_t guest_mark = guest_->events().StatusMark();
    EXPECT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneJoinConnection(p, kHostId); }), 0);
    std::string at_host;
    std::string at_guest;
    const bool host_up = host_->events().WaitFor(kConnectTimeout, [&] {
      at_host = host_->events().StatusSinceLocked(host_mark, SORVANE_CONNECTION_CONNECTED);
      return !at_host.empty();
    });
    const bool guest_up = guest_->events().WaitFor(kConnectTimeout, [&] {
      at_guest = guest_->events().StatusSinceLocked(guest_mark, SORVANE_CONNECTION_CONNECTED);
      return !at_guest.empty();
    });
    EXPECT_TRUE(host_up && guest_up) << "host: " << host_->events().Statuses()
                                     << "\nguest: " << guest_->events().Statuses() << "\n"
                                     << server_->Output();
    return {at_host, at_guest};
  }

  // A file each way on "file", each answered on "file_feedback" with what
  // arrived; both sides drain their reliable streams.
  void ExchangeFiles(const std::string& at_host, const std::string& at_guest, uint32_t seed) {
    struct Way {
      Peer* from;
      Peer* to;
      std::string to_id;    // the receiver as the sender knows it
      std::string from_id;  // the sender as the receiver knows it
      uint32_t seed;
    };
    const Way ways[] = {{host_.get(), guest_.get(), at_host, at_guest, seed},
                        {guest_.get(), host_.get(), at_guest, at_host, seed + 1}};
    for (const Way& way : ways) {
      std::vector<char> chunk(kChunkBytes);
      for (size_t offset = 0; offset < kFileBytes; offset += kChunkBytes) {
        for (size_t i = 0; i < kChunkBytes; ++i) chunk[i] = static_cast<char>(FileByte(way.seed, offset + i));
        ASSERT_EQ(way.from->SendReliable(way.to_id, "file", chunk.data(), chunk.size(), kMediaTimeout), 0)
            << way.from->user_id() << " at " << offset;
      }
    }
    for (const Way& way : ways) {
      const uint64_t expected = FileHash(way.seed, kFileBytes);
      uint64_t hash = 0;
      size_t bytes = 0;
      ASSERT_TRUE(way.to->events().WaitFor(kMediaTimeout, [&] {
        bytes = way.to->events().file_bytes;
        hash = way.to->events().file_hash;
        return bytes >= kFileBytes;
      })) << way.to->user_id() << " got " << bytes << " of " << kFileBytes;
      EXPECT_EQ(bytes, kFileBytes) << way.to->user_id();
      EXPECT_EQ(hash, expected) << way.to->user_id();
      const std::string answer = "received " + std::to_string(bytes) + " " + std::to_string(hash);
      ASSERT_EQ(way.to->SendReliable(way.from_id, "file_feedback", answer.data(), answer.size(), kMediaTimeout), 0);
      const std::string wanted = "received " + std::to_string(kFileBytes) + " " + std::to_string(expected);
      EXPECT_TRUE(way.from->events().WaitFor(kMediaTimeout, [&] {
        for (const std::string& text : way.from->events().feedback) {
          if (text == wanted) return true;
        }
        return false;
      })) << way.from->user_id() << " had no answer for its file";
    }
    for (Peer* peer : {host_.get(), guest_.get()}) {
      EXPECT_EQ(peer->With([](SorvanePeer* p) { return SorvaneFlushReliableData(p, 10000); }), SORVANE_FLUSH_DRAINED)
          << peer->user_id();
    }
  }

  // Pictures and sound arrive each way, all pictures intact.
  void ExpectMediaBothWays() {
    for (Peer* peer : {host_.get(), guest_.get()}) {
      Events& e = peer->events();
      int pictures = 0;
      int sounds = 0;
      int broken = 0;
      EXPECT_TRUE(e.WaitFor(kMediaTimeout, [&] {
        pictures = e.video_ok;
        sounds = e.audio_buffers;
        broken = e.video_bad;
        return pictures >= 3 && sounds >= 10;
      })) << peer->user_id() << " got " << pictures << " pictures and " << sounds << " sound buffers";
      EXPECT_EQ(broken, 0) << peer->user_id();
    }
  }

  // Ends the session as `ending` says and waits until the remaining side
  // reports it closed.
  void End(Ending ending, const std::string& at_host, const std::string& at_guest) {
    const size_t host_mark = host_->events().StatusMark();
    const size_t guest_mark = guest_->events().StatusMark();
    Peer* survivor = nullptr;
    size_t mark = 0;
    std::string expected_id;
    switch (ending) {
      case Ending::kGuestLeaves:
        EXPECT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneLeaveConnection(p, kHostId); }), 0);
        survivor = host_.get();
        mark = host_mark;
        expected_id = at_host;
        break;
      case Ending::kHostDisconnects:
        EXPECT_EQ(host_->With([&](SorvanePeer* p) {
          return SorvaneDisconnectPeerConnection(p, kHostTransmission, at_host.c_str());
        }),
                  0);
        survivor = guest_.get();
        mark = guest_mark;
        expected_id = at_guest;
        break;
      case Ending::kGuestDestroys:
        EXPECT_LT(guest_->Destroy(), kDestroyBound);
        // The host's user closes the session the other side left without a word.
        EXPECT_EQ(host_->With([&](SorvanePeer* p) {
          return SorvaneDisconnectPeerConnection(p, kHostTransmission, at_host.c_str());
        }),
                  0);
        survivor = host_.get();
        mark = host_mark;
        expected_id = at_host;
        break;
      case Ending::kHostDestroys:
        EXPECT_LT(host_->Destroy(), kDestroyBound);
        EXPECT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneLeaveConnection(p, kHostId); }), 0);
        survivor = guest_.get();
        mark = guest_mark;
        expected_id = at_guest;
        break;
    }
    EXPECT_TRUE(survivor->events().WaitFor(kEndTimeout, [&] {
      return survivor->events().StatusSinceLocked(mark, SORVANE_CONNECTION_CLOSED) == expected_id;
    })) << EndingName(ending) << ": " << survivor->user_id() << " saw " << survivor->events().Statuses();
    host_->SetSendTo("");
    guest_->SetSendTo("");
  }

  // A whole session: connect, media and files each way, and its end.
  void RunSession(int index, Ending ending) {
    SCOPED_TRACE("session " + std::to_string(index) + ", " + EndingName(ending));
    ASSERT_NO_FATAL_FAILURE(Revive());
    const auto [at_host, at_guest] = Connect();
    ASSERT_FALSE(at_host.empty() || at_guest.empty());
    host_->SetSendTo(at_host);
    guest_->SetSendTo(at_guest);
    ASSERT_NO_FATAL_FAILURE(ExchangeFiles(at_host, at_guest, static_cast<uint32_t>(index) * 2));
    ExpectMediaBothWays();
    End(ending, at_host, at_guest);
  }

  std::filesystem::path dir_;
  TestPki pki_;
  std::unique_ptr<SignalServerProcess> server_;
  std::unique_ptr<Peer> host_;
  std::unique_ptr<Peer> guest_;
  std::unique_ptr<MediaSource> source_;
};

TEST_F(SessionLifecycleTest, FiftySessionsCarryMediaAndFilesAndEndFromEitherSide) {
  const Ending endings[] = {Ending::kGuestLeaves, Ending::kHostDisconnects, Ending::kGuestDestroys,
                            Ending::kHostDestroys};
  for (int i = 0; i < 50 && !HasFatalFailure(); ++i) {
    RunSession(i, endings[i % 4]);
    if (HasFailure()) break;
  }
}

// The guest joins and one side ends it as soon as the server admitted the
// join, or on its first word of the connection (offer or answer, gathering),
// while ICE checks or DTLS run.
TEST_F(SessionLifecycleTest, EndsWhileConnectingLeaveBothSidesReadyForTheNextSession) {
  struct Case {
    const char* name;
    bool by_host;
    bool destroy;
    bool on_first_status;
  };
  const Case cases[] = {
      {"guest leaves at once", false, false, false},
      {"guest destroys at once", false, true, false},
      {"host destroys at once", true, true, false},
      {"guest leaves on its first status", false, false, true},
      {"host disconnects on its first status", true, false, true},
      {"guest destroys on its first status", false, true, true},
      {"host destroys on its first status", true, true, true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(Revive());
      Peer& ender = c.by_host ? *host_ : *guest_;
      const size_t mark = ender.events().StatusMark();
      ASSERT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneJoinConnection(p, kHostId); }), 0);
      if (c.on_first_status) {
        // "connecting" or "gathering": a "closed" may still come from the last round.
        EXPECT_TRUE(ender.events().WaitFor(kConnectTimeout, [&] {
          return !ender.events().StatusSinceLocked(mark, SORVANE_CONNECTION_CONNECTING).empty() ||
                 !ender.events().StatusSinceLocked(mark, SORVANE_CONNECTION_GATHERING).empty();
        })) << ender.user_id() << " reported nothing of the join: " << ender.events().Statuses();
      }
      if (c.destroy) {
        EXPECT_LT(ender.Destroy(), kDestroyBound);
      } else if (c.by_host) {
        EXPECT_EQ(host_->With([](SorvanePeer* p) {
          return SorvaneDisconnectPeerConnection(p, kHostTransmission, kGuestId);
        }),
                  0);
      }
      // A guest still there leaves on the connection its next join takes; a
      // host whose guest is gone keeps its half until the next join replaces it.
      if (guest_->alive() && !(c.by_host && !c.destroy)) {
        EXPECT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneLeaveConnection(p, kHostId); }), 0);
      }
    }
  }
  RunSession(0, Ending::kGuestLeaves);
}

// One side ends the session the moment it reports the connection up, while
// the other side may still finish its checks or DTLS; a whole session works
// after each.
TEST_F(SessionLifecycleTest, EndsAsSoonAsConnectedFromEitherSideLeaveTheNextSessionWhole) {
  const Ending endings[] = {Ending::kGuestLeaves, Ending::kHostDisconnects, Ending::kGuestDestroys,
                            Ending::kHostDestroys};
  int index = 0;
  for (Ending ending : endings) {
    SCOPED_TRACE(EndingName(ending));
    ASSERT_NO_FATAL_FAILURE(Revive());
    const bool by_host = ending == Ending::kHostDisconnects || ending == Ending::kHostDestroys;
    Peer& ender = by_host ? *host_ : *guest_;
    const size_t mark = ender.events().StatusMark();
    ASSERT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneJoinConnection(p, kHostId); }), 0);
    ASSERT_TRUE(ender.events().WaitFor(kConnectTimeout, [&] {
      return !ender.events().StatusSinceLocked(mark, SORVANE_CONNECTION_CONNECTED).empty();
    })) << ender.user_id() << " never connected: " << ender.events().Statuses();
    End(ending, kGuestId, kHostTransmission);
    if (HasFailure()) break;
    RunSession(index, endings[(index + 1) % 4]);
    ++index;
  }
}

// A peer destroyed right after it sent a message has delivered it and closed
// its connection to the server when the destroy returns: a leave reaches the
// host, and a new peer logs in under the same ID at once, where a connection
// left open would hold the ID until the server's heartbeat time-out. The join
// and a reconnect request each ask for a probe of the connection as well; a
// few rounds each, since what is still queued depends on the moment.
TEST_F(SessionLifecycleTest, APeerDestroyedRightAfterAMessageHasSentItAndFreedItsId) {
  constexpr char kPresence[] = R"({"type":"recent_connections_presence","devices":["222222222"]})";
  enum class Last { kJoin, kMessage, kReconnect, kLeave };
  struct Case {
    const char* name;
    bool host;
    Last last;
  };
  const Case cases[] = {
      {"guest joins", false, Last::kJoin},
      {"guest sends a message", false, Last::kMessage},
      {"host asks to reconnect", true, Last::kReconnect},
      {"guest leaves while connecting", false, Last::kLeave},
  };
  for (int round = 0; round < 8 && !HasFailure(); ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(Revive());
      Peer& peer = c.host ? *host_ : *guest_;
      const size_t host_mark = host_->events().StatusMark();
      if (c.last == Last::kLeave) {
        ASSERT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneJoinConnection(p, kHostId); }), 0);
        ASSERT_TRUE(host_->events().WaitFor(kConnectTimeout, [&] {
          return !host_->events().StatusSinceLocked(host_mark, SORVANE_CONNECTION_CONNECTING).empty();
        })) << host_->events().Statuses();
      }
      EXPECT_EQ(peer.With([&](SorvanePeer* p) {
        switch (c.last) {
          case Last::kJoin:
            return SorvaneJoinConnection(p, kHostId);
          case Last::kMessage:
            return SorvaneSendSignalMessage(p, kPresence, sizeof kPresence - 1);
          case Last::kReconnect:
            return SorvaneReconnectSignal(p);
          case Last::kLeave:
            return SorvaneLeaveConnection(p, kHostId);
        }
        return -1;
      }),
                0);
      EXPECT_LT(peer.Destroy(), kDestroyBound);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(peer.Create());
      EXPECT_LT(std::chrono::steady_clock::now() - start, kLoginAgainBound) << server_->Output();
      if (c.last == Last::kLeave) {
        EXPECT_TRUE(host_->events().WaitFor(kEndTimeout, [&] {
          return !host_->events().StatusSinceLocked(host_mark, SORVANE_CONNECTION_CLOSED).empty();
        })) << "the leave never reached the host: " << host_->events().Statuses();
      }
      if (c.last == Last::kJoin) {
        // The host may have had the join; the new guest has no session.
        EXPECT_EQ(guest_->With([](SorvanePeer* p) { return SorvaneLeaveConnection(p, kHostId); }), 0);
      }
    }
  }
  RunSession(0, Ending::kGuestLeaves);
}

// A file moves without end on a thread of its own while one side ends the
// session: the receiver or the sender, by leaving or by destroying its peer.
TEST_F(SessionLifecycleTest, EndsDuringAFileTransferFromEitherSide) {
  struct Case {
    const char* name;
    bool host_sends;
    Ending ending;
  };
  const Case cases[] = {
      {"receiving host destroys", false, Ending::kHostDestroys},
      {"sending guest leaves", false, Ending::kGuestLeaves},
      {"sending guest destroys", false, Ending::kGuestDestroys},
      {"sending host disconnects the guest", true, Ending::kHostDisconnects},
      {"receiving guest destroys", true, Ending::kGuestDestroys},
      {"sending host destroys", true, Ending::kHostDestroys},
      {"receiving guest leaves", true, Ending::kGuestLeaves},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Revive());
    const auto [at_host, at_guest] = Connect();
    ASSERT_FALSE(at_host.empty() || at_guest.empty());
    host_->SetSendTo(at_host);
    guest_->SetSendTo(at_guest);
    Peer& receiver = c.host_sends ? *guest_ : *host_;
    Streamer streamer(c.host_sends ? *host_ : *guest_, c.host_sends ? at_host : at_guest);
    size_t arrived = 0;
    EXPECT_TRUE(receiver.events().WaitFor(kMediaTimeout, [&] {
      arrived = receiver.events().file_bytes;
      return arrived >= 4 * kChunkBytes;
    })) << receiver.user_id() << " got " << arrived << " bytes";
    End(c.ending, at_host, at_guest);
    streamer.Stop();
    EXPECT_GE(streamer.sent(), 4 * kChunkBytes);
  }
  RunSession(0, Ending::kHostDisconnects);
}

}  // namespace
}  // namespace sorvane
