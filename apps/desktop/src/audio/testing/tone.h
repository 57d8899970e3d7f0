#pragma once

// Sine tones and the checks that tell them apart from silence and from
// other tones, for tests that listen to what came out of a sound path.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace brennvale::testing {

inline std::vector<int16_t> Tone(double frequency_hz, size_t samples, double amplitude = 0.5, int rate = 48000,
                                 size_t phase_offset = 0) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i + phase_offset) / rate;
    out[i] = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency_hz * t)));
  }
  return out;
}

inline std::vector<int16_t> Samples(const uint8_t* bytes, size_t size) {
  std::vector<int16_t> out(size / 2);
  // An empty recording may have no bytes at all to copy from.
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size() * 2);
  return out;
}

inline double Rms(const std::vector<int16_t>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return std::sqrt(sum / s.size()) / 32768.0;
}

// Power of one frequency (Goertzel), normalised so that a full-scale sine
// of that frequency gives about 0.5 and silence 0.
inline double PowerAt(const std::vector<int16_t>& s, double frequency_hz, int rate = 48000) {
  if (s.empty()) return 0;
  const double w = 2 * std::numbers::pi * frequency_hz / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : s) {
    const double s0 = v / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * power / (double(s.size()) * s.size());
}

// The frequency among `candidates` with the most power.
inline double DominantFrequency(const std::vector<int16_t>& s, const std::vector<double>& candidates) {
  double best = 0, best_power = -1;
  for (double f : candidates) {
    const double p = PowerAt(s, f);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

// Largest normalised cross-correlation of `recorded` against `reference`
// over lags 0..max_lag (the reference appears somewhere in the recording).
inline double BestCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& recorded,
                              size_t max_lag, size_t* best_lag = nullptr) {
  double best = 0;
  double ref_energy = 0;
  for (int16_t v : reference) ref_energy += double(v) * v;
  for (size_t lag = 0; lag <= max_lag && lag + reference.size() <= recorded.size(); ++lag) {
    double dot = 0, energy = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
      dot += double(reference[i]) * recorded[lag + i];
      energy += double(recorded[lag + i]) * recorded[lag + i];
    }
    if (energy <= 0 || ref_energy <= 0) continue;
    const double c = dot / std::sqrt(energy * ref_energy);
    if (c > best) {
      best = c;
      if (best_lag) *best_lag = lag;
    }
  }
  return best;
}

}  // namespace brennvale::testing
