// Reed-Solomon encode and decode of one group (k = 16, r = 4, 1150-byte
// symbols, four sources lost) against ISA-L with the same matrix. ISA-L's
// decode is what an ISA-L user does: invert the 4 x 4 submatrix of the lost
// sources and apply it with ec_encode_data over the 16 received symbols.
// The *Ratio benchmarks time ours and ISA-L's alternately in the same
// iteration and report ours / ISA-L ("ratio"); run with repetitions and
// read the median.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <chrono>
#include <random>
#include <vector>

#include "fec/fec_block_decoder.h"
#include "fec/reed_solomon.h"

namespace {

constexpr size_t kK = 16;
constexpr size_t kR = 4;
// Equal to kR, so decoding needs every repair and solves the largest system the fast path allows,
// 4 x 4.
constexpr size_t kLost = 4;
constexpr size_t kLength = 1150;
// Groups per timed slice of a ratio benchmark.
constexpr int kSlice = 64;
constexpr int kRepetitions = 9;

// The fixed seed makes every call return the same bytes, so objects that each hold their own copy
// can still be compared with one another.
std::vector<std::vector<uint8_t>> Sources() {
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> s(kK, std::vector<uint8_t>(kLength));
  for (auto& v : s)
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  return s;
}

// One group counts as 16 * 1150 = 18400 bytes. The ratio benchmarks pass 2 * 64 = 128 groups,
// because one iteration runs a slice of each implementation.
void Report(benchmark::State& state, int64_t groups_per_iteration = 1) {
  // Bytes are the groups' source bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * groups_per_iteration *
                          static_cast<int64_t>(kK * kLength));
}

class OurEncode {
 public:
  OurEncode() : sources_(Sources()) {}
  void Run() {
    // After the first run repairs_ already has its final size, so later runs measure arithmetic
    // rather than allocation.
    sorvane::EncodeRepairSymbols(sources_, kR, repairs_);
    benchmark::DoNotOptimize(repairs_.data());
  }
  const std::vector<std::vector<uint8_t>>& repairs() const { return repairs_; }

 private:
  std::vector<std::vector<uint8_t>> sources_;
  std::vector<std::vector<uint8_t>> repairs_;
};

class IsalEncode {
 public:
  // ISA-L expands each coefficient into a 32-byte table, 32 * 16 * 4 = 2048 bytes here.
  IsalEncode() : sources_(Sources()), tables_(32 * kK * kR) {
    // Using our generator rows gives both encoders the same code, so their repairs can be compared
    // byte for byte. ISA-L wants them as one flat matrix, row after row.
    const sorvane::GeneratorRows* rows = sorvane::GetGeneratorRows(kK, kR);
    std::vector<uint8_t> matrix(kR * kK);
    for (size_t i = 0; i < kR; ++i)
      for (size_t j = 0; j < kK; ++j) matrix[i * kK + j] = (*rows)[i][j];
    // Expanded in the constructor, so Run times only the encoding. Our side likewise finds its
    // generator rows cached after its first run.
    ec_init_tables(kK, kR, matrix.data(), tables_.data());
    repairs_.assign(kR, std::vector<uint8_t>(kLength));
    // The vectors keep their size from here on, so the stored pointers stay valid across runs.
    for (size_t j = 0; j < kK; ++j) in_[j] = sources_[j].data();
    for (size_t i = 0; i < kR; ++i) out_[i] = repairs_[i].data();
  }
  void Run() {
    ec_encode_data(kLength, kK, kR, tables_.data(), in_, out_);
    benchmark::DoNotOptimize(out_);
  }
  const std::vector<std::vector<uint8_t>>& repairs() const { return repairs_; }

 private:
  std::vector<std::vector<uint8_t>> sources_;
  std::vector<std::vector<uint8_t>> repairs_;
  std::vector<uint8_t> tables_;
  uint8_t* in_[kK];
  uint8_t* out_[kR];
};

// Sources 0 .. 3 lost, rebuilt from sources 4 .. 15 and the four repairs.
class OurDecode {
 public:
  OurDecode() : sources_(Sources()) { sorvane::EncodeRepairSymbols(sources_, kR, repairs_); }
  // The twelve surviving sources and the first three repairs make 15 symbols, one short of k, so
  // it is the status of the last AddSymbol that tells whether the group was completed.
  bool Run() {
    decoder_.Reset(kK, kR, kLength);
    for (size_t j = kLost; j < kK; ++j) decoder_.AddSymbol(j, sources_[j].data(), kLength);
    int status = 0;
    for (size_t i = 0; i < kR; ++i) status = decoder_.AddSymbol(kK + i, repairs_[i].data(), kLength);
    benchmark::DoNotOptimize(decoder_.Symbols().data());
    return status == sorvane::FecBlockDecoder::kComplete;
  }
  bool Matches() const {
    // Only the lost sources are compared; the others were fed in as they are.
    for (size_t j = 0; j < kLost; ++j) {
      if (decoder_.Symbols()[j] != sources_[j]) return false;
    }
    return true;
  }

 private:
  std::vector<std::vector<uint8_t>> sources_;
  std::vector<std::vector<uint8_t>> repairs_;
  sorvane::FecBlockDecoder decoder_;
};

class IsalDecode {
 public:
  IsalDecode() : sources_(Sources()), rebuilt_(kLost, std::vector<uint8_t>(kLength)) {
    sorvane::EncodeRepairSymbols(sources_, kR, repairs_);
    rows_ = sorvane::GetGeneratorRows(kK, kR);
    // Input order is sources 4 .. 15 at 0 .. 11, then repairs 0 .. 3 at 12 .. 15. The columns of
    // the decode matrix in Run must follow the same order.
    for (size_t j = kLost; j < kK; ++j) in_[j - kLost] = sources_[j].data();
    for (size_t i = 0; i < kR; ++i) in_[kK - kLost + i] = repairs_[i].data();
    for (size_t i = 0; i < kLost; ++i) out_[i] = rebuilt_[i].data();
  }
  void Run() {
    // The lost sources' columns of the repair rows, inverted.
    uint8_t sub[kLost * kLost], inv[kLost * kLost];
    // Rebuilt in each run, since gf_invert_matrix uses its input as working space. The inversion
    // and table set-up are part of the timed work here, as the solving is in our decoder.
    for (size_t t = 0; t < kLost; ++t)
      for (size_t u = 0; u < kLost; ++u) sub[t * kLost + u] = (*rows_)[t][u];
    gf_invert_matrix(sub, inv, kLost);
    // Lost u = sum_t inv[u][t] * (repair t + sum_l row_t[l] * source_l).
    uint8_t decode[kLost * kK];
    for (size_t u = 0; u < kLost; ++u) {
      for (size_t l = kLost; l < kK; ++l) {
        uint8_t c = 0;
        for (size_t t = 0; t < kLost; ++t) c ^= gf_mul(inv[u * kLost + t], (*rows_)[t][l]);
        // Shifts source l to its input slot: source 4 goes to column 0 and source 15 to column 11.
        decode[u * kK + (l - kLost)] = c;
      }
      // The repairs follow in columns 12 .. 15, weighted by the inverse alone.
      for (size_t t = 0; t < kLost; ++t) decode[u * kK + (kK - kLost) + t] = inv[u * kLost + t];
    }
    ec_init_tables(kK, kLost, decode, tables_);
    ec_encode_data(kLength, kK, kLost, tables_, in_, out_);
    benchmark::DoNotOptimize(out_);
  }
  bool Matches() const {
    for (size_t i = 0; i < kLost; ++i) {
      if (rebuilt_[i] != sources_[i]) return false;
    }
    return true;
  }

 private:
  std::vector<std::vector<uint8_t>> sources_;
  std::vector<std::vector<uint8_t>> repairs_;
  std::vector<std::vector<uint8_t>> rebuilt_;
  const sorvane::GeneratorRows* rows_ = nullptr;
  uint8_t tables_[32 * kK * kLost];
  uint8_t* in_[kK];
  uint8_t* out_[kLost];
};

void BM_EncodeOurs(benchmark::State& state) {
  OurEncode ours;
  for (auto _ : state) ours.Run();
  Report(state);
}

void BM_EncodeIsal(benchmark::State& state) {
  IsalEncode isal;
  OurEncode ours;
  // Both encoders run once before the timed loop, so there are repairs to compare and a mismatch
  // is reported instead of a meaningless time.
  isal.Run();
  ours.Run();
  if (ours.repairs() != isal.repairs()) state.SkipWithError("ISA-L and our repairs differ");
  for (auto _ : state) isal.Run();
  Report(state);
}

void BM_DecodeOurs(benchmark::State& state) {
  OurDecode ours;
  for (auto _ : state) {
    if (!ours.Run()) state.SkipWithError("decode failed");
  }
  // Compared after the loop, so the check is not timed; the decoder still holds the result of the
  // last run.
  if (!ours.Matches()) state.SkipWithError("decode differs");
  Report(state);
}

void BM_DecodeIsal(benchmark::State& state) {
  IsalDecode isal;
  for (auto _ : state) isal.Run();
  if (!isal.Matches()) state.SkipWithError("ISA-L decode differs");
  Report(state);
}

using Clock = std::chrono::steady_clock;

// Ours and ISA-L's alternately, kSlice groups each per iteration, so both see
// the same load; "ratio" is our time over ISA-L's. The argument is our vector
// level (GfSimd; 3 AVX-512 with GFNI, 2 AVX-512, 1 AVX2).
class ScopedSimd {
 public:
  // Remembers the active level and then tries to switch. This relies on best_ being declared
  // before ok_, because members are initialised in declaration order and the old level must be
  // read first.
  explicit ScopedSimd(int64_t level)
      : best_(sorvane::ActiveGfSimd()),
        ok_(sorvane::ForceGfSimdForTesting(static_cast<sorvane::GfSimd>(level))) {}
  // Puts the remembered level back, so one benchmark's level does not carry over into the next.
  // After a refused level this changes nothing.
  ~ScopedSimd() { sorvane::ForceGfSimdForTesting(best_); }
  bool ok() const { return ok_; }

 private:
  sorvane::GfSimd best_;
  bool ok_;
};

template <typename Ours, typename Isal>
void RunRatio(benchmark::State& state, Ours& ours, Isal& isal) {
  Clock::duration ours_time{}, isal_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kSlice; ++i) ours.Run();
    // One clock reading ends our slice and starts ISA-L's, so no time between the two is lost. A
    // slice of 64 groups keeps the cost of reading the clock small against the work.
    auto t1 = Clock::now();
    for (int i = 0; i < kSlice; ++i) isal.Run();
    auto t2 = Clock::now();
    ours_time += t1 - t0;
    isal_time += t2 - t1;
  }
  // Totals are divided by all groups of one side to get microseconds per group: 100 iterations are
  // 6400 groups each.
  const double groups = static_cast<double>(state.iterations()) * kSlice;
  const double ours_us = std::chrono::duration<double, std::micro>(ours_time).count() / groups;
  const double isal_us = std::chrono::duration<double, std::micro>(isal_time).count() / groups;
  state.counters["ours_us"] = ours_us;
  state.counters["isal_us"] = isal_us;
  // Below 1 means ours is faster. The guard avoids a division by zero.
  state.counters["ratio"] = isal_us > 0 ? ours_us / isal_us : 0;
  Report(state, 2 * kSlice);
}

void BM_EncodeRatio(benchmark::State& state) {
  // Set before any encoding, so the comparison and the timing both use the requested level. It
  // affects our arithmetic only; ISA-L chooses its own code.
  ScopedSimd simd(state.range(0));
  if (!simd.ok()) return state.SkipWithError("CPU lacks this vector level");
  OurEncode ours;
  IsalEncode isal;
  ours.Run();
  isal.Run();
  if (ours.repairs() != isal.repairs()) state.SkipWithError("ISA-L and our repairs differ");
  RunRatio(state, ours, isal);
}

void BM_DecodeRatio(benchmark::State& state) {
  ScopedSimd simd(state.range(0));
  if (!simd.ok()) return state.SkipWithError("CPU lacks this vector level");
  OurDecode ours;
  IsalDecode isal;
  // One untimed run each fills the rebuilt buffers for the check and warms up both sides before
  // the first slice.
  ours.Run();
  isal.Run();
  if (!ours.Matches() || !isal.Matches()) state.SkipWithError("decode differs");
  RunRatio(state, ours, isal);
}

BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeIsal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeIsal)->Unit(benchmark::kMicrosecond);
// Runs once per vector level, best first; a level the CPU lacks is reported as an error. Each is
// repeated nine times and only aggregates such as the median are printed.
BENCHMARK(BM_EncodeRatio)
    ->ArgName("simd")
    ->Arg(3)->Arg(2)->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeRatio)
    ->ArgName("simd")
    ->Arg(3)->Arg(2)->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace
