// The built program against a host runtime on loopback (the rig's private
// network), each figure beside an anchor measured in the same run:
// - Connect to first frame: from the Return that submits the password to
//   the first screenshot of the stream window with an intact stamped
//   picture. Anchor: the rig's own controller runtime connecting to the same
//   host, from its connect call to its first decoded frame (no UI, no
//   screenshots); "ratio" is the program's time over it.
// - Idle CPU of the program (with its child processes) over a 20 s window,
//   with only the main window open and with a stream window showing a
//   picture the host no longer changes, once the window's control bar has
//   tucked itself away. Anchor: this process over the same
//   window, which does nothing but tick the rig's two session runtimes every
//   16 ms, the interval the program's tick keeps while a window is shown;
//   Xvfb's share is printed beside it.
// - Glass-to-glass: from the host handing a stamped picture to the library
//   to the end of the first screenshot that shows its stamp, p50 and p99.
//   A stamp is seen only at the next screenshot, so the figure overstates by
//   up to one screenshot interval ("sample_ms"; "grab_ms" is a screenshot's
//   own cost with its read-back). Anchor: the host's frame interval.
// - Glass-to-glass from presentation times: the rig's controller shows the
//   host's pictures through the GL renderer in a window of this desktop, and
//   each frame's age is taken at the renderer's swap from its capture time,
//   as the sender reports place it on this clock; p50 and p99, no
//   screenshots. Anchor: the host's frame interval.
// Each run starts its own Xvfb, session bus, signalling server and network
// namespace and stops them; every wait is bounded.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/testing/render_window.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/stream_pictures.h"
#include "video_frames/video_latency.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using Clock = std::chrono::steady_clock;
using ShownWindow = ProgramSession::ShownWindow;

// Long enough that the once-a-few-seconds work of an idle program is in it.
constexpr auto kCpuWindow = 20s;
constexpr auto kGlassWindow = 10s;
constexpr char kHostId[] = "123456789";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime+stime of one process (all its threads), in seconds; and its parent.
bool ReadStat(pid_t pid, double* cpu, pid_t* parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long long ppid = 0, skip = 0, utime = 0, stime = 0;
  fields >> state >> ppid;
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> utime >> stime;
  if (!fields) return false;
  *cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  *parent = pid_t(ppid);
  return true;
}

// The process's CPU seconds, with its living descendants' when asked.
double CpuSeconds(pid_t root, bool descendants) {
  std::map<pid_t, std::pair<double, pid_t>> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const pid_t pid = std::atoi(e->d_name);
      double cpu = 0;
      pid_t parent = 0;
      if (pid > 0 && ReadStat(pid, &cpu, &parent)) all[pid] = {cpu, parent};
    }
    closedir(dir);
  }
  double total = 0;
  for (const auto& [pid, entry] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += entry.first;
        break;
      }
      const auto it = all.find(p);
      if (!descendants || it == all.end()) break;
      p = it->second.second;
    }
  }
  return total;
}

// A fresh program on a fresh desktop against a fresh rig whose host sends
// stamped pictures while `sending`.
class Session : public ProgramSession {
 public:
  std::string Start() {
    if (std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) return why;
    if (std::string e = StartRigAndDesktop([this] {
          if (rig_ && sending) sender.Send(*rig_);
        });
        !e.empty()) {
      return e;
    }
    if (std::string e = StartProgram("BvSessionBench"); !e.empty()) return e;
    if (std::string e = WaitForMainWindow(&main); !e.empty()) return e;
    return WaitForConnectPage(main);
  }

  // From typing the ID to the first intact picture in the stream window; the
  // time from the password's Return to the screenshot showing it.
  std::string ConnectToFirstFrame(Clock::duration* elapsed) {
    if (std::string e = RequestConnection(main, kHostId); !e.empty()) return e;
    ui::testing::Box card;
    if (std::string e = WaitForPromptCard(main, &card); !e.empty()) return e;
    if (std::string e = EnterPassword(main, card, "hostpw"); !e.empty()) return e;
    const auto pressed = Clock::now();
    auto shown = pressed;
    const bool ok = rig_->TickUntil(
        [&] {
          if (stream.id.empty()) {
            for (const ShownWindow& w : WindowsOf()) {
              if (w.id != main.id) stream = w;
            }
            if (stream.id.empty()) return false;
          }
          const sorvane::testing::PictureCheck check = ReadStreamPicture(Grab(), stream);
          shown = Clock::now();
          last_seen = check.ok ? check.frame_number : -1;
          return check.ok;
        },
        60s);
    if (!ok) return "no picture in the stream window\n" + Err() + Log();
    *elapsed = shown - pressed;
    return {};
  }

  // The rig's controller connects to the same host and closes again: its
  // connect call to its first decoded frame.
  std::string RuntimeConnectToFirstFrame(Clock::duration* elapsed) {
    GuiRuntime& controller = rig_->controller();
    const auto start = Clock::now();
    if (controller.ConnectTo(kHostId, "hostpw", false, true, false) != 0) return "runtime connect";
    std::shared_ptr<gui_detail::RemoteSession> session;
    const bool ok = rig_->TickUntil(
        [&] {
          if (!session) session = controller.FindRemoteSession(kHostId);
          if (!session) return false;
          std::lock_guard lock(session->video_mutex);
          return session->frames_received > 0;
        },
        60s);
    *elapsed = Clock::now() - start;
    if (!ok) return "the rig's controller got no frame\n" + rig_->ServerOutput();
    controller.CloseRemoteSession(session);
    if (!rig_->TickUntil([&] { return rig_->host().ActiveControllers().empty(); }, 20s)) {
      return "the rig's controller did not leave";
    }
    return {};
  }

  // CPU percent of the program, of this process and of Xvfb over the window,
  // the rig ticking throughout.
  struct Cpu {
    double program = 0, rig = 0, xvfb = 0;
  };
  Cpu MeasureCpu(Clock::duration window) {
    const double p0 = CpuSeconds(gui_, true), r0 = CpuSeconds(getpid(), false), x0 = CpuSeconds(xvfb_.pid(), false);
    const auto start = Clock::now();
    rig_->TickUntil([&] { return Clock::now() - start >= window; }, std::chrono::ceil<std::chrono::seconds>(window) + 1s);
    const double s = Seconds(Clock::now() - start) / 100;
    return {(CpuSeconds(gui_, true) - p0) / s, (CpuSeconds(getpid(), false) - r0) / s,
            (CpuSeconds(xvfb_.pid(), false) - x0) / s};
  }

  // The rig and the desktop only, no program.
  std::string StartRig() {
    if (std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) return why;
    return StartRigAndDesktop([this] {
      if (rig_ && sending) sender.Send(*rig_);
      if (render_tick) render_tick();
    });
  }

  // The rig's controller connects and shows the host's pictures through the
  // GL renderer for `window`; the frames' ages since capture at their swap.
  std::string RuntimeGlassToGlass(Clock::duration window, LatencyHistogram* glass, double* interval_ms) {
    GuiRuntime& controller = rig_->controller();
    if (controller.ConnectTo(kHostId, "hostpw", false, true, false) != 0) return "runtime connect";
    std::shared_ptr<gui_detail::RemoteSession> session;
    if (!rig_->TickUntil([&] { return (session = controller.FindRemoteSession(kHostId)) && session->connected.load(); },
                         60s)) {
      return "the rig's controller did not connect\n" + rig_->ServerOutput();
    }
    const char* display = std::getenv("DISPLAY");
    testing::RenderWindow shown(display ? display : "", sorvane::testing::kPictureWidth,
                                sorvane::testing::kPictureHeight);
    // The renderer takes the shown display's stream, as a stream window's does.
    const std::string label = session->ShownStreamLabel();
    if (!shown.Attach(label)) return "no GL renderer on the desktop";
    {
      std::lock_guard lock(session->renderer_mutex);
      session->renderer = shown.renderer();
    }
    render_tick = [&] { shown.Present(label); };
    // Frames count only in a period of a shown window, as the program's
    // stream window starts one while it is on the screen.
    session->video_latency->SetActive(true, session->selected_display.load(), SteadyNowNs());
    // The capture-time estimate needs a few sender reports first.
    const bool warm = rig_->TickUntil(
        [&] { return session->video_latency->Read().glass_to_glass_histogram.count >= 30; }, 30s);
    const LatencyHistogram at_start = session->video_latency->Read().glass_to_glass_histogram;
    const int first_sent = sender.FramesSent();
    const auto start = Clock::now();
    if (warm) {
      rig_->TickUntil([&] { return Clock::now() - start >= window; },
                      std::chrono::ceil<std::chrono::seconds>(window) + 5s);
    }
    const int sent = sender.FramesSent() - first_sent;
    *interval_ms = sent > 0 ? Seconds(Clock::now() - start) * 1000 / sent : 0;
    *glass = session->video_latency->Read().glass_to_glass_histogram;
    for (size_t i = 0; i < glass->buckets.size(); ++i) glass->buckets[i] -= at_start.buckets[i];
    glass->count -= at_start.count;
    render_tick = nullptr;
    session->video_latency->SetActive(false, session->selected_display.load(), SteadyNowNs());
    {
      std::lock_guard lock(session->renderer_mutex);
      session->renderer.reset();
    }
    controller.CloseRemoteSession(session);
    if (!warm) return "no frame with a known capture time";
    return {};
  }

  ui::Image Grab() { return ui::testing::GrabScreen(kScreenWidth, kScreenHeight); }
  bool TickUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    return rig_->TickUntil(done, limit);
  }
  ShownWindow main, stream;
  testing::StampedPictureSender sender;
  std::function<void()> render_tick;
  bool sending = true;
  int last_seen = -1;
};

// Ends the benchmark with the first part of `error` when there is one.
bool Failed(benchmark::State& state, const std::string& error) {
  if (!error.empty()) state.SkipWithError(error.substr(0, 2000).c_str());
  return !error.empty();
}

// The program's CPU beside the anchor's, prefixed by what was shown.
void ReportCpu(benchmark::State& state, const std::string& shown, const Session::Cpu& cpu) {
  state.counters[shown + "_cpu_pct"] = cpu.program;
  state.counters[shown + "_rig_pct"] = cpu.rig;
  state.counters[shown + "_xvfb_pct"] = cpu.xvfb;
  state.counters[shown + "_ratio"] = cpu.rig > 0 ? cpu.program / cpu.rig : 0;
}

void BM_ConnectToFirstFrame(benchmark::State& state) {
  double program_s = 0, runtime_s = 0;
  for (auto _ : state) {
    Session session;
    Clock::duration program{}, runtime{};
    std::string error = session.Start();
    if (error.empty()) error = session.RuntimeConnectToFirstFrame(&runtime);
    if (error.empty()) error = session.ConnectToFirstFrame(&program);
    if (error.empty()) error = session.QuitProgram();
    if (Failed(state, error)) break;
    state.SetIterationTime(Seconds(program));
    program_s += Seconds(program);
    runtime_s += Seconds(runtime);
  }
  const double n = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["program_ms"] = program_s * 1000 / n;
  state.counters["runtime_ms"] = runtime_s * 1000 / n;
  state.counters["ratio"] = runtime_s > 0 ? program_s / runtime_s : 0;
}
BENCHMARK(BM_ConnectToFirstFrame)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    Session session;
    Clock::duration connect{};
    std::string error = session.Start();
    // The main window alone, logged in, on its connect page.
    Session::Cpu main{}, stream{};
    if (error.empty()) main = session.MeasureCpu(kCpuWindow);
    if (error.empty()) error = session.ConnectToFirstFrame(&connect);
    if (error.empty()) {
      // The host's desktop stops changing: no more pictures after the one shown.
      // The window's control bar tucks itself away 3 s after it opens (ten
      // repaints with its animation); the still window is measured after it.
      session.sending = false;
      session.MeasureCpu(4s);
      stream = session.MeasureCpu(kCpuWindow);
      error = session.QuitProgram();
    }
    if (Failed(state, error)) break;
    state.SetIterationTime(Seconds(kCpuWindow));
    ReportCpu(state, "main", main);
    ReportCpu(state, "stream", stream);
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GlassToGlass(benchmark::State& state) {
  for (auto _ : state) {
    Session session;
    Clock::duration connect{};
    std::string error = session.Start();
    if (error.empty()) error = session.ConnectToFirstFrame(&connect);
    std::vector<double> latency_ms;
    Clock::duration grabbing{};
    int grabs = 0;
    if (error.empty()) {
      const int first_sent = session.sender.FramesSent();
      const auto start = Clock::now();
      session.TickUntil([&] {
        const auto before = Clock::now();
        const sorvane::testing::PictureCheck check = ReadStreamPicture(session.Grab(), session.stream);
        const auto after = Clock::now();
        grabbing += after - before;
        ++grabs;
        if (check.ok && check.frame_number > session.last_seen && check.frame_number >= first_sent) {
          session.last_seen = check.frame_number;
          latency_ms.push_back(Seconds(after - session.sender.SentAt(check.frame_number)) * 1000);
        }
        return after - start >= kGlassWindow;
      }, kGlassWindow + 5s);
      const double elapsed_ms = Seconds(Clock::now() - start) * 1000;
      const int sent = session.sender.FramesSent() - first_sent;
      state.counters["frame_interval_ms"] = sent > 0 ? elapsed_ms / sent : 0;
      state.counters["sample_ms"] = grabs ? elapsed_ms / grabs : 0;
      error = session.QuitProgram();
    }
    if (error.empty() && latency_ms.size() < 10) error = "too few frames seen: " + std::to_string(latency_ms.size());
    if (Failed(state, error)) break;
    std::sort(latency_ms.begin(), latency_ms.end());
    const auto at = [&](double q) { return latency_ms[std::min(latency_ms.size() - 1, size_t(q * latency_ms.size()))]; };
    state.SetIterationTime(at(0.5) / 1000);
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["frames_seen"] = double(latency_ms.size());
    state.counters["grab_ms"] = grabs ? Seconds(grabbing) * 1000 / grabs : 0;
    const double interval = state.counters["frame_interval_ms"];
    state.counters["p50_ratio"] = interval > 0 ? at(0.5) / interval : 0;
  }
}
BENCHMARK(BM_GlassToGlass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GlassToGlassPresented(benchmark::State& state) {
  for (auto _ : state) {
    Session session;
    LatencyHistogram glass;
    double interval_ms = 0;
    std::string error = session.StartRig();
    if (error.empty()) error = session.RuntimeGlassToGlass(kGlassWindow, &glass, &interval_ms);
    if (error.empty() && glass.count < 10) error = "too few frames presented: " + std::to_string(glass.count);
    if (Failed(state, error)) break;
    state.SetIterationTime(glass.Percentile(0.5) / 1000.0);
    state.counters["p50_ms"] = glass.Percentile(0.5);
    state.counters["p99_ms"] = glass.Percentile(0.99);
    state.counters["frames"] = double(glass.count);
    state.counters["frame_interval_ms"] = interval_ms;
    state.counters["p50_ratio"] = interval_ms > 0 ? glass.Percentile(0.5) / interval_ms : 0;
  }
}
BENCHMARK(BM_GlassToGlassPresented)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale
