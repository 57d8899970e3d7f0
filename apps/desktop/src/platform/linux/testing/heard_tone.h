#pragma once

// What a listener hears of one tone at the end of a sound path: where it
// starts and ends in a recording, and the silent stretches inside it.
// Recordings are timed on the steady clock, so that two of them, made on
// either side of the path, give the delay between them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/testing/tone.h"
#include "testing/desktop_services.h"

namespace brennvale::testing {

constexpr int kHeardRate = 48000;

// The tone's span in a recording and the silences inside it, in samples.
struct HeardTone {
  size_t onset = 0;
  size_t offset = 0;  // one past the last sounding sample
  // Silent stretches of at least the asked length inside the span: start and length.
  std::vector<std::pair<size_t, size_t>> gaps;
  size_t longest_gap = 0;

  double Seconds() const { return double(offset - onset) / kHeardRate; }
  std::string Describe() const {
    std::string text = "heard " + std::to_string(Seconds()) + " s from sample " + std::to_string(onset) + ", " +
                       std::to_string(gaps.size()) + " gaps, longest " +
                       std::to_string(longest_gap * 1000 / kHeardRate) + " ms:";
    for (size_t i = 0; i < gaps.size() && i < 20; ++i) {
      text += " " + std::to_string(gaps[i].first * 1000 / kHeardRate) + "ms+" +
              std::to_string(gaps[i].second * 1000 / kHeardRate);
    }
    return text;
  }
};

// Finds the tone of `hz` in `recording`: 10 ms windows strong at that
// frequency mark it (the first and last such window bound the span, refined
// to the millisecond), and inside the span every run of 1 ms windows far
// quieter than the tone, taken a quarter millisecond apart so that a
// silence is measured wherever it falls, of at least `gap_ms` is a gap.
// Nothing when the tone is not there.
inline std::optional<HeardTone> FindHeardTone(const std::vector<int16_t>& recording, double hz, double amplitude,
                                              int gap_ms = 20) {
  constexpr size_t kWindow = kHeardRate / 100;
  constexpr size_t kMs = kHeardRate / 1000;
  constexpr size_t kStep = kMs / 4;
  // A sine of `amplitude` has the RMS amplitude / sqrt 2; a tenth of it is
  // silence to the ear beside it.
  const double quiet = amplitude / std::sqrt(2.0) / 10;
  auto sounding = [&](size_t at, size_t length) {
    const std::vector<int16_t> piece(recording.begin() + at, recording.begin() + at + length);
    return Rms(piece) > quiet;
  };
  auto is_tone = [&](size_t at) {
    const std::vector<int16_t> piece(recording.begin() + at, recording.begin() + at + kWindow);
    const double at_hz = PowerAt(piece, hz);
    return Rms(piece) > quiet && at_hz > 0.25 * amplitude * amplitude * 0.5;
  };
  std::optional<size_t> first, last;
  for (size_t at = 0; at + kWindow <= recording.size(); at += kWindow) {
    if (!is_tone(at)) continue;
    if (!first) first = at;
    last = at;
  }
  if (!first) return std::nullopt;
  HeardTone tone;
  tone.onset = *first;
  while (tone.onset >= kMs && sounding(tone.onset - kMs, kMs)) tone.onset -= kMs;
  tone.offset = *last + kWindow;
  while (tone.offset + kMs <= recording.size() && sounding(tone.offset, kMs)) tone.offset += kMs;
  // A run of quiet windows from `run_start`, the last one starting at
  // `run_end`; no run while `run_start` is kNoRun.
  constexpr size_t kNoRun = std::numeric_limits<size_t>::max();
  size_t run_start = kNoRun;
  size_t run_end = 0;
  auto close_run = [&] {
    if (run_start == kNoRun) return;
    // The quiet windows cover the silence but for up to a step at each end.
    const size_t length = run_end + kMs + kStep - run_start;
    if (length >= size_t(gap_ms) * kMs) tone.gaps.emplace_back(run_start, length);
    tone.longest_gap = std::max(tone.longest_gap, length);
    run_start = kNoRun;
  };
  for (size_t at = tone.onset; at + kMs <= tone.offset; at += kStep) {
    if (sounding(at, kMs)) {
      close_run();
      continue;
    }
    if (run_start == kNoRun) run_start = at;
    run_end = at;
  }
  close_run();
  return tone;
}

// parec on `source` of `server` until Stop, keeping every sample and the
// steady-clock time of its first one: arrivals can only be late, so the
// earliest arrival less the duration received before it bounds that time.
class TimedRecording {
 public:
  bool Start(const std::string& server, const std::string& source) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ChildProcess::Options options;
    options.stdout_fd = fds[1];
    const bool started = recorder_.Start({"parec", "--server=" + server, "--raw", "--format=s16le", "--rate=48000",
                                          "--channels=1", "--latency-msec=10", "--device=" + source},
                                         options);
    close(fds[1]);
    if (!started) {
      close(fds[0]);
      return false;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  void Stop() {
    recorder_.Stop();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  ~TimedRecording() { Stop(); }

  std::vector<int16_t> Samples() const {
    std::lock_guard lock(mutex_);
    return testing::Samples(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
  }

  // The steady-clock time of sample `index`.
  std::chrono::steady_clock::time_point TimeOf(size_t index) const {
    std::lock_guard lock(mutex_);
    return first_sample_ + std::chrono::microseconds(int64_t(index) * 1000000 / kHeardRate);
  }

 private:
  void Read() {
    char buffer[4096];
    while (true) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      bytes_.append(buffer, static_cast<size_t>(n));
      const auto start = now - std::chrono::microseconds(int64_t(bytes_.size() / 2) * 1000000 / kHeardRate);
      if (!have_start_ || start < first_sample_) first_sample_ = start;
      have_start_ = true;
    }
  }

  ChildProcess recorder_;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string bytes_;
  bool have_start_ = false;
  std::chrono::steady_clock::time_point first_sample_{};
};

// A tone sent down a sound path: `lead` s of silence, the tone of `hz`
// (`seconds` long), a pause, a 0.5 s mark of `mark_hz` and 1 s of silence.
// The mark's onset gives the delay after the tone.
struct ToneFeed {
  static constexpr double kHz = 880;
  static constexpr double kMarkHz = 660;
  static constexpr double kAmplitude = 1.0 / 3;
  double lead = 3, seconds = 10, pause = 0.5;

  std::vector<int16_t> Samples() const {
    std::vector<int16_t> feed(static_cast<size_t>(lead * kHeardRate), 0);
    const std::vector<int16_t> tone = Tone(kHz, static_cast<size_t>(seconds * kHeardRate), kAmplitude);
    feed.insert(feed.end(), tone.begin(), tone.end());
    feed.resize(feed.size() + static_cast<size_t>(pause * kHeardRate), 0);
    const std::vector<int16_t> mark = Tone(kMarkHz, kHeardRate / 2, kAmplitude);
    feed.insert(feed.end(), mark.begin(), mark.end());
    feed.resize(feed.size() + kHeardRate, 0);
    return feed;
  }
};

// Plays `samples` (48 kHz mono) into `sink` of `server` with pacat, as
// another application plays sound, from `file`; runs `meanwhile` once it
// started. True once it played to its end and `tail` passed for the path to
// bring its end through.
inline bool PlayThroughPulse(const std::string& server, const std::string& sink, const std::vector<int16_t>& samples,
                             const std::string& file, const std::function<void()>& meanwhile = nullptr,
                             std::chrono::milliseconds tail = std::chrono::milliseconds(1500)) {
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const size_t bytes = samples.size() * sizeof(int16_t);
    const bool written = bytes == 0 || write(fd, samples.data(), bytes) == ssize_t(bytes);
    close(fd);
    if (!written) return false;
  }
  ChildProcess player;
  if (!player.Start({"pacat", "--server=" + server, "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                     "--latency-msec=20", "--device=" + sink, file})) {
    return false;
  }
  if (meanwhile) meanwhile();
  const auto length = std::chrono::milliseconds(int64_t(samples.size()) * 1000 / kHeardRate);
  if (player.Wait(length + std::chrono::seconds(20)) != 0) return false;
  std::this_thread::sleep_for(tail);
  return true;
}

// What a listener heard of a ToneFeed on the far side of a path, against
// the sending side's own record of it: both tones and marks, and the delays
// from play to sound at the tone's start and at the mark (onsets: the coded
// path smears an end, not a start).
struct ToneThrough {
  HeardTone said, heard;
  long long start_delay_ms = 0, mark_delay_ms = 0;

  std::string Describe() const {
    return heard.Describe() + "; delay " + std::to_string(start_delay_ms) + " ms at its start, " +
           std::to_string(mark_delay_ms) + " ms at the mark after it";
  }
};

// Stops both recordings and measures them; nothing when either lacks the
// tone or the mark.
inline std::optional<ToneThrough> MeasureToneThrough(TimedRecording& said, TimedRecording& heard) {
  said.Stop();
  heard.Stop();
  const std::vector<int16_t> said_samples = said.Samples();
  const std::vector<int16_t> heard_samples = heard.Samples();
  const std::optional<HeardTone> tone_said = FindHeardTone(said_samples, ToneFeed::kHz, ToneFeed::kAmplitude);
  const std::optional<HeardTone> mark_said = FindHeardTone(said_samples, ToneFeed::kMarkHz, ToneFeed::kAmplitude);
  const std::optional<HeardTone> tone_heard = FindHeardTone(heard_samples, ToneFeed::kHz, ToneFeed::kAmplitude);
  const std::optional<HeardTone> mark_heard = FindHeardTone(heard_samples, ToneFeed::kMarkHz, ToneFeed::kAmplitude);
  if (!tone_said || !mark_said || !tone_heard || !mark_heard) return std::nullopt;
  const auto delay_ms = [&](size_t heard_at, size_t said_at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(heard.TimeOf(heard_at) - said.TimeOf(said_at))
        .count();
  };
  ToneThrough through;
  through.said = *tone_said;
  through.heard = *tone_heard;
  through.start_delay_ms = delay_ms(tone_heard->onset, tone_said->onset);
  through.mark_delay_ms = delay_ms(mark_heard->onset, mark_said->onset);
  return through;
}

}  // namespace brennvale::testing
