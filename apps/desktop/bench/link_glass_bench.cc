// The built program against VNC on the links a person has, in full-screen
// motion. Two installations, each in its box and network namespace, on our
// signalling server on the router between them (tests/program/testing/
// link_pair.h), whose link follows a profile of testing/link_profile.h:
// "clean", "wifi", "mobile" or "bad", one benchmark each. The host's
// 1280 x 720 screen shows the glass-to-glass meter's stamp probe in motion
// at 60 frames a second (glass_stamp.h); the controller connects on a clean
// link, the profile is put in force, and after 5 s of motion the meter
// (glass_meter.h) reads the controller's screen for 15 s. Then the link is
// cut for 5 s (the signalling server stays reachable) and the time from its
// return to the next new frame is taken. Both programs then quit, and
// x11vnc in the host's box and namespace and the TigerVNC viewer in the
// controller's, on the same two screens and the same link, go through the
// same steps. Counters, the program's and VNC's (vnc_):
// - fps: new frames a second shown on the controller;
// - g2g_median_ms, g2g_p95_ms: from a stamp's paint time to the first read
//   of the controller's screen that shows it;
// - wire_kBps: what both sides sent onto the link (the router's receive
//   counters of its two interfaces: the session's traffic, signalling
//   included);
// - freezes_500ms, longest_still_ms: stretches of more than 500 ms without a
//   new frame, and the longest stretch;
// - back_after_cut_s: from the link's return after a 5 s cut to the next
//   new frame (-1: none within 30 s);
// - host_sent_fps, host_sent_fps_slowest_second (the program's only): new
//   frames a second the host put on the link in the motion, counted on the
//   router (SentFrames), over all of it and in its slowest whole second.
// Each target is printed beside its figure, met or not: "wifi" at least 55
// new frames a second and glass-to-glass at most the clean link's (of the
// same run, which "clean" gives when it runs first) + the link's one-way
// delay + 20 ms; "mobile" at least 30; "bad" at least 10; the picture back
// at most 2 s after the cut. Also printed: how often both programs' logs
// name what holds the rate back (reordered feedback, a full NACK list, the
// estimate under the minimum bitrate, a lower resolution) within the
// motion and within the cut, the controller's video receiver's own lines on
// its deadlines and the gaps it decoded within the motion, and the motion's
// times of day (UTC) to find it in the logs. BV_LINK_LOG_DIR keeps both
// programs' logs of each profile there.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/proc_files.h"
#include "testing/desktop_services.h"
#include "testing/link_profile.h"
#include "tests/program/testing/link_pair.h"

// Brings Xlib, whose macros (Bool, None) clash with the program's own names: last.
#include "bench/glass_meter.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Side = testing::LinkRig::Side;

constexpr int kWidth = 1280, kHeight = 720;
constexpr char kHostId[] = "161803398";
constexpr char kHostPassword[] = "linkgl";
constexpr auto kWarmUp = 5s, kMotion = 15s, kCut = 5s, kBackLimit = 30s;
constexpr char kVncPort[] = "5907";

// The log lines that say what holds a rate back, as both programs write them.
constexpr const char* kCauses[] = {
    "Failed to lookup send time",
    "Packets between send burst arrived out of order",
    "Severe packet re-ordering",
    "NACK list full",
    "is below configured min bitrate",
    "Bandwidth resolution downgrade",
    "Very late feedback received",
    // The estimate that held the target, every 5 s.
    "cause=loss_based ",
    "cause=loss_based_increasing ",
    "cause=delay_based ",
    "cause=delay_increased ",
    "cause=high_rtt ",
};

// Bytes the router received on the link's two interfaces: what both sides
// sent onto it.
double LinkBytes(const testing::NetworkNamespace& router) {
  std::map<std::string, bench::InterfaceBytes> bytes;
  router.Run([&] { bytes = bench::NetDevBytes("/proc/thread-self/net/dev"); });
  return bytes["wan0"].received + bytes["wan1"].received;
}

// The video frames the host puts on the link, counted on the router's
// interface towards it: the distinct RTP timestamps (the header is not
// encrypted) of the payload type with the most packets, UDP from the host
// only. Tells frames never sent from frames the controller did not show.
class SentFrames {
 public:
  SentFrames(const testing::NetworkNamespace& router, const std::string& interface, const std::string& host) {
    inet_pton(AF_INET, host.c_str(), &host_);
    router.Run([&] {
      fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = int(if_nametoindex(interface.c_str()));
      if (fd_ >= 0 && (at.sll_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)) {
        close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) reader_ = std::thread([this] { Read(); });
  }
  ~SentFrames() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  SentFrames(const SentFrames&) = delete;
  SentFrames& operator=(const SentFrames&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Start() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    counting_ = true;
  }
  // New frames a second since Start, over all of it and in its slowest
  // whole second.
  std::pair<double, double> Stop(double seconds) {
    std::lock_guard lock(mutex_);
    counting_ = false;
    const auto busiest = std::max_element(frames_.begin(), frames_.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    if (busiest == frames_.end()) return {0, 0};
    std::map<int64_t, std::set<uint32_t>> per_second;
    for (const auto& [timestamp, second] : busiest->second) per_second[second].insert(timestamp);
    double slowest = NAN;
    if (per_second.size() > 2) {
      // The first and the last second are partial.
      for (auto it = std::next(per_second.begin()); it != std::prev(per_second.end()); ++it) {
        slowest = std::isnan(slowest) ? double(it->second.size()) : std::min(slowest, double(it->second.size()));
      }
    }
    return {double(busiest->second.size()) / seconds, slowest};
  }

 private:
  void Read() {
    uint8_t packet[2048];
    while (running_) {
      pollfd poll_fd{fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, packet, sizeof packet, 0);
      if (n < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
      if (std::memcmp(packet + 12, &host_, 4) != 0) continue;
      const size_t rtp = size_t(packet[0] & 15) * 4 + 8;
      if (size_t(n) < rtp + 12 || (packet[rtp] & 0xC0) != 0x80) continue;
      const int type = packet[rtp + 1] & 0x7f;
      if (type >= 64 && type <= 95) continue;  // RTCP
      const uint32_t timestamp = uint32_t(packet[rtp + 4]) << 24 | uint32_t(packet[rtp + 5]) << 16 |
                                 uint32_t(packet[rtp + 6]) << 8 | packet[rtp + 7];
      const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
      std::lock_guard lock(mutex_);
      if (counting_) frames_[type].emplace(timestamp, second);
    }
  }

  int fd_ = -1;
  in_addr host_{};
  std::atomic<bool> running_{true};
  std::thread reader_;
  std::mutex mutex_;
  bool counting_ = false;
  // By payload type: each timestamp with the second it first came in.
  std::map<int, std::map<uint32_t, int64_t>> frames_;
};

// The box a program runs in.
pid_t ParentOf(pid_t pid) {
  const std::vector<std::string> fields = bench::StatFields(pid);
  return fields.size() > 1 ? pid_t(std::atoi(fields[1].c_str())) : -1;
}

// The time of day as the programs' logs write it, to find the motion in them.
std::string WallClock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03d",
                int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000));
  return text;
}

struct Phase {
  bench::FrameFigures frames;
  std::string motion_from, motion_to;  // UTC
  double wire = NAN;                   // bytes a second
  double back_after_cut = NAN;         // seconds, -1: not within kBackLimit
  // New frames a second the host sent in the motion, and in its slowest second.
  double sent_fps = NAN, sent_fps_slowest = NAN;
  std::string error;
};

// Warm-up, the meter with the link's bytes, then the cut and the picture's return.
Phase MeasurePhase(testing::StampReader& reader, testing::LinkRig& rig, SentFrames* sent = nullptr,
                   const std::function<void()>& after_motion = nullptr) {
  Phase phase;
  bench::FrameFigures warm;
  bench::WatchFrames(reader, kWarmUp, &warm);
  const double bytes0 = LinkBytes(rig.router());
  const auto t0 = Clock::now();
  phase.motion_from = WallClock();
  if (sent) sent->Start();
  bench::WatchFrames(reader, kMotion, &phase.frames);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sent) std::tie(phase.sent_fps, phase.sent_fps_slowest) = sent->Stop(seconds);
  phase.motion_to = WallClock();
  phase.wire = (LinkBytes(rig.router()) - bytes0) / seconds;
  if (after_motion) after_motion();
  if (std::string e = rig.StartCut(true); !e.empty()) {
    phase.error = "the cut: " + e;
    return phase;
  }
  std::optional<uint32_t> last;
  for (const auto end = Clock::now() + kCut; Clock::now() < end;) {
    if (const auto stamp = reader.Read(false)) last = stamp->frame;
  }
  rig.EndCut();
  const auto back = Clock::now();
  phase.back_after_cut = -1;
  while (Clock::now() - back < kBackLimit) {
    const auto stamp = reader.Read(false);
    if (stamp && (!last || stamp->frame != *last)) {
      phase.back_after_cut = std::chrono::duration<double>(Clock::now() - back).count();
      break;
    }
  }
  return phase;
}

// Where each of a program's two logs stood.
struct LogMark {
  size_t log = 0, media = 0;
};
LogMark MarkOf(const testing::ProgramSession& session) { return {session.Log().size(), session.MediaLog().size()}; }

std::string LogSince(const testing::ProgramSession& session, LogMark from) {
  const std::string log = session.Log(), media = session.MediaLog();
  return log.substr(std::min(from.log, log.size())) + media.substr(std::min(from.media, media.size()));
}

// How often each cause shows in the program's logs since `from`.
std::string CauseCounts(const testing::ProgramSession& session, LogMark from) {
  const std::string part = LogSince(session, from);
  std::string counts;
  for (const char* cause : kCauses) {
    const size_t n = testing::CountOf(part, cause);
    if (n > 0) counts += "\n    " + std::to_string(n) + " x \"" + cause + "\"";
  }
  return counts.empty() ? " none" : counts;
}

const char* Met(bool met) { return met ? "met" : "NOT met"; }

// The clean link's glass-to-glass median of this run, once measured.
std::optional<double> clean_median;

std::string RunProfile(const testing::LinkProfile& profile, Phase* program, Phase* vnc) {
  testing::LinkPair pair;
  const auto stop = [&] { pair.Stop(); };
  std::string error = pair.Start("bvlkg", 124, kHostId, kHostPassword, [](testing::StreamWindowPair::Options& o) {
    o.program = BRENNVALE_EXE;
    o.stamp_fps = 60;
    o.host_width = kWidth;
    o.host_height = kHeight;
    o.controller_screen_reader = false;
  });
  if (!pair.skip.empty()) return pair.skip;
  if (!error.empty()) {
    stop();
    return error;
  }
  if (std::string e = pair.rig.Apply(profile); !e.empty()) {
    stop();
    return "the profile: " + e;
  }
  const std::string dir = std::getenv("BV_LINK_LOG_DIR") ? std::getenv("BV_LINK_LOG_DIR") : "";
  {
    // Closed before the boxes stop: Xlib ends the process when its server goes.
    testing::StampReader reader(kWidth, kHeight, kWidth, testing::ProgramSession::kScreenHeight);
    if (!reader.Open(pair.controller_box.display())) {
      stop();
      return "meter display";
    }
    testing::StreamWindowPair::UseDisplay(pair.controller_box);
    for (const testing::ProgramSession::ShownWindow& w : pair.controller.WindowsOf()) {
      if (w.id == pair.stream.id) pair.stream = w;
    }
    const auto& s = pair.stream;
    if (!reader.Find(s.x, s.y, s.x + s.width, s.y + s.height)) {
      stop();
      return "no stamp in the stream window";
    }
    if (!pair.host_box.Send("mode motion") || !pair.host_box.WaitForLine("mode motion", 5s)) {
      stop();
      return "the probe did not start its motion";
    }
    const LogMark host_start = MarkOf(pair.host), controller_start = MarkOf(pair.controller);
    LogMark host_cut, controller_cut;
    std::string host_motion, controller_motion, receiver, host_rates;
    SentFrames sent(pair.rig.router(), "wan0", pair.rig.Address(Side::kHost));
    if (!sent.ok()) {
      stop();
      return "no packet socket on the router";
    }
    *program = MeasurePhase(reader, pair.rig, &sent, [&] {
      host_motion = CauseCounts(pair.host, host_start);
      controller_motion = CauseCounts(pair.controller, controller_start);
      // The video receiver's own account of its deadlines, for each 5 s
      // with a hard time-out, and the gaps it decoded.
      std::istringstream lines(LogSince(pair.controller, controller_start));
      for (std::string line; std::getline(lines, line);) {
        for (const char* what : {"Video recovery degraded", "Decoded video gap", "NACK list full"}) {
          if (line.find(what) != std::string::npos) receiver += "\n    " + line;
        }
      }
      // The host's estimates behind its target, each 5 s.
      std::istringstream host_lines(LogSince(pair.host, host_start));
      for (std::string line; std::getline(host_lines, line);) {
        if (const size_t at = line.find("Rate estimate: "); at != std::string::npos) host_rates += "\n    " + line.substr(at);
      }
      host_cut = MarkOf(pair.host);
      controller_cut = MarkOf(pair.controller);
    });
    std::printf("%s, the program, in the warm-up and the motion: the host's log:%s\n  the controller's log:%s\n",
                profile.name.c_str(), host_motion.c_str(), controller_motion.c_str());
    std::printf("%s, the program, the host's rate estimates in the motion:%s\n", profile.name.c_str(),
                host_rates.empty() ? " none logged" : host_rates.c_str());
    std::printf("%s, the program, the controller's receiver in the warm-up and the motion:%s\n", profile.name.c_str(),
                receiver.empty() ? " nothing logged" : receiver.c_str());
    std::printf("%s, the program, in the cut and after it: the host's log:%s\n  the controller's log:%s\n",
                profile.name.c_str(), CauseCounts(pair.host, host_cut).c_str(),
                CauseCounts(pair.controller, controller_cut).c_str());
    if (const testing::AppliedLinkProfile* applied = pair.rig.applied()) {
      std::printf("%s: the link dropped %ld at random, %ld in bursts, %ld at its rate and %llu in its delay's queue\n",
                  profile.name.c_str(), applied->RandomDrops(), applied->BurstDrops(), applied->RateDrops(),
                  static_cast<unsigned long long>(applied->HoldDrops()));
    }
    std::fflush(stdout);
    if (!dir.empty()) {
      for (auto [session, name] : {std::pair{&pair.host, "host"}, std::pair{&pair.controller, "controller"}}) {
        std::ofstream(dir + "/" + profile.name + "_" + name + ".log") << session->Log();
        std::ofstream(dir + "/" + profile.name + "_" + name + "_sorvane.log") << session->MediaLog();
      }
    }
  }
  // x11vnc and the TigerVNC viewer on the same screens and the same link,
  // each in its box's namespaces: the box's clients reach its X server
  // through the socket file in the box's own /tmp.
  std::map<Side, pid_t> boxes;
  for (auto [side, box] : {std::pair{Side::kController, &pair.controller_box}, std::pair{Side::kHost, &pair.host_box}}) {
    boxes[side] = ParentOf(box->program_pid());
    box->Send("quit");
    box->WaitForLine("program_exit", 30s);
  }
  const auto in = [&](Side side, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(boxes[side]), "-m", "-n"});
    return argv;
  };
  testing::ChildProcess server, viewer;
  testing::ChildProcess::Options server_env;
  server_env.env = {"DISPLAY=" + pair.host_box.display()};
  // What x11vnc says goes beside the programs' logs.
  const std::string server_err = dir.empty() ? "/dev/null" : dir + "/" + profile.name + "_x11vnc.log";
  const int server_fd = open(server_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  server_env.stdout_fd = server_env.stderr_fd = server_fd;
  if (!server.Start(in(Side::kHost, {"x11vnc", "-display", pair.host_box.display(), "-rfbport", kVncPort, "-forever",
                                     "-nopw", "-quiet"}),
                    server_env)) {
    close(server_fd);
    stop();
    return "x11vnc";
  }
  close(server_fd);
  // x11vnc takes connections once it listens.
  const std::vector<std::string> listening =
      in(Side::kHost, {"sh", "-c", std::string("ss -ltn | grep -q ':") + kVncPort + " '"});
  if (!testing::WaitUntil(20s, [&] { return testing::RunCommand(listening) == 0; }, 100ms)) {
    stop();
    return "x11vnc does not listen";
  }
  {
    testing::StampReader reader(kWidth, kHeight, kWidth, testing::ProgramSession::kScreenHeight);
    if (!reader.Open(pair.controller_box.display())) {
      stop();
      return "meter display";
    }
    testing::ChildProcess::Options viewer_env;
    viewer_env.env = {"DISPLAY=" + pair.controller_box.display()};
    if (!viewer.Start(in(Side::kController, {"xtigervncviewer", pair.rig.Address(Side::kHost) + "::" + kVncPort}),
                      viewer_env)) {
      stop();
      return "xtigervncviewer";
    }
    const bool shown = testing::WaitUntil(40s, [&] {
      return reader.Find(0, 0, kWidth - 1, testing::ProgramSession::kScreenHeight - 1, true) &&
             reader.Read(false).has_value();
    }, 20ms);
    if (!shown) {
      stop();
      return "no VNC picture";
    }
    *vnc = MeasurePhase(reader, pair.rig);
  }
  if (!program->error.empty() || !vnc->error.empty()) {
    stop();
    return program->error.empty() ? "VNC: " + vnc->error : program->error;
  }
  viewer.Stop();
  server.Stop();
  stop();
  return {};
}

void Report(benchmark::State& state, const std::string& prefix, const Phase& p) {
  state.counters[prefix + "fps"] = p.frames.fps;
  state.counters[prefix + "g2g_median_ms"] = p.frames.g2g_median;
  state.counters[prefix + "g2g_p95_ms"] = p.frames.g2g_p95;
  state.counters[prefix + "wire_kBps"] = p.wire / 1000;
  state.counters[prefix + "freezes_500ms"] = p.frames.freezes;
  state.counters[prefix + "longest_still_ms"] = p.frames.longest_still_ms;
  state.counters[prefix + "back_after_cut_s"] = p.back_after_cut;
  if (!std::isnan(p.sent_fps)) {
    state.counters[prefix + "host_sent_fps"] = p.sent_fps;
    state.counters[prefix + "host_sent_fps_slowest_second"] = p.sent_fps_slowest;
  }
}

void BM_LinkGlassAgainstVnc(benchmark::State& state, const std::string& link) {
  if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::optional<testing::LinkProfile> profile = testing::FindLinkProfile(link);
  if (!profile) {
    state.SkipWithError(("no link profile " + link).c_str());
    return;
  }
  for (auto _ : state) {
    Phase program, vnc;
    if (const std::string e = RunProfile(*profile, &program, &vnc); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    if (link == "clean") clean_median = program.frames.g2g_median;
    const double delay_ms = double(profile->delay.count()) / 1000;
    std::printf("\n%s (%s), load %s\n", link.c_str(), profile->Describe().c_str(), [] {
      double load[3] = {0, 0, 0};
      getloadavg(load, 3);
      static char text[64];
      std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
      return text;
    }());
    std::printf("  the program's motion %s-%s UTC, VNC's %s-%s UTC\n", program.motion_from.c_str(),
                program.motion_to.c_str(), vnc.motion_from.c_str(), vnc.motion_to.c_str());
    std::printf("  %-34s %10s %10s\n", "", "program", "VNC");
    const auto row = [](const char* name, double a, double b, const char* format) {
      char x[32] = "-", y[32] = "-";
      if (!std::isnan(a)) std::snprintf(x, sizeof x, format, a);
      if (!std::isnan(b)) std::snprintf(y, sizeof y, format, b);
      std::printf("  %-34s %10s %10s\n", name, x, y);
    };
    row("new frames a second", program.frames.fps, vnc.frames.fps, "%.1f");
    row("glass-to-glass median (ms)", program.frames.g2g_median, vnc.frames.g2g_median, "%.0f");
    row("glass-to-glass p95 (ms)", program.frames.g2g_p95, vnc.frames.g2g_p95, "%.0f");
    row("new frames a second the host sent", program.sent_fps, NAN, "%.1f");
    row("  in its slowest second", program.sent_fps_slowest, NAN, "%.0f");
    row("wire (kB/s)", program.wire / 1000, vnc.wire / 1000, "%.1f");
    row("freezes over 500 ms", program.frames.freezes, vnc.frames.freezes, "%.0f");
    row("longest without a new frame (ms)", program.frames.longest_still_ms, vnc.frames.longest_still_ms, "%.0f");
    row("back after a 5 s cut (s)", program.back_after_cut, vnc.back_after_cut, "%.2f");
    // The targets, each beside its figure.
    const std::map<std::string, double> fps_target = {{"wifi", 55}, {"mobile", 30}, {"bad", 10}};
    if (const auto it = fps_target.find(link); it != fps_target.end()) {
      std::printf("  target: %.1f new frames a second >= %.0f: %s\n", program.frames.fps, it->second,
                  Met(program.frames.fps >= it->second));
    }
    if (link == "wifi") {
      if (clean_median) {
        const double bound = *clean_median + delay_ms + 20;
        std::printf("  target: glass-to-glass %.0f ms <= clean %.0f + delay %.0f + 20 = %.0f ms: %s\n",
                    program.frames.g2g_median, *clean_median, delay_ms, bound,
                    Met(program.frames.g2g_median <= bound));
      } else {
        std::printf("  target: glass-to-glass against the clean link's: not measured in this run\n");
      }
    }
    std::printf("  target: back %.2f s after a 5 s cut <= 2 s: %s\n", program.back_after_cut,
                Met(program.back_after_cut >= 0 && program.back_after_cut <= 2));
    std::fflush(stdout);
    Report(state, "", program);
    Report(state, "vnc_", vnc);
    state.SetIterationTime(1);
  }
}

const bool registered = [] {
  // "clean" first: the "wifi" target is against its figure.
  for (const char* link : {"clean", "wifi", "mobile", "bad"}) {
    benchmark::RegisterBenchmark((std::string("BM_LinkGlassAgainstVnc/") + link).c_str(),
                                 [link](benchmark::State& state) { BM_LinkGlassAgainstVnc(state, link); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
}  // namespace brennvale
