// Two peers in two processes, each driven only through the C function
// interface, meet on our signalling server and carry real media through the
// production transport. Everything runs in network namespaces made here: the
// server's namespace routes between the two peers' namespaces.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "api/testing/synthetic_picture.h"
#include "ice/testing/network_namespace.h"
#include "testing/signal_netns_rig.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using testing::PeerDriverProcess;

constexpr char kHostId[] = "123456789@hostpw";
constexpr char kGuestId[] = "C-987654321";

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// The log lines about ICE, DTLS and SRTP state, for failure messages.
std::string StateLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ICE") != std::string::npos || line.find("Ice") != std::string::npos ||
        line.find("DTLS") != std::string::npos || line.find("SRTP") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The first log line holding `text`, or empty.
std::string LogLine(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const size_t start = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PeerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    brennvale::testing::SignalNetnsOptions options;
    options.server_ns = "svsig";
    options.host_ns = "svhost";
    options.controller_ns = "svguest";
    options.subnet = 77;
    options.dir_stem = "sv_peer_netns";
    const std::string error = rig_.Start(options);
    ASSERT_TRUE(error.empty()) << error;
    dir_ = rig_.dir();
    server_ns_ = &rig_.server_ns();
    host_ns_ = &rig_.host_ns();
    guest_ns_ = &rig_.controller_ns();
    server_ = &rig_.server();
  }

  // Peers first; the rig then stops the server and removes the links.
  void TearDown() override { drivers_.clear(); }

  std::string Url() const { return server_->Url(); }
  std::string LogFolder(const std::string& name) const { return (dir_ / ("logs-" + name)).string(); }

  PeerDriverProcess& StartDriver(const NetworkNamespace& ns, const std::string& name,
                                 std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", Url(), "--log-folder", LogFolder(name), "--seconds", "45"});
    drivers_.push_back(std::make_unique<PeerDriverProcess>());
    PeerDriverProcess& driver = *drivers_.back();
    EXPECT_TRUE(driver.Start(ns.name(), args)) << name;
    return driver;
  }

  static bool HasLine(const PeerDriverProcess& driver, const std::string& prefix,
                      std::chrono::milliseconds timeout) {
    return driver.WaitForLine([&](const std::string& line) { return StartsWith(line, prefix); }, timeout);
  }

  // Both peers logged in, the guest joined and each reports "connected".
  void Connect(PeerDriverProcess& host, PeerDriverProcess& guest) {
    ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << server_->Output();
    ASSERT_TRUE(HasLine(guest, "join 0", 15s)) << guest.Tail() << server_->Output();
    ASSERT_TRUE(HasLine(guest, "status 1 ", 20s)) << "guest:\n" << guest.Tail() << "host:\n" << host.Tail();
    ASSERT_TRUE(HasLine(host, "status 1 ", 10s)) << "host:\n" << host.Tail() << "guest:\n" << guest.Tail();
  }

  // Waits (bounded) until the peer's library log holds all of `texts`; the
  // logger writes asynchronously, so lines are due within moments.
  std::string WaitForLog(const std::string& name, const std::vector<std::string>& texts) const {
    const std::string path = LogFolder(name) + "/sorvane.log";
    std::string log;
    brennvale::testing::WaitUntil(
        5s,
        [&] {
          log = ReadFile(path);
          return std::all_of(texts.begin(), texts.end(),
                             [&](const std::string& text) { return log.find(text) != std::string::npos; });
        },
        50ms);
    return log;
  }

  // The connection is reported only after DTLS verified the peer and SRTP
  // is keyed: in the library's log the first "Ice ready" (the line written
  // as "connected" goes to the application) follows the verified handshake.
  void ExpectConnectedAfterDtls(const std::string& name) {
    const std::string log = WaitForLog(name, {"Ice ready", "DTLS peer fingerprint verified", "DTLS handshake done"});
    const size_t ready = log.find("Ice ready");
    const size_t verified = log.find("DTLS peer fingerprint verified");
    const size_t keyed = log.find("DTLS handshake done");
    ASSERT_NE(ready, std::string::npos) << name << " log:\n" << StateLines(log);
    ASSERT_NE(verified, std::string::npos) << name << " connected without a verified peer:\n" << StateLines(log);
    ASSERT_NE(keyed, std::string::npos) << name << " connected without SRTP keys:\n" << StateLines(log);
    EXPECT_LT(verified, ready) << name << " reported connected before DTLS verified the peer:\n" << StateLines(log);
    EXPECT_LT(keyed, ready) << name << " reported connected before SRTP was keyed:\n" << StateLines(log);
  }

  brennvale::testing::SignalNetnsRig rig_;
  std::filesystem::path dir_;
  const NetworkNamespace* server_ns_ = nullptr;
  const NetworkNamespace* host_ns_ = nullptr;
  const NetworkNamespace* guest_ns_ = nullptr;
  brennvale::testing::SignalServerProcess* server_ = nullptr;
  std::vector<std::unique_ptr<PeerDriverProcess>> drivers_;
};

TEST_F(PeerNetnsTest, WrongPasswordIsRefusedAndTheRightOneConnectsAfterDtls) {
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", {"--user-id", kHostId});
  ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << server_->Output();

  PeerDriverProcess& intruder =
      StartDriver(*guest_ns_, "intruder", {"--user-id", "C-111111111", "--join", "123456789@wrongpw"});
  ASSERT_TRUE(HasLine(intruder, "status 6 ", 15s)) << intruder.Tail() << server_->Output();
  EXPECT_EQ(intruder.Stop(), 0) << intruder.Tail();
  for (const std::string& line : intruder.Lines()) EXPECT_FALSE(StartsWith(line, "status 1 ")) << line;

  PeerDriverProcess& guest = StartDriver(*guest_ns_, "guest", {"--user-id", kGuestId, "--join", kHostId});
  Connect(host, guest);
  ExpectConnectedAfterDtls("host");
  ExpectConnectedAfterDtls("guest");
  // One "connected" per side, and every traffic report after it shows keyed SRTP.
  for (PeerDriverProcess* driver : {&host, &guest}) {
    int connected = 0;
    for (const std::string& line : driver->Lines()) connected += StartsWith(line, "status 1 ");
    EXPECT_EQ(connected, 1) << driver->Tail();
  }
  ASSERT_TRUE(HasLine(guest, "traffic ", 5s)) << guest.Tail();
  for (PeerDriverProcess* driver : {&host, &guest}) {
    bool connected = false;
    for (const std::string& line : driver->Lines()) {
      if (StartsWith(line, "status 1 ")) connected = true;
      if (connected && StartsWith(line, "traffic ")) {
        EXPECT_NE(line.find("srtp_ready=1"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(guest.Stop(), 0) << guest.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
}

// A guest with several addresses leaves ICE pairs to check after the first
// one is selected: DTLS completes there while the component is still
// "connected", and the component's "ready" comes seconds later. That late
// ready, and any re-check after it, must not reach the application as a
// second "connected" (nor as "connecting" in between).
TEST_F(PeerNetnsTest, GuestWithTwoAddressesIsConnectedOnce) {
  // A second address on the same link, and a third on a second link, as a
  // laptop with cable and wireless has.
  ASSERT_TRUE(guest_ns_->Ip({"addr", "add", "10.77.2.3/24", "dev", "lan0"}));
  ASSERT_TRUE(testing::LinkNamespaces(*server_ns_, "wan2", "10.77.3.1/24", *guest_ns_, "lan1", "10.77.3.2/24"));
  PeerDriverProcess& host = StartDriver(*host_ns_, "host", {"--user-id", kHostId});
  ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << server_->Output();
  PeerDriverProcess& guest = StartDriver(*guest_ns_, "guest", {"--user-id", kGuestId, "--join", kHostId});
  Connect(host, guest);
  ExpectConnectedAfterDtls("guest");
  // Past the first traffic reports the checks of the other pairs are over.
  for (PeerDriverProcess* driver : {&host, &guest}) {
    ASSERT_TRUE(driver->WaitFor(
        [](const std::vector<std::string>& lines) {
          int reports = 0;
          for (const std::string& line : lines) reports += StartsWith(line, "traffic ");
          return reports >= 3;
        },
        15s))
        << driver->Tail();
  }
  for (auto [driver, name] : {std::pair{&host, "host"}, std::pair{&guest, "guest"}}) {
    int connected = 0;
    bool after_connected_other = false;
    for (const std::string& line : driver->Lines()) {
      if (StartsWith(line, "status 1 ")) ++connected;
      if (connected > 0 && StartsWith(line, "status ") && !StartsWith(line, "status 1 ")) after_connected_other = true;
    }
    const std::string log = WaitForLog(name, {"Ice ready"});
    EXPECT_EQ(connected, 1) << name << ":\n" << driver->Tail() << StateLines(log);
    EXPECT_FALSE(after_connected_other) << name << ":\n" << driver->Tail() << StateLines(log);
  }
  EXPECT_EQ(guest.Stop(), 0) << guest.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
}

// An Opus tone each way is decoded at its own frequency, and 50 reliable
// messages of 1 to 100000 bytes arrive once each, in order, byte for byte.
TEST_F(PeerNetnsTest, TonesBothWaysAndReliableMessagesArriveIntact) {
  constexpr int kMessages = 50;
  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--user-id", kHostId, "--send-to", kGuestId, "--video", "off", "--tone",
                                         "440", "--messages", std::to_string(kMessages)});
  ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << server_->Output();
  PeerDriverProcess& guest = StartDriver(*guest_ns_, "guest",
                                         {"--user-id", kGuestId, "--join", kHostId, "--send-to", "-", "--video",
                                          "off", "--tone", "660", "--messages", std::to_string(kMessages)});
  Connect(host, guest);

  auto tone_of = [](const PeerDriverProcess& driver) {
    int hz = -1;
    for (const std::string& line : driver.Lines()) {
      if (StartsWith(line, "tone ")) hz = std::atoi(line.c_str() + 5);
    }
    return hz;
  };
  auto messages_of = [](const std::vector<std::string>& lines) {
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
      if (StartsWith(line, "message ")) messages.push_back(line);
    }
    return messages;
  };
  for (PeerDriverProcess* driver : {&host, &guest}) {
    ASSERT_TRUE(HasLine(*driver, "tone ", 20s)) << "host:\n" << host.Tail() << "guest:\n" << guest.Tail();
    ASSERT_TRUE(driver->WaitFor(
        [&](const std::vector<std::string>& lines) { return messages_of(lines).size() >= kMessages; }, 30s))
        << "host:\n" << host.Tail() << "guest:\n" << guest.Tail();
  }
  // The guest hears the host's 440 Hz and the host the guest's 660 Hz.
  EXPECT_NEAR(tone_of(guest), 440, 5) << guest.Tail();
  EXPECT_NEAR(tone_of(host), 660, 5) << host.Tail();
  EXPECT_EQ(guest.Stop(), 0) << guest.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
  // Every message once, in order, with the size and bytes it was sent with
  // (the driver checks them against the index it was sent under).
  for (PeerDriverProcess* driver : {&host, &guest}) {
    const std::vector<std::string> messages = messages_of(driver->Lines());
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages)) << driver->Tail();
    for (int i = 0; i < kMessages; ++i) {
      const size_t size = 1 + static_cast<size_t>(i) * 99999 / (kMessages - 1);
      EXPECT_EQ(messages[i], "message " + std::to_string(i) + " " + std::to_string(size) + " ok");
    }
  }
}

// With pictures, tones and messages flowing both ways, both peers are torn
// down at once: each SorvaneDestroyPeer returns within two seconds and no
// callback of that peer comes after it.
TEST_F(PeerNetnsTest, TeardownUnderTrafficBothWaysIsQuickAndSilent) {
  PeerDriverProcess& host = StartDriver(*host_ns_, "host",
                                        {"--user-id", kHostId, "--send-to", kGuestId, "--tone", "440", "--messages",
                                         "1000"});
  ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << server_->Output();
  PeerDriverProcess& guest = StartDriver(*guest_ns_, "guest",
                                         {"--user-id", kGuestId, "--join", kHostId, "--send-to", "-", "--tone", "660",
                                          "--messages", "1000"});
  Connect(host, guest);
  for (PeerDriverProcess* driver : {&host, &guest}) {
    ASSERT_TRUE(driver->WaitFor(
        [](const std::vector<std::string>& lines) {
          int frames = 0;
          int messages = 0;
          for (const std::string& line : lines) {
            frames += StartsWith(line, "frame ");
            messages += StartsWith(line, "message ");
          }
          return frames >= 10 && messages >= 3;
        },
        30s))
        << "host:\n" << host.Tail() << "guest:\n" << guest.Tail();
  }
  int host_status = -1;
  std::thread host_stop([&] { host_status = host.Stop(); });
  const int guest_status = guest.Stop();
  host_stop.join();
  EXPECT_EQ(guest_status, 0) << guest.Tail();
  EXPECT_EQ(host_status, 0) << host.Tail();
  for (PeerDriverProcess* driver : {&host, &guest}) {
    const std::vector<std::string> lines = driver->Lines();
    const auto stopped = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return StartsWith(line, "stopped "); });
    ASSERT_NE(stopped, lines.end()) << driver->Tail();
    std::printf("%s: %s\n", driver == &host ? "host" : "guest", stopped->c_str());
    long long destroy_ms = -1;
    int late = -1;
    ASSERT_EQ(std::sscanf(stopped->c_str(), "stopped destroy_ms=%lld late=%d", &destroy_ms, &late), 2) << *stopped;
    EXPECT_GE(destroy_ms, 0) << *stopped;
    EXPECT_LT(destroy_ms, 2000) << *stopped;
    EXPECT_EQ(late, 0) << *stopped;
    // Read to the process's end: no callback came later either.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "late-callback"), 0) << driver->Tail();
  }
}

struct VideoCase {
  const char* codec;
  const char* codec_name;  // as the library logs its encoder and decoder
  unsigned width;
  unsigned height;
  int frames;  // frames to wait for
};

std::string CaseName(const VideoCase& row) {
  return std::string(row.codec) + "_" + std::to_string(row.width) + "x" + std::to_string(row.height);
}

void PrintTo(const VideoCase& row, std::ostream* out) { *out << CaseName(row); }

class PeerNetnsVideoTest : public PeerNetnsTest, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(PeerNetnsVideoTest, StampedFramesArriveInOrderWithTheirPixels) {
  const VideoCase& row = GetParam();
  PeerDriverProcess& host =
      StartDriver(*host_ns_, "host",
                  {"--user-id", kHostId, "--send-to", kGuestId, "--codec", row.codec, "--size",
                   std::to_string(row.width) + "x" + std::to_string(row.height)});
  ASSERT_TRUE(HasLine(host, "signal 1", 15s)) << host.Tail() << server_->Output();
  PeerDriverProcess& guest =
      StartDriver(*guest_ns_, "guest", {"--user-id", kGuestId, "--join", kHostId, "--codec", row.codec});
  Connect(host, guest);

  const int wanted = row.frames;
  auto frames = [](const std::vector<std::string>& lines) {
    int count = 0;
    for (const std::string& line : lines) count += StartsWith(line, "frame ");
    return count;
  };
  ASSERT_TRUE(guest.WaitFor([&](const std::vector<std::string>& lines) { return frames(lines) >= wanted; }, 30s))
      << "guest:\n" << guest.Tail() << "host:\n" << host.Tail();

  int previous = -1;
  int bad = 0;
  int received = 0;
  int largest_gap = 0;
  for (const std::string& line : guest.Lines()) {
    if (!StartsWith(line, "frame ")) continue;
    int number = -1;
    unsigned width = 0;
    unsigned height = 0;
    char pixels[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "frame %d %ux%u pixels=%7s", &number, &width, &height, pixels), 4) << line;
    EXPECT_EQ(width, row.width) << line;
    EXPECT_EQ(height, row.height) << line;
    // Never out of order; an encoder that keeps a picture until its next
    // one (SVT-AV1) is given its last picture again when the source pauses,
    // so that picture may show twice.
    EXPECT_GE(number, previous) << line;
    if (std::string(pixels) != "ok") ++bad;
    if (previous >= 0) largest_gap = std::max(largest_gap, number - previous - 1);
    previous = number;
    ++received;
  }
  // Frames the encoder path dropped show as gaps; printed for the record.
  std::printf("%s: %d frames received up to frame %d, largest gap %d frames\n", CaseName(row).c_str(), received,
              previous, largest_gap);
  EXPECT_EQ(bad, 0);
  EXPECT_GE(previous, wanted - 1);
  // The negotiated codec is the one asked for, at both ends.
  const std::string encoder = LogLine(WaitForLog("host", {"Use video encoder ["}), "Use video encoder [");
  const std::string decoder = LogLine(WaitForLog("guest", {"Use video decoder ["}), "Use video decoder [");
  EXPECT_NE(encoder.find(row.codec_name), std::string::npos) << encoder;
  EXPECT_NE(decoder.find(row.codec_name), std::string::npos) << decoder;
  // And the traffic reports name it: the sender's encoder, the receiver's decoder.
  // The log's name without its closing bracket.
  const std::string codec_name(row.codec_name, std::strlen(row.codec_name) - 1);
  auto names = [&codec_name](const char* side) {
    return [&codec_name, side](const std::string& line) {
      if (!StartsWith(line, "traffic ")) return false;
      const size_t at = line.find(side);
      const size_t name = line.find(codec_name);
      const size_t decoders = line.find(" decoders=");
      return at != std::string::npos && name != std::string::npos && name > at &&
             (std::string_view(side) == " decoders=" || name < decoders);
    };
  };
  EXPECT_TRUE(host.WaitForLine(names(" encoders="), 5s)) << host.Tail();
  EXPECT_TRUE(guest.WaitForLine(names(" decoders="), 5s)) << guest.Tail();
  EXPECT_EQ(guest.Stop(), 0) << guest.Tail();
  EXPECT_EQ(host.Stop(), 0) << host.Tail();
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeerNetnsVideoTest,
                         // Two seconds of 30 fps for H.264; SVT-AV1 delivers only a
                         // few frames a second in sanitizer builds on a busy machine.
                         ::testing::Values(VideoCase{"h264", "(H.264)]", 640, 360, 60},
                                           VideoCase{"av1", "(AV1)]", 640, 360, 30},
                                           VideoCase{"h264", "(H.264)]", 1280, 720, 60},
                                           VideoCase{"av1", "(AV1)]", 1280, 720, 20}),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace sorvane
