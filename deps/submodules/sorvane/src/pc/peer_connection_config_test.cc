/*
 * Checks how settings are resolved from inline parameters and from INI files written to the
 * temporary directory. Most cases are table rows holding a small change or file body plus a check
 * on the result, and a shared loop resolves each row and requires success before checking it.
 * Inputs that must be refused have tests of their own, because the tables expect a value from
 * every row.
 */
#include "pc/peer_connection_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <string>

namespace sorvane {
namespace {

// Smallest input that resolves: a host and a valid port, everything else at its default. Tests
// alter one or two fields of it, so a failure points at the altered field.
PeerConnectionParams Inline() {
  PeerConnectionParams p;
  p.signal_server_host = "signal.test";
  p.signal_server_port = 443;
  return p;
}

TEST(PeerConnectionConfigTest, InlineSettingsTable) {
  struct Row {
    const char* name;
    // Plain function pointers are enough because the lambdas in the table capture nothing; a
    // lambda with captures would not convert.
    void (*change)(PeerConnectionParams&);
    void (*check)(const ResolvedPeerConfig&);
  };
  const Row rows[] = {
      {"bitrates at the bounds stay",
       [](PeerConnectionParams& p) {
         // The two fields each take one end of the accepted range, so the row shows that both
         // bounds are inclusive.
         p.direct_start_bitrate_bps = 300000;
         p.relay_start_bitrate_bps = 20000000;
       },
       [](const ResolvedPeerConfig& c) {
         EXPECT_EQ(c.connection_template.direct_start_bitrate_bps, 300000);
         EXPECT_EQ(c.connection_template.relay_start_bitrate_bps, 20000000);
       }},
      {"bitrates outside fall back",
       [](PeerConnectionParams& p) {
         // One step beyond each bound. The expected values differ for direct and relay, so mixing
         // up the two defaults would fail the row.
         p.direct_start_bitrate_bps = 299999;
         p.relay_start_bitrate_bps = 20000001;
       },
       [](const ResolvedPeerConfig& c) {
         EXPECT_EQ(c.connection_template.direct_start_bitrate_bps, 2500000);
         EXPECT_EQ(c.connection_template.relay_start_bitrate_bps, 1500000);
       }},
      {"frame rate 144 stays", [](PeerConnectionParams& p) { p.video_frame_rate = 144; },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.connection_template.video_frame_rate, 144); }},
      {"frame rate 90 becomes 60", [](PeerConnectionParams& p) { p.video_frame_rate = 90; },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.connection_template.video_frame_rate, 60); }},
      {"frame rate 25 becomes 60", [](PeerConnectionParams& p) { p.video_frame_rate = 25; },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.connection_template.video_frame_rate, 60); }},
      {"TURN mode 5 disables TURN", [](PeerConnectionParams& p) { p.turn_mode = 5; },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.connection_template.turn_mode, 0); }},
      {"content type 2 is screen content", [](PeerConnectionParams& p) { p.video_content_type = 2; },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.connection_template.video_content_type, 1); }},
      {"preference 3 keeps resolution",
       [](PeerConnectionParams& p) { p.degradation_preference = 3; },
       [](const ResolvedPeerConfig& c) {
         EXPECT_EQ(c.connection_template.degradation_preference, 1);
       }},
      {"codec 3 is handed on", [](PeerConnectionParams& p) { p.video_codec = 3; },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.connection_template.video_codec, 3); }},
      {"rate control off when disabled",
       [](PeerConnectionParams& p) { p.disable_desktop_realtime_rate_control = true; },
       [](const ResolvedPeerConfig& c) {
         EXPECT_FALSE(c.connection_template.desktop_realtime_rate_control);
       }},
      {"host with its own port wins over -1",
       [](PeerConnectionParams& p) {
         p.signal_server_host = "wss://signal.test:8443/ws";
         // On its own, -1 fails the port check, so this row resolves only because the port in the
         // address is looked at first.
         p.signal_server_port = -1;
       },
       [](const ResolvedPeerConfig& c) { EXPECT_EQ(c.url, "wss://signal.test:8443/ws"); }},
      {"plain host and port", [](PeerConnectionParams&) {},
       [](const ResolvedPeerConfig& c) {
         // With no path in the host, the URL ends right after the port, without a trailing slash.
         EXPECT_EQ(c.url, "wss://signal.test:443");
         EXPECT_TRUE(c.connection_template.trickle_ice);
         EXPECT_FALSE(c.connection_template.reliable_ice_mode);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for every row, so that no row's change carries over into the next.
    PeerConnectionParams p = Inline();
    row.change(p);
    auto resolved = ResolvePeerConfig(p);
    // ASSERT, not EXPECT, because the next line dereferences the result. It leaves the test at
    // once, so the rows after a failing one do not run.
    ASSERT_TRUE(resolved.has_value());
    row.check(*resolved);
  }
}

TEST(PeerConnectionConfigTest, UnusableAddressOrPort) {
  PeerConnectionParams p = Inline();
  // The host carries no port, so nothing replaces the -1 and the range check refuses it.
  p.signal_server_port = -1;
  EXPECT_FALSE(ResolvePeerConfig(p).has_value()) << "no port anywhere";
  // One above the highest port number, 65535.
  p.signal_server_port = 65536;
  EXPECT_FALSE(ResolvePeerConfig(p).has_value());
  // Restores the valid port 443, so that the refusal below can come only from the address scheme.
  p = Inline();
  p.signal_server_host = "ftp://signal.test";
  EXPECT_FALSE(ResolvePeerConfig(p).has_value());
}

// Runs ResolvePeerConfig on a real file. Read writes the file and resolves it, and TearDown
// deletes it after each test, even when an assertion ended the test early.
class IniTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  std::optional<ResolvedPeerConfig> Read(const std::string& body) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the resolver opens the file. Opening it truncates the old content, so rows can share one
    // path. The body follows the server section, so it must open with a section header of its own
    // or its keys would land in that section.
    std::ofstream(path_) << "[signal server]\nip = signal.test\nport = 443\n" << body;
    PeerConnectionParams p;
    p.use_config_file = true;
    p.config_file_path = path_;
    p.signal_server_host = "ignored.test";  // inline fields are not read
    // Differs from the file's default codec on purpose: the "defaults" row expects 0, which would
    // fail if this inline value were used.
    p.video_codec = 2;
    return ResolvePeerConfig(p);
  }
  // One file per process: the cases run side by side as separate processes.
  std::string path_ = ::testing::TempDir() + "peer_config_test_" + std::to_string(::getpid()) + ".ini";
};

TEST_F(IniTest, SettingsTable) {
  struct Row {
    const char* name;
    const char* body;
    void (*check)(const ConnectionInfo&);
  };
  const Row rows[] = {
      {"defaults", "",
       [](const ConnectionInfo& t) {
         // With only the server section present, these values come from the fallback texts in the
         // INI reader.
         EXPECT_FALSE(t.hardware_acceleration);
         EXPECT_EQ(t.video_codec, 0);
         EXPECT_EQ(t.turn_mode, 0);
         EXPECT_TRUE(t.enable_srtp);
         EXPECT_EQ(t.video_content_type, 1);
         EXPECT_EQ(t.video_quality, 2);
         EXPECT_EQ(t.video_frame_rate, 60);
         EXPECT_EQ(t.degradation_preference, 1);
         EXPECT_EQ(t.direct_start_bitrate_bps, 2500000);
       }},
      {"TURN mode text 2", "[turn mode]\nmode = 2\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.turn_mode, 2); }},
      {"TURN mode force_udp", "[turn mode]\nmode = force_udp\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.turn_mode, 2); }},
      {"capitalised Auto falls back to the legacy flag",
       "[turn mode]\nmode = Auto\n[enable turn]\nturn_on = true\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.turn_mode, 1); }},
      {"AV1 and H.265 give H.265",
       "[av1 encoding]\nturn_on = true\n[h265 encoding]\nturn_on = true\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.video_codec, 2); }},
      {"AV1 alone", "[av1 encoding]\nturn_on = true\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.video_codec, 1); }},
      {"capitalised True is off", "[hardware acceleration]\nturn_on = True\n",
       [](const ConnectionInfo& t) { EXPECT_FALSE(t.hardware_acceleration); }},
      {"bitrates", "[bandwidth]\ndirect_start_bitrate_bps = 400000\nrelay_start_bitrate_bps = 12x\n",
       [](const ConnectionInfo& t) {
         // The valid direct rate is kept while "12x" gives the relay default, so one bad key does
         // not affect its neighbour.
         EXPECT_EQ(t.direct_start_bitrate_bps, 400000);
         EXPECT_EQ(t.relay_start_bitrate_bps, 1500000);
       }},
      {"frame rate text", "[video frame rate]\nfps = 120\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.video_frame_rate, 120); }},
      {"frame rate garbage", "[video frame rate]\nfps = fast\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.video_frame_rate, 60); }},
      {"quality and preference",
       "[video quality]\nquality = low\n[video degradation preference]\npreference = "
       "frame_rate_priority\n[video content type]\ntype = realtime_video\n",
       [](const ConnectionInfo& t) {
         // All three expected values are 0 while the defaults are 2, 1 and 1, so a key that was
         // not read would show up.
         EXPECT_EQ(t.video_quality, 0);
         EXPECT_EQ(t.degradation_preference, 0);
         EXPECT_EQ(t.video_content_type, 0);
       }},
      {"unknown preference", "[video degradation preference]\npreference = fastest\n",
       [](const ConnectionInfo& t) { EXPECT_EQ(t.degradation_preference, 1); }},
      {"srtp off, rate control disabled",
       "[enable srtp]\nturn_on = false\n[video encoding]\ndisable_desktop_realtime_rate_control = "
       "true\n",
       [](const ConnectionInfo& t) {
         EXPECT_FALSE(t.enable_srtp);
         // The key disables the feature, so "true" in the file has to arrive as false in the
         // template.
         EXPECT_FALSE(t.desktop_realtime_rate_control);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto resolved = Read(row.body);
    ASSERT_TRUE(resolved.has_value());
    // Holds for every row because Read puts the same server section in front of each body.
    EXPECT_EQ(resolved->url, "wss://signal.test:443");
    row.check(resolved->connection_template);
  }
}

TEST_F(IniTest, MissingFileAndBadPortFail) {
  PeerConnectionParams p;
  p.use_config_file = true;
  // A missing file is not reported as such: the address falls back to "-1", and that is what gets
  // refused.
  p.config_file_path = ::testing::TempDir() + "no-such-config.ini";
  EXPECT_FALSE(ResolvePeerConfig(p).has_value()) << "ip -1 is no address";
  // Too large for an int32, so the port text does not parse and counts as no port at all, unlike
  // 65536, which parses and fails the range check.
  std::ofstream(path_) << "[signal server]\nip = signal.test\nport = 99999999999\n";
  p.config_file_path = path_;
  EXPECT_FALSE(ResolvePeerConfig(p).has_value());
}

}  // namespace
}  // namespace sorvane
