// The built program's sound over a minute, as the people on both ends hear
// it: two installations as in the sound tests (sound_pair.h: a box each,
// with a network namespace and a PulseAudio of its own, the networks
// meeting in a router where a link profile sits), every CPU but one burnt at
// normal priority throughout. After 3 s of silence, 60 s of continuous
// sound: 30 s of an 880 Hz tone whose level dips by half for 40 ms at
// uneven intervals (so that its envelope shows where it is), then 30 s of
// speech made with espeak-ng. It is played into the host's speakers and
// recorded from the host's capture and the controller's speakers, or
// played into the controller's microphone and recorded from the feed and
// the host's "Brennvale Microphone". Counters:
// - delay_median_ms, delay_p95_ms: play to hearing, from the envelopes of
//   2 s windows a second apart, each matched (within 10 to 800 ms) against
//   what was heard;
//   delay_growth_ms: the median of the last 10 s of windows less that of
//   the first 10 s (left out when either has none that matched);
//   delay_windows: the windows that matched;
// - gaps_20ms, longest_gap_ms, dropped_ms: stretches of 20 ms or more where
//   sound was played but nothing was heard (a millisecond heard at less
//   than an eighth of what was played), their longest and their sum;
// - tone_gaps_20ms and tone_heard_s: the tone's silences of 20 ms or more
//   and its length as heard (the sound tests' measure), of 30 s played;
// - length_error_pct: the whole sound's length as heard against as played;
// - underruns, backlog_drops: the receiving program's own log lines for
//   its playback running dry and for a backlog over 300 ms dropped;
// - the anchor: the same minute played at the same time through
//   PulseAudio's own loopback (40 ms) on the controller's server:
//   anchor_delay_median_ms, anchor_gaps_20ms, and delay_ratio_to_anchor.
// Links: "clean", and the profiles of testing/link_profile.h ("wifi",
// "mobile") on the router between the two. BV_SOUND_LOG_DIR keeps both
// programs' logs of each run there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/testing/tone.h"
#include "platform/linux/testing/cpu_burner.h"
#include "platform/linux/testing/heard_tone.h"
#include "testing/desktop_services.h"
#include "testing/link_profile.h"
#include "tests/program/testing/sound_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::kHeardRate;

constexpr char kHostId[] = "468024680";
constexpr char kHostPassword[] = "bench1";
constexpr double kLead = 3, kToneSeconds = 30, kSpeechSeconds = 30;
constexpr double kAmplitude = testing::ToneFeed::kAmplitude;
constexpr size_t kMs = kHeardRate / 1000;
// A tenth of the tone's RMS: silence beside it.
const double kQuiet = kAmplitude / std::sqrt(2.0) / 10;

// ---------------------------------------------------------------- the sound

// The tone, dipping to half its level for 40 ms every 0.7, 0.9, 1.1 and
// 1.3 s in turn: no two windows look alike, so a window's match is its own.
std::vector<int16_t> DippingTone(double seconds) {
  std::vector<int16_t> tone = testing::Tone(testing::ToneFeed::kHz, size_t(seconds * kHeardRate), kAmplitude);
  constexpr int kSteps[] = {700, 900, 1100, 1300};
  size_t at = 0;
  for (int i = 0;; ++i) {
    at += size_t(kSteps[i % 4]) * kMs;
    if (at + 40 * kMs > tone.size()) break;
    for (size_t j = at; j < at + 40 * kMs; ++j) tone[j] = int16_t(tone[j] / 2);
  }
  return tone;
}

// The samples of a 16-bit mono WAV file, at its own rate.
std::vector<int16_t> ReadWav(const std::string& path, int* rate) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return samples;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string id = bytes.substr(at, 4);
    if (id == "fmt " && size >= 8 && at + 16 <= bytes.size()) std::memcpy(rate, bytes.data() + at + 12, 4);
    if (id == "data") {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      samples.resize(n);
      if (n > 0) std::memcpy(samples.data(), bytes.data() + at + 8, n * 2);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// `seconds` of English speech at 48 kHz, peaking at the tone's level;
// empty when espeak-ng could not make it.
std::vector<int16_t> Speech(double seconds, const std::filesystem::path& dir) {
  const std::string text =
      "The sound of the other computer should reach you as it was made, without gaps and without a growing delay. "
      "A person listening to a call, a video or music hears at once when pieces are missing. "
      "Every ten milliseconds a block of sound leaves the host and travels to the controller. "
      "When the machine is busy, the blocks must still arrive one after another, in time. ";
  const std::string path = (dir / "speech.wav").string();
  if (testing::RunCommand({"espeak-ng", "-v", "en", "-s", "165", "-w", path, text}, nullptr, 60s) != 0) return {};
  int rate = 0;
  const std::vector<int16_t> spoken = ReadWav(path, &rate);
  if (spoken.empty() || rate <= 0) return {};
  int peak = 1;
  for (const int16_t s : spoken) peak = std::max(peak, std::abs(int(s)));
  const double gain = kAmplitude * 32767 / peak;
  std::vector<int16_t> speech(size_t(seconds * kHeardRate));
  const double step = double(rate) / kHeardRate;
  for (size_t i = 0; i < speech.size(); ++i) {
    const double at = std::fmod(i * step, double(spoken.size() - 1));
    const size_t k = size_t(at);
    const double f = at - double(k);
    speech[i] = int16_t(std::lround(gain * ((1 - f) * spoken[k] + f * spoken[k + 1])));
  }
  return speech;
}

// ---------------------------------------------------------------- measuring

// RMS of each millisecond.
std::vector<float> Envelope(const std::vector<int16_t>& samples) {
  std::vector<float> envelope(samples.size() / kMs);
  for (size_t i = 0; i < envelope.size(); ++i) {
    double sum = 0;
    for (size_t j = i * kMs; j < (i + 1) * kMs; ++j) sum += double(samples[j]) * samples[j];
    envelope[i] = float(std::sqrt(sum / kMs) / 32768);
  }
  return envelope;
}

struct Minute {
  std::vector<double> delays;  // ms, one a matched window
  double delay_median = 0, delay_p95 = 0;
  std::optional<double> delay_growth;  // none when an end has no window that matched
  int gaps = 0;
  double longest_gap = 0, dropped = 0;
  int tone_gaps = -1;
  double tone_heard = 0;
  double length_error_pct = 0;
  bool measured = false;
  std::string Describe() const {
    char text[400];
    std::snprintf(text, sizeof text,
                  "delay median %.0f ms, p95 %.0f ms, growth %s ms (%zu windows); %d gaps of 20 ms or more "
                  "(longest %.0f ms, %.0f ms dropped); tone heard %.3f s with %d gaps; length %+.2f %%",
                  delay_median, delay_p95, delay_growth ? std::to_string(int(std::lround(*delay_growth))).c_str() : "unknown",
                  delays.size(), gaps, longest_gap, dropped, tone_heard,
                  tone_gaps, length_error_pct);
    std::string series = text;
    series += "; delay every 5 s:";
    for (size_t i = 0; i < delays.size(); i += 5) {
      series += ' ';
      series += std::to_string(int(delays[i]));
    }
    return series;
  }
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// What was heard of the minute against what was said; both recordings are
// stopped first.
Minute MeasureMinute(testing::TimedRecording& said_recording, testing::TimedRecording& heard_recording) {
  said_recording.Stop();
  heard_recording.Stop();
  Minute minute;
  const std::vector<int16_t> said_samples = said_recording.Samples(), heard_samples = heard_recording.Samples();
  const std::vector<float> said = Envelope(said_samples), heard = Envelope(heard_samples);
  // Heard millisecond j is said-time j + shift.
  const long shift = long(std::chrono::duration_cast<std::chrono::milliseconds>(heard_recording.TimeOf(0) -
                                                                                said_recording.TimeOf(0))
                              .count());
  const auto first_sound = [](const std::vector<float>& e) {
    size_t i = 0;
    while (i < e.size() && e[i] < kQuiet) ++i;
    return i;
  };
  const auto last_sound = [](const std::vector<float>& e) {
    size_t i = e.size();
    while (i > 0 && e[i - 1] < kQuiet) --i;
    return i;
  };
  const size_t start = first_sound(said), end = last_sound(said);
  const size_t heard_start = first_sound(heard), heard_end = last_sound(heard);
  if (end <= start + 2000 || heard_end <= heard_start) return minute;

  // The delay of each 2 s window, a second apart: the lag (10 to 800 ms;
  // nothing is heard sooner, and more is no match) at which the heard
  // envelope matches it best, when it matches well.
  constexpr long kWindow = 2000, kMinLag = 10, kMaxLag = 800;
  std::vector<std::pair<size_t, double>> matched;  // window centre (said ms), delay
  for (size_t at = start; at + kWindow <= end; at += 1000) {
    double mean = 0;
    for (long i = 0; i < kWindow; ++i) mean += said[at + i];
    mean /= kWindow;
    double said_norm = 0;
    for (long i = 0; i < kWindow; ++i) said_norm += (said[at + i] - mean) * (said[at + i] - mean);
    if (said_norm <= 0) continue;
    double best = 0;
    long best_lag = -1;
    for (long lag = kMinLag; lag <= kMaxLag; ++lag) {
      const long from = long(at) + lag - shift;
      if (from < 0 || from + kWindow > long(heard.size())) continue;
      double heard_mean = 0;
      for (long i = 0; i < kWindow; ++i) heard_mean += heard[from + i];
      heard_mean /= kWindow;
      double dot = 0, heard_norm = 0;
      for (long i = 0; i < kWindow; ++i) {
        const double h = heard[from + i] - heard_mean;
        dot += (said[at + i] - mean) * h;
        heard_norm += h * h;
      }
      if (heard_norm <= 0) continue;
      const double c = dot / std::sqrt(said_norm * heard_norm);
      if (c > best) best = c, best_lag = lag;
    }
    if (best >= 0.6) matched.emplace_back(at + kWindow / 2, double(best_lag));
  }
  if (matched.empty()) return minute;
  for (const auto& m : matched) minute.delays.push_back(m.second);
  minute.delay_median = Percentile(minute.delays, 0.5);
  minute.delay_p95 = Percentile(minute.delays, 0.95);
  std::vector<double> first, last;
  for (const auto& [centre, delay] : matched) {
    if (centre < start + 10000) first.push_back(delay);
    if (centre + 10000 > end) last.push_back(delay);
  }
  if (!first.empty() && !last.empty()) minute.delay_growth = Percentile(last, 0.5) - Percentile(first, 0.5);

  // Missing milliseconds: played (above the quiet level) and heard, at the
  // nearest window's delay, at less than an eighth of it. A gap runs from
  // one missing millisecond to the last before one heard again.
  size_t window = 0;
  long run_start = -1, run_last = -1;
  double run_missing = 0;
  const auto close_run = [&] {
    if (run_start < 0) return;
    const double length = double(run_last - run_start + 1);
    if (length >= 20) {
      ++minute.gaps;
      minute.dropped += run_missing;
    }
    minute.longest_gap = std::max(minute.longest_gap, length);
    run_start = -1;
    run_missing = 0;
  };
  for (size_t i = start; i < end; ++i) {
    while (window + 1 < matched.size() && matched[window + 1].first <= i) ++window;
    const long j = long(i) + long(matched[window].second) - shift;
    if (j < 0 || j >= long(heard.size())) continue;
    const bool played = said[i] >= kQuiet;
    const bool missing = played && heard[j] < said[i] / 8;
    if (missing) {
      if (run_start < 0) run_start = long(i);
      run_last = long(i);
      ++run_missing;
    } else if (played || heard[j] >= kQuiet) {
      close_run();
    }
  }
  close_run();

  // The tone alone, by the sound tests' measure.
  const size_t tone_end = std::min(said_samples.size(), (start + size_t(kToneSeconds * 1000) + 200) * kMs);
  const long heard_tone_end = long(tone_end / kMs) + long(minute.delay_median) - shift;
  if (heard_tone_end > 0) {
    const std::vector<int16_t> tone_said(said_samples.begin(), said_samples.begin() + long(tone_end));
    const std::vector<int16_t> tone_heard(
        heard_samples.begin(), heard_samples.begin() + std::min(long(heard_samples.size()), heard_tone_end * long(kMs)));
    if (const auto tone = testing::FindHeardTone(tone_heard, testing::ToneFeed::kHz, kAmplitude)) {
      minute.tone_gaps = int(tone->gaps.size());
      minute.tone_heard = tone->Seconds();
    }
  }
  minute.length_error_pct = (double(heard_end - heard_start) / double(end - start) - 1) * 100;
  minute.measured = true;
  return minute;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------- the run

struct SoundPair : testing::StreamWindowPair {
  testing::CpuBurner burner;
  std::unique_ptr<testing::AppliedLinkProfile> link;
  ~SoundPair() {
    link.reset();
    Stop();
    burner.Stop();
  }
};

// pactl on a box's server, from outside the box.
int Pactl(const std::string& server, const std::filesystem::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "PULSE_RUNTIME_PATH=" + (home / "pactl-runtime").string(),
                                   "PULSE_COOKIE=" + (home / "pactl-cookie").string(), "pactl", "--server=" + server};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunCommand(argv);
}

void BM_SoundOverAMinute(benchmark::State& state, bool microphone, const std::string& link_name) {
  const testing::SoundDirection direction = microphone ? testing::Microphone() : testing::Speakers();
  if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::optional<testing::LinkProfile> profile = testing::FindLinkProfile(link_name);
  if (!profile) {
    state.SkipWithError(("no link profile " + link_name).c_str());
    return;
  }
  for (auto _ : state) {
    SoundPair pair;
    if (!pair.burner.Start()) return state.SkipWithError("the CPU burner");
    const testing::StreamWindowPair::Options o =
        testing::SoundPairOptions(testing::SuitePair::ProgramOptions(kHostId, kHostPassword, "BvSoundBench"));
    if (std::string e = pair.Start(o); !e.empty()) return state.SkipWithError(e.c_str());
    if (profile->name != "clean") {
      pair.link = testing::ApplyLinkProfile(*pair.router_ns, {"wan0", "wan1"}, *profile);
      if (!pair.link->error().empty()) return state.SkipWithError(pair.link->error().c_str());
    }
    if (!testing::HostCapturesItsSpeakers(pair)) return state.SkipWithError("the host never captured its speakers");
    if (microphone) {
      if (std::string e = testing::ShareMicrophone(pair, BV_ATSPI_LABELS); !e.empty()) {
        return state.SkipWithError(e.c_str());
      }
    }
    const testing::InstallationBox& sender = direction.sender(pair);
    const testing::InstallationBox& receiver = direction.receiver(pair);
    const std::string anchor_server = pair.controller_box.pulse_server();
    const std::filesystem::path anchor_home = pair.controller.home();
    // The anchor: PulseAudio's own loopback between two sinks of the
    // controller's server.
    if (Pactl(anchor_server, anchor_home, {"load-module", "module-null-sink", "sink_name=anchor_in"}) != 0 ||
        Pactl(anchor_server, anchor_home, {"load-module", "module-null-sink", "sink_name=anchor_out"}) != 0 ||
        Pactl(anchor_server, anchor_home,
              {"load-module", "module-loopback", "source=anchor_in.monitor", "sink=anchor_out", "latency_msec=40"}) !=
            0) {
      return state.SkipWithError("the anchor's loopback");
    }

    std::vector<int16_t> feed(size_t(kLead * kHeardRate), 0);
    const std::vector<int16_t> tone = DippingTone(kToneSeconds);
    const std::vector<int16_t> speech = Speech(kSpeechSeconds, pair.controller.home());
    if (speech.empty()) return state.SkipWithError("espeak-ng made no speech");
    feed.insert(feed.end(), tone.begin(), tone.end());
    feed.insert(feed.end(), speech.begin(), speech.end());
    feed.resize(feed.size() + kHeardRate, 0);

    testing::TimedRecording said, heard, anchor_said, anchor_heard;
    if (!said.Start(sender.pulse_server(), direction.said_source()) ||
        !heard.Start(receiver.pulse_server(), direction.heard_source()) ||
        !anchor_said.Start(anchor_server, "anchor_in.monitor") ||
        !anchor_heard.Start(anchor_server, "anchor_out.monitor")) {
      return state.SkipWithError("the recorders");
    }
    const testing::ProgramSession& receiving = microphone ? pair.host : pair.controller;
    const size_t log_before = receiving.Log().size();
    const std::filesystem::path sender_home = microphone ? pair.controller.home() : pair.host.home();
    bool anchor_played = false;
    std::thread anchor([&] {
      anchor_played = testing::PlayThroughPulse(anchor_server, "anchor_in", feed, (anchor_home / "anchor.raw").string());
    });
    const bool played = testing::PlayThroughPulse(sender.pulse_server(), direction.sink(), feed,
                                                  (sender_home / "minute.raw").string());
    anchor.join();
    if (!played || !anchor_played) return state.SkipWithError("the players");
    const std::string log = receiving.Log().substr(std::min(log_before, receiving.Log().size()));
    if (const char* dir = std::getenv("BV_SOUND_LOG_DIR")) {
      const std::string run = std::string(dir) + "/" + (microphone ? "microphone_" : "speakers_") + link_name;
      std::ofstream(run + "_controller.log") << pair.controller.Log();
      std::ofstream(run + "_host.log") << pair.host.Log();
    }
    const Minute minute = MeasureMinute(said, heard);
    const Minute local = MeasureMinute(anchor_said, anchor_heard);
    if (!minute.measured) return state.SkipWithError("nothing of the minute was heard");
    std::printf("%s, %s link, %d CPUs burnt: %s\n  anchor (PulseAudio's loopback): %s\n", direction.name.c_str(),
                link_name.c_str(), pair.burner.Cpus(), minute.Describe().c_str(), local.Describe().c_str());
    // The receiving program's own words on its playback, with their times.
    int shown = 0;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos && shown < 40; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      if (line.find("Peer audio") == std::string::npos && line.find("microphone") == std::string::npos) continue;
      std::printf("  %s\n", line.c_str());
      ++shown;
    }
    state.counters["delay_median_ms"] = minute.delay_median;
    state.counters["delay_p95_ms"] = minute.delay_p95;
    // Left out when unknown.
    if (minute.delay_growth) state.counters["delay_growth_ms"] = *minute.delay_growth;
    state.counters["delay_windows"] = double(minute.delays.size());
    state.counters["gaps_20ms"] = minute.gaps;
    state.counters["longest_gap_ms"] = minute.longest_gap;
    state.counters["dropped_ms"] = minute.dropped;
    state.counters["tone_gaps_20ms"] = minute.tone_gaps;
    state.counters["tone_heard_s"] = minute.tone_heard;
    state.counters["length_error_pct"] = minute.length_error_pct;
    state.counters["underruns"] = CountOf(log, "Peer audio ran dry");
    state.counters["backlog_drops"] = CountOf(log, "queued are dropped");
    state.counters["anchor_delay_median_ms"] = local.delay_median;
    state.counters["anchor_gaps_20ms"] = local.gaps;
    state.counters["delay_ratio_to_anchor"] = local.delay_median > 0 ? minute.delay_median / local.delay_median : 0;
    state.counters["cpus_burnt"] = pair.burner.Cpus();
  }
}

const bool registered = [] {
  for (const char* link : {"clean", "wifi", "mobile"}) {
    for (const bool microphone : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_SoundOverAMinute/") + (microphone ? "microphone" : "speakers") + "/" + link).c_str(),
          [microphone, link](benchmark::State& state) { BM_SoundOverAMinute(state, microphone, link); })
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace brennvale
