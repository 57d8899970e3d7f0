// Two real-time threads on the plug-in at once (one writing the output, one
// reading the input) while a control thread starts, stops and switches
// streams, under ThreadSanitizer. Every frame read is silence or exactly
// the frame written at that sample time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/audio_server_plugin.h"
#include "testing/plugin_host.h"

namespace brennvale {
namespace {

constexpr AudioObjectID kDevice = 2, kInput = 3, kOutput = 4;
constexpr UInt32 kFrames = 512;
constexpr int kCycles = 20000;

TEST(MicrophonePluginStressTest, WriterReaderAndControlThreads) {
  testing::PluginHost host;
  std::string error;
  ASSERT_TRUE(host.Load(BV_MICROPHONE_PLUGIN, &error)) << error;
  auto& t = host.table();
  ASSERT_EQ(t.StartIO(host.driver(), kDevice, 0), 0);

  std::atomic<bool> done{false};
  std::atomic<int> bad_frames{0};
  std::atomic<int> heard_frames{0};
  std::atomic<int64_t> written_end{0};
  std::thread writer([&] {
    std::vector<float> block(kFrames);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      const int64_t start = int64_t{cycle} * kFrames;
      for (UInt32 i = 0; i < kFrames; ++i) block[i] = static_cast<float>(start + i + 1);
      host.Io(kAudioServerPlugInIOOperationWriteMix, kOutput, static_cast<Float64>(start), block.data(), kFrames);
      written_end = start + kFrames;
    }
    done = true;
  });
  std::thread reader([&] {
    std::vector<float> block(kFrames);
    while (!done) {
      // Just behind the writer, across its newest cycle boundary.
      const int64_t start = std::max<int64_t>(0, written_end.load() - kFrames - kFrames / 2);
      host.Io(kAudioServerPlugInIOOperationReadInput, kInput, static_cast<Float64>(start), block.data(), kFrames);
      for (UInt32 i = 0; i < kFrames; ++i) {
        if (block[i] == 0.0f) continue;
        heard_frames++;
        if (block[i] != static_cast<float>(start + i + 1)) bad_frames++;
      }
    }
  });
  std::thread control([&] {
    const UInt32 zero = 0, one = 1;
    int round = 0;
    while (!done) {
      if (round % 7 == 0) {
        host.Set(kOutput, FourCC("sact"), &zero, 4);
        host.Set(kOutput, FourCC("sact"), &one, 4);
      }
      t.StartIO(host.driver(), kDevice, 1);
      UInt32 running = 0, size = 0;
      host.Get(kDevice, FourCC("goin"), &running, 4, &size);
      t.StopIO(host.driver(), kDevice, 1);
      Float64 sample = 0;
      UInt64 host_time = 0, seed = 0;
      t.GetZeroTimeStamp(host.driver(), kDevice, 0, &sample, &host_time, &seed);
      ++round;
    }
  });
  writer.join();
  reader.join();
  control.join();
  EXPECT_EQ(bad_frames.load(), 0);
  EXPECT_GT(heard_frames.load(), 0) << "the reader found written frames";
  EXPECT_EQ(t.StopIO(host.driver(), kDevice, 0), 0);
}

}  // namespace
}  // namespace brennvale
