/*
 * Holds one plain set of numbers with two ways to fill it: Default takes the member initialisers
 * as they stand, and Upstream writes its own value over each of them. Both return a copy, so a
 * caller can adjust single fields freely.
 */
#pragma once

// Probing and back-off parameters of a relayed route; two presets.

#include <cstdint>

namespace sorvane {

struct RelayQosParameters {
  // Changing an initialiser alters Default only, because Upstream assigns every field itself.
  int32_t probe_duration_ms = 100;
  int32_t probe_delta_ms = 5;
  double first_probe_scale = 2.0;
  double second_probe_scale = 0.0;
  double alr_probe_scale = 1.5;
  double loss_recovery_max_increase = 1.1;
  int32_t startup_window_ms = 30000;
  int32_t startup_retries = 2;
  int32_t probe_settle_ms = 150;
  double further_probe_scale = 1.5;
  int32_t continuation_observation_ms = 500;
  int32_t failed_probe_backoff_ms = 15000;
  int32_t failure_observation_ms = 2000;
  int32_t overuse_persistence_ms = 200;
  double failure_throughput_ratio = 0.75;
  int32_t max_failed_probe_backoff_ms = 60000;
  double recovery_probe_scale = 1.2;
  int32_t capped_probe_interval_ms = 5000;

  static RelayQosParameters Default() { return RelayQosParameters{}; }
  // A new field needs a line here too, or this preset silently takes the default. The two values
  // that equal the defaults, 0.75 and 1.2, are written out for that reason: they stay put if an
  // initialiser changes.
  static RelayQosParameters Upstream() {
    RelayQosParameters p;
    p.probe_duration_ms = 15;
    p.probe_delta_ms = 2;
    p.first_probe_scale = 3.0;
    p.second_probe_scale = 6.0;
    p.alr_probe_scale = 2.0;
    p.loss_recovery_max_increase = 1.3;
    p.startup_window_ms = 0;
    p.startup_retries = 0;
    p.probe_settle_ms = 0;
    p.further_probe_scale = 2.0;
    p.continuation_observation_ms = 0;
    p.failed_probe_backoff_ms = 0;
    p.failure_observation_ms = 0;
    p.overuse_persistence_ms = 0;
    p.failure_throughput_ratio = 0.75;
    p.max_failed_probe_backoff_ms = 0;
    p.recovery_probe_scale = 1.2;
    p.capped_probe_interval_ms = 0;
    return p;
  }
};

}  // namespace sorvane
