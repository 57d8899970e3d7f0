// Throughput of the engine alone: one file from a sending session to a
// receiving one over an in-memory link that delivers every frame and record
// at once, so the cost measured is reading, framing, writing and acking.
// The anchor is a plain TCP copy of the same file over loopback, from disk
// to disk, in the same iterations; "ratio" is the engine's rate over the
// copy's.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_transfer/session.h"
#include "testing/tcp_copy.h"

namespace brennvale::file_transfer {
namespace {
namespace fs = std::filesystem;

void BM_EngineTransfer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1048576;
  std::string pattern = (fs::temp_directory_path() / "bv-ft-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    std::ofstream out(dir / "source.bin", std::ios::binary);
    std::string block(1048576, 'b');
    for (size_t i = 0; i < size / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration engine{};
  double tcp_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::deque<std::vector<uint8_t>> frames, records;
    Session receiver(
        [&](const std::string&, const uint8_t* data, size_t n) { return records.emplace_back(data, data + n), 0; },
        nullptr, {}, nullptr);
    receiver.SetReceiveDirectory(dir / "in");
    Session sender(
        [&](const std::string&, const uint8_t* data, size_t n) { return frames.emplace_back(data, data + n), 0; },
        nullptr, {}, nullptr);
    int64_t now = 0;
    sender.StartSend(dir / "source.bin", "copy.bin", now, 0);
    while (sender.Progress().state == SendState::Sending) {
      while (sender.SendChunks(now)) {
      }
      for (auto& frame : frames) receiver.ReceiveChunk(frame.data(), frame.size(), now);
      frames.clear();
      for (auto& record : records) sender.HandleFeedback(record.data(), record.size(), now);
      records.clear();
      now += 1000;
    }
    engine += Clock::now() - start;
    state.PauseTiming();
    std::string error = sender.Progress().state == SendState::Done ? "" : "transfer failed";
    fs::remove_all(dir / "in");
    if (error.empty()) {
      const testing::TcpCopyResult tcp = testing::TcpCopyFileOnLoopback(dir / "source.bin", dir / "tcp-copy.bin");
      fs::remove(dir / "tcp-copy.bin");
      error = tcp.error;
      tcp_seconds += tcp.seconds;
    }
    state.ResumeTiming();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const double engine_seconds = std::chrono::duration<double>(engine).count();
  const double megabytes = static_cast<double>(state.iterations() * size) / 1e6;
  if (engine_seconds > 0 && tcp_seconds > 0) {
    state.counters["MB/s"] = megabytes / engine_seconds;
    state.counters["tcp_MB/s"] = megabytes / tcp_seconds;
    state.counters["ratio"] = tcp_seconds / engine_seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fs::remove_all(dir);
}
BENCHMARK(BM_EngineTransfer)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale::file_transfer
