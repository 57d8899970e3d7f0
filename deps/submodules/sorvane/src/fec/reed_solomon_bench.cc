// Reed-Solomon encode and decode of one group (k = 16, r = 4, 1150-byte
// symbols): our codec against ISA-L's ec_encode_data with the same matrix.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "fec/fec_block_decoder.h"
#include "fec/reed_solomon.h"

namespace {

constexpr size_t kK = 16;
constexpr size_t kR = 4;
constexpr size_t kLength = 1150;

std::vector<std::vector<uint8_t>> Sources() {
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> s(kK, std::vector<uint8_t>(kLength));
  for (auto& v : s)
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  return s;
}

void Report(benchmark::State& state) {
  // Time is per group; bytes are the group's source bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kK * kLength));
}

void BM_EncodeOurs(benchmark::State& state) {
  auto sources = Sources();
  std::vector<std::vector<uint8_t>> repairs;
  for (auto _ : state) {
    sorvane::EncodeRepairSymbols(sources, kR, repairs);
    benchmark::DoNotOptimize(repairs.data());
  }
  Report(state);
}

void BM_EncodeIsal(benchmark::State& state) {
  auto sources = Sources();
  const sorvane::GeneratorRows* rows = sorvane::GetGeneratorRows(kK, kR);
  std::vector<uint8_t> matrix(kR * kK);
  for (size_t i = 0; i < kR; ++i)
    for (size_t j = 0; j < kK; ++j) matrix[i * kK + j] = (*rows)[i][j];
  std::vector<uint8_t> tables(32 * kK * kR);
  ec_init_tables(kK, kR, matrix.data(), tables.data());
  std::vector<std::vector<uint8_t>> repairs(kR, std::vector<uint8_t>(kLength));
  std::vector<uint8_t*> in(kK), out(kR);
  for (size_t j = 0; j < kK; ++j) in[j] = sources[j].data();
  for (size_t i = 0; i < kR; ++i) out[i] = repairs[i].data();
  // Same matrix, same result.
  std::vector<std::vector<uint8_t>> ours;
  sorvane::EncodeRepairSymbols(sources, kR, ours);
  ec_encode_data(kLength, kK, kR, tables.data(), in.data(), out.data());
  if (ours != repairs) state.SkipWithError("ISA-L and our repairs differ");
  for (auto _ : state) {
    ec_encode_data(kLength, kK, kR, tables.data(), in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}

// Four sources lost, rebuilt from the four repairs.
void BM_DecodeOurs(benchmark::State& state) {
  auto sources = Sources();
  std::vector<std::vector<uint8_t>> repairs;
  sorvane::EncodeRepairSymbols(sources, kR, repairs);
  sorvane::FecBlockDecoder decoder;
  for (auto _ : state) {
    decoder.Reset(kK, kR, kLength);
    for (size_t j = 4; j < kK; ++j) decoder.AddSymbol(j, sources[j].data(), kLength);
    int status = 0;
    for (size_t i = 0; i < kR; ++i) status = decoder.AddSymbol(kK + i, repairs[i].data(), kLength);
    if (status != sorvane::FecBlockDecoder::kComplete) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoder.Symbols().data());
  }
  Report(state);
}

void BM_DecodeIsal(benchmark::State& state) {
  auto sources = Sources();
  std::vector<std::vector<uint8_t>> repairs;
  sorvane::EncodeRepairSymbols(sources, kR, repairs);
  const sorvane::GeneratorRows* rows = sorvane::GetGeneratorRows(kK, kR);
  std::vector<std::vector<uint8_t>> rebuilt(4, std::vector<uint8_t>(kLength));
  std::vector<uint8_t*> in(kK), out(4);
  for (size_t j = 4; j < kK; ++j) in[j - 4] = sources[j].data();
  for (size_t i = 0; i < kR; ++i) in[kK - 4 + i] = repairs[i].data();
  for (size_t i = 0; i < 4; ++i) out[i] = rebuilt[i].data();
  std::vector<uint8_t> survivors(kK * kK), inverse(kK * kK), tables(32 * kK * 4);
  for (auto _ : state) {
    // Rows of the received symbols (12 sources, 4 repairs), inverted, then the
    // rows of the lost sources applied: the work a decoder does per group.
    for (size_t t = 0; t < kK; ++t) {
      for (size_t j = 0; j < kK; ++j) {
        survivors[t * kK + j] = t < kK - 4 ? (j == t + 4) : (*rows)[t - (kK - 4)][j];
      }
    }
    gf_invert_matrix(survivors.data(), inverse.data(), kK);
    ec_init_tables(kK, 4, inverse.data(), tables.data());
    ec_encode_data(kLength, kK, 4, tables.data(), in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  for (size_t i = 0; i < 4; ++i) {
    if (rebuilt[i] != sources[i]) state.SkipWithError("ISA-L decode differs");
  }
  Report(state);
}

BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeIsal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeIsal)->Unit(benchmark::kMicrosecond);

}  // namespace
