#include <gtest/gtest.h>

#include <cstdio>

#include "qos/testing/network_simulator.h"

namespace sorvane::webrtc::testing {
namespace {

void Print(const ScenarioConfig& c, const ScenarioResult& r) {
  std::printf("%s: media util %.3f, util %.3f, within[0.7,1.05] %.3f, q50 %.1f ms, q95 %.1f ms, loss %.4f, probes %lld\n",
              c.name.c_str(), r.MediaUtilisation(), r.Utilisation(),
              r.FractionWithin(0.7, 1.05, c.warm_up, c.duration), r.QueueDelayPercentileMs(0.5),
              r.QueueDelayPercentileMs(0.95), r.LossRatio(), static_cast<long long>(r.probe_clusters));
}

TEST(NetworkScenarioTest, Explore) {
  ScenarioConfig c;
  c.name = "2M/20ms";
  c.capacity = DataRate::KilobitsPerSec(2000);
  c.one_way_delay = TimeDelta::Millis(10);
  c.duration = TimeDelta::Seconds(40);
  auto r = RunScenario(c);
  Print(c, r);
  for (size_t i = 0; i < r.samples.size(); i += 10) {
    std::printf("t=%.1f target=%lld pacing=%lld\n", r.samples[i].at.seconds_double(),
                (long long)r.samples[i].target.bps(), (long long)r.samples[i].pacing.bps());
  }
}

}  // namespace
}  // namespace sorvane::webrtc::testing
