#include "fec/reed_solomon.h"

#include <immintrin.h>
#include <openfec/of_openfec_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

namespace sorvane {
namespace {

GfTables g_tables;
std::once_flag g_tables_once;
bool g_have_avx2 = false;

struct GeneratorEntry {
  std::mutex mutex;
  std::atomic<bool> ready{false};
  GeneratorRows rows{};
};

GeneratorEntry g_generators[kFastPathMaxSources][kFastPathMaxRepairs];

struct SessionDeleter {
  void operator()(of_session_t* s) const { of_release_codec_instance(s); }
};
using SessionPtr = std::unique_ptr<of_session_t, SessionDeleter>;

// Caller holds the library mutex.
SessionPtr CreateSession(of_codec_type_t type, size_t k, size_t r, size_t length) {
  of_session_t* raw = nullptr;
  if (of_create_codec_instance(&raw, OF_CODEC_REED_SOLOMON_GF_2_M_STABLE, type, 0) !=
      OF_STATUS_OK) {
    return nullptr;
  }
  SessionPtr session(raw);
  of_rs_2_m_parameters_t params{static_cast<uint32_t>(k), static_cast<uint32_t>(r),
                                static_cast<uint32_t>(length), 8};
  if (of_set_fec_parameters(session.get(), reinterpret_cast<of_parameters_t*>(&params)) !=
      OF_STATUS_OK) {
    return nullptr;
  }
  return session;
}

void ScalarMulAdd(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    dst[i] ^= row[src[i]];
    dst[i + 1] ^= row[src[i + 1]];
    dst[i + 2] ^= row[src[i + 2]];
    dst[i + 3] ^= row[src[i + 3]];
    dst[i + 4] ^= row[src[i + 4]];
    dst[i + 5] ^= row[src[i + 5]];
    dst[i + 6] ^= row[src[i + 6]];
    dst[i + 7] ^= row[src[i + 7]];
  }
  for (; i < n; ++i) dst[i] ^= row[src[i]];
}

// dst = (accumulate ? dst : 0) ^ c * src over whole 32-byte blocks; returns
// the bytes done. dst may equal src.
template <bool accumulate>
__attribute__((target("avx2"))) size_t Avx2Mul(uint8_t* dst, const uint8_t* src, uint8_t c,
                                               size_t n) {
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.low_nibble[c])));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.high_nibble[c])));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i p = _mm256_xor_si256(
        _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask)),
        _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));
    if constexpr (accumulate) {
      p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), p);
  }
  return i;
}

// outs[i] = sum_j coefficient(i, j) * srcs[j] for up to 4 outputs at once,
// keeping the accumulators in registers so every source is read once. The
// nibble rows serve as 16-byte lookup tables (one per 128-bit lane). The
// tail goes through zero-padded copies so it runs at vector speed too. A
// macro, since target attributes do not reach template or lambda bodies.
#define SV_DOT_KERNEL(NAME, TARGET, VEC, BCAST, LOAD, STORE, SHUF, XOR, AND, SRL4, SET1, ZERO)   \
  __attribute__((target(TARGET))) void NAME(const uint8_t* const* srcs, size_t k,                \
                                            const GeneratorRows& rows, size_t r,                 \
                                            uint8_t* const* outs, size_t n) {                    \
    constexpr size_t kW = sizeof(VEC);                                                           \
    VEC lo[kFastPathMaxRepairs][kFastPathMaxSources];                                            \
    VEC hi[kFastPathMaxRepairs][kFastPathMaxSources];                                            \
    for (size_t i = 0; i < r; ++i) {                                                             \
      for (size_t j = 0; j < k; ++j) {                                                           \
        lo[i][j] = BCAST(g_tables.low_nibble[rows[i][j]]);                                       \
        hi[i][j] = BCAST(g_tables.high_nibble[rows[i][j]]);                                      \
      }                                                                                          \
    }                                                                                            \
    const VEC mask = SET1(0x0F);                                                                 \
    alignas(64) uint8_t tail_in[kFastPathMaxSources][kW];                                        \
    alignas(64) uint8_t tail_out[kFastPathMaxRepairs][kW];                                       \
    for (size_t pos = 0; pos < n; pos += kW) {                                                   \
      const bool tail = n - pos < kW;                                                            \
      if (tail) {                                                                                \
        for (size_t j = 0; j < k; ++j) {                                                         \
          std::memset(tail_in[j], 0, kW);                                                        \
          std::memcpy(tail_in[j], srcs[j] + pos, n - pos);                                       \
        }                                                                                        \
      }                                                                                          \
      VEC acc[kFastPathMaxRepairs] = {ZERO(), ZERO(), ZERO(), ZERO()};                           \
      for (size_t j = 0; j < k; ++j) {                                                           \
        const VEC s = LOAD(tail ? tail_in[j] : srcs[j] + pos);                                   \
        const VEC sl = AND(s, mask);                                                             \
        const VEC sh = AND(SRL4(s), mask);                                                       \
        for (size_t i = 0; i < r; ++i) {                                                         \
          acc[i] = XOR(acc[i], XOR(SHUF(lo[i][j], sl), SHUF(hi[i][j], sh)));                     \
        }                                                                                        \
      }                                                                                          \
      for (size_t i = 0; i < r; ++i) {                                                           \
        if (tail) {                                                                              \
          STORE(tail_out[i], acc[i]);                                                            \
          std::memcpy(outs[i] + pos, tail_out[i], n - pos);                                      \
        } else {                                                                                 \
          STORE(outs[i] + pos, acc[i]);                                                          \
        }                                                                                        \
      }                                                                                          \
    }                                                                                            \
  }

#define SV_BC256(p) _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#define SV_LD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define SV_ST256(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v)
#define SV_SRL256(v) _mm256_srli_epi64(v, 4)
SV_DOT_KERNEL(Avx2DotProducts, "avx2", __m256i, SV_BC256, SV_LD256, SV_ST256, _mm256_shuffle_epi8,
              _mm256_xor_si256, _mm256_and_si256, SV_SRL256, _mm256_set1_epi8, _mm256_setzero_si256)

// GCC 12 flags the intrinsics' own undefined pass-through operand.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define SV_BC512(p) _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#define SV_SRL512(v) _mm512_srli_epi64(v, 4)
SV_DOT_KERNEL(Avx512DotProducts, "avx512f,avx512bw", __m512i, SV_BC512, _mm512_loadu_si512,
              _mm512_storeu_si512, _mm512_shuffle_epi8, _mm512_xor_si512, _mm512_and_si512,
              SV_SRL512, _mm512_set1_epi8, _mm512_setzero_si512)
#pragma GCC diagnostic pop

GfSimd g_simd = GfSimd::kScalar;
GfSimd g_best_simd = GfSimd::kScalar;

void BuildTables() {
  // a * 2^t by repeated doubling, then a * b as the XOR over b's bits.
  for (unsigned a = 0; a < 256; ++a) {
    uint8_t doubled[8];
    unsigned x = a;
    for (int t = 0; t < 8; ++t) {
      doubled[t] = static_cast<uint8_t>(x);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned b = 0; b < 256; ++b) {
      uint8_t p = 0;
      for (int t = 0; t < 8; ++t) {
        if (b & (1u << t)) p ^= doubled[t];
      }
      g_tables.product[a][b] = p;
      if (p == 1) g_tables.inverse[a] = static_cast<uint8_t>(b);
    }
  }
  g_tables.inverse[0] = 0;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned n = 0; n < 16; ++n) {
      g_tables.low_nibble[a][n] = g_tables.product[a][n];
      g_tables.high_nibble[a][n] = g_tables.product[a][n << 4];
    }
  }
  g_have_avx2 = __builtin_cpu_supports("avx2");
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")) {
    g_best_simd = GfSimd::kAvx512;
  } else if (g_have_avx2) {
    g_best_simd = GfSimd::kAvx2;
  }
  g_simd = g_best_simd;
}

}  // namespace

void InitReedSolomonTables() { std::call_once(g_tables_once, BuildTables); }

const GfTables& ReedSolomonTables() {
  InitReedSolomonTables();
  return g_tables;
}

GfSimd ActiveGfSimd() {
  InitReedSolomonTables();
  return g_simd;
}

bool ForceGfSimdForTesting(GfSimd level) {
  InitReedSolomonTables();
  if (static_cast<int>(level) > static_cast<int>(g_best_simd)) return false;
  g_simd = level;
  g_have_avx2 = level != GfSimd::kScalar;
  return true;
}

std::mutex& ReedSolomonLibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

const GeneratorRows* GetGeneratorRows(size_t k, size_t r) {
  if (k < 1 || k > kFastPathMaxSources || r < 1 || r > kFastPathMaxRepairs) return nullptr;
  GeneratorEntry& entry = g_generators[k - 1][r - 1];
  if (entry.ready.load(std::memory_order_acquire)) return &entry.rows;
  std::lock_guard<std::mutex> entry_lock(entry.mutex);
  if (entry.ready.load(std::memory_order_relaxed)) return &entry.rows;
  std::lock_guard<std::mutex> library_lock(ReedSolomonLibraryMutex());
  SessionPtr session = CreateSession(OF_ENCODER, k, r, kFastPathMaxSources);
  if (!session) return nullptr;
  // Unit sources: repair symbol k + i is then row i of the generator.
  uint8_t units[kFastPathMaxSources][kFastPathMaxSources] = {};
  void* tab[kFastPathMaxSources + kFastPathMaxRepairs] = {};
  for (size_t j = 0; j < k; ++j) {
    units[j][j] = 1;
    tab[j] = units[j];
  }
  for (size_t i = 0; i < r; ++i) tab[k + i] = entry.rows[i];
  for (size_t i = 0; i < r; ++i) {
    if (of_build_repair_symbol(session.get(), tab, static_cast<uint32_t>(k + i)) != OF_STATUS_OK) {
      return nullptr;
    }
  }
  entry.ready.store(true, std::memory_order_release);
  return &entry.rows;
}

void GfMulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  InitReedSolomonTables();
  if (c == 0) return;
  if (c == 1) {
    for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
    return;
  }
  size_t done = g_have_avx2 ? Avx2Mul<true>(dst, src, c, n) : 0;
  ScalarMulAdd(dst + done, src + done, g_tables.product[c], n - done);
}

void GfMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  InitReedSolomonTables();
  if (c == 1) {
    std::memmove(dst, src, n);
    return;
  }
  size_t done = g_have_avx2 ? Avx2Mul<false>(dst, src, c, n) : 0;
  const uint8_t* row = g_tables.product[c];
  for (size_t i = done; i < n; ++i) dst[i] = row[src[i]];
}

bool EncodeWithRows(const std::vector<std::vector<uint8_t>>& sources, size_t r,
                    std::vector<std::vector<uint8_t>>& out) {
  const size_t k = sources.size();
  const GeneratorRows* rows = GetGeneratorRows(k, r);
  if (rows == nullptr) return false;
  InitReedSolomonTables();
  const size_t n = sources[0].size();
  out.resize(r);
  const uint8_t* srcs[kFastPathMaxSources];
  uint8_t* outs[kFastPathMaxRepairs];
  for (size_t j = 0; j < k; ++j) srcs[j] = sources[j].data();
  for (size_t i = 0; i < r; ++i) {
    out[i].resize(n);
    outs[i] = out[i].data();
  }
  switch (g_simd) {
    case GfSimd::kAvx512:
      Avx512DotProducts(srcs, k, *rows, r, outs, n);
      return true;
    case GfSimd::kAvx2:
      Avx2DotProducts(srcs, k, *rows, r, outs, n);
      return true;
    case GfSimd::kScalar:
      break;
  }
  for (size_t i = 0; i < r; ++i) {
    GfMul(outs[i], srcs[0], (*rows)[i][0], n);
    for (size_t j = 1; j < k; ++j) GfMulAdd(outs[i], srcs[j], (*rows)[i][j], n);
  }
  return true;
}

bool SolveErasures(size_t k, size_t r, size_t length, const std::vector<bool>& received,
                   std::vector<std::vector<uint8_t>>& buffers) {
  std::array<size_t, kFastPathMaxRepairs> missing{};
  size_t missing_count = 0;
  for (size_t j = 0; j < k; ++j) {
    if (received[j]) continue;
    if (missing_count == r || missing_count == kFastPathMaxRepairs) return false;
    missing[missing_count++] = j;
  }
  if (missing_count == 0) return true;
  std::array<size_t, kFastPathMaxRepairs> repair_pos{};
  size_t repair_count = 0;
  for (size_t p = k; p < k + r && repair_count < missing_count; ++p) {
    if (received[p]) repair_pos[repair_count++] = p;
  }
  if (repair_count < missing_count) return false;
  const GeneratorRows* rows = GetGeneratorRows(k, r);
  if (rows == nullptr) return false;
  InitReedSolomonTables();
  const size_t e = missing_count;

  // Right-hand side t: repair p_t minus the received sources' contributions.
  uint8_t a[kFastPathMaxRepairs][kFastPathMaxRepairs];
  for (size_t t = 0; t < e; ++t) {
    const uint8_t* row = (*rows)[repair_pos[t] - k];
    std::vector<uint8_t>& dst = buffers[missing[t]];
    std::memcpy(dst.data(), buffers[repair_pos[t]].data(), length);
    for (size_t l = 0; l < k; ++l) {
      if (received[l]) GfMulAdd(dst.data(), buffers[l].data(), row[l], length);
    }
    for (size_t u = 0; u < e; ++u) a[t][u] = row[missing[u]];
  }
  // Gauss-Jordan on the (at most 4 x 4) system; the right-hand sides move
  // with their rows, so buffer(m_t) ends up holding source m_t.
  std::array<uint8_t*, kFastPathMaxRepairs> rhs{};
  for (size_t t = 0; t < e; ++t) rhs[t] = buffers[missing[t]].data();
  std::vector<uint8_t> scratch(length);
  for (size_t col = 0; col < e; ++col) {
    size_t pivot = col;
    while (pivot < e && a[pivot][col] == 0) ++pivot;
    if (pivot == e) return false;
    if (pivot != col) {
      std::swap(a[pivot], a[col]);
      std::memcpy(scratch.data(), rhs[pivot], length);
      std::memcpy(rhs[pivot], rhs[col], length);
      std::memcpy(rhs[col], scratch.data(), length);
    }
    const uint8_t inv = g_tables.inverse[a[col][col]];
    for (size_t u = 0; u < e; ++u) a[col][u] = g_tables.product[inv][a[col][u]];
    GfMul(rhs[col], rhs[col], inv, length);
    for (size_t t = 0; t < e; ++t) {
      const uint8_t c = a[t][col];
      if (t == col || c == 0) continue;
      for (size_t u = 0; u < e; ++u) a[t][u] ^= g_tables.product[c][a[col][u]];
      GfMulAdd(rhs[t], rhs[col], c, length);
    }
  }
  return true;
}

bool EncodeRepairSymbols(const std::vector<std::vector<uint8_t>>& sources, size_t r,
                         std::vector<std::vector<uint8_t>>& out) {
  const size_t k = sources.size();
  if (&out == &sources || k < 1 || k > kMaxCodeSymbols || k + r > kMaxCodeSymbols) {
    if (&out != &sources) out.clear();
    return false;
  }
  const size_t length = sources[0].size();
  bool sizes_ok = length >= 1 && length <= kMaxSymbolLength;
  for (const auto& s : sources) sizes_ok = sizes_ok && s.size() == length;
  if (!sizes_ok) {
    out.clear();
    return false;
  }
  if (r == 0) {
    out.clear();
    return true;
  }
  if (k <= kFastPathMaxSources && r <= kFastPathMaxRepairs) {
    if (!EncodeWithRows(sources, r, out)) {
      out.clear();
      return false;
    }
    return true;
  }
  std::vector<std::vector<uint8_t>> repairs(r, std::vector<uint8_t>(length, 0));
  {
    std::lock_guard<std::mutex> lock(ReedSolomonLibraryMutex());
    SessionPtr session = CreateSession(OF_ENCODER, k, r, length);
    if (!session) {
      out.clear();
      return false;
    }
    std::vector<void*> tab(k + r);
    for (size_t j = 0; j < k; ++j) tab[j] = const_cast<uint8_t*>(sources[j].data());
    for (size_t i = 0; i < r; ++i) tab[k + i] = repairs[i].data();
    for (size_t i = 0; i < r; ++i) {
      if (of_build_repair_symbol(session.get(), tab.data(), static_cast<uint32_t>(k + i)) !=
          OF_STATUS_OK) {
        out.clear();
        return false;
      }
    }
  }
  out = std::move(repairs);
  return true;
}

}  // namespace sorvane
