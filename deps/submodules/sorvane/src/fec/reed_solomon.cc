/*
 * Computes Reed-Solomon repair symbols and rebuilds lost sources from them. Groups within the
 * fast-path limits take their generator rows from a cache that is filled by encoding unit vectors
 * through OpenFEC, and both encoding and erasure solving then reduce to DotProducts over those
 * rows. DotProducts and the single-coefficient multiplies pick a kernel by g_simd, which is set
 * together with the GF tables, so the tables must be built before any arithmetic. Larger groups
 * are encoded by an OpenFEC session under the library mutex.
 */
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

// Written once inside call_once and read without a lock afterwards; passing through
// InitReedSolomonTables is what makes the finished tables visible to a thread.
GfTables g_tables;
std::once_flag g_tables_once;

// Cached generator for one (k, r) pair. rows is written with mutex held and published by ready, so
// a thread that sees ready as true may read rows without locking, and rows must not change from
// then on.
struct GeneratorEntry {
  std::mutex mutex;
  std::atomic<bool> ready{false};
  GeneratorRows rows{};
};

// Indexed by [k - 1][r - 1], 16 x 4 = 64 entries. Each has its own mutex, so threads wanting
// different pairs meet only at the library mutex.
GeneratorEntry g_generators[kFastPathMaxSources][kFastPathMaxRepairs];

// Releasing a session is a library call too, so a SessionPtr must die while the library mutex is
// held. Both callers declare it after the lock guard, and reverse destruction order then releases
// the session before the unlock.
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
  // Owned from here on, so a failure to set the parameters below still releases the instance.
  SessionPtr session(raw);
  // The trailing 8 is m, the field size exponent: symbols are coded over GF(2^8), the same field
  // as the tables.
  of_rs_2_m_parameters_t params{static_cast<uint32_t>(k), static_cast<uint32_t>(r),
                                static_cast<uint32_t>(length), 8};
  if (of_set_fec_parameters(session.get(), reinterpret_cast<of_parameters_t*>(&params)) !=
      OF_STATUS_OK) {
    return nullptr;
  }
  return session;
}

// row is the product table's row for one coefficient, so a multiplication is a single lookup and
// the addition an XOR. It also finishes the tail a vector kernel leaves: 1150 bytes in 32-byte
// vectors leave 30, done as three rounds of eight and six single bytes.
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

// Multiplication by c is linear over GF(2), so it is an 8 x 8 bit matrix:
// the operand of GFNI's affine instruction (row for result bit i in byte
// 7 - i, bit j of that row set when bit i of c * 2^j is set). Filled with
// the tables.
uint64_t g_affine[256];

// Reads product[c] at the powers of two, so that row of the table must be filled first. For c = 1,
// bit i of 2^j is set only where i == j, so row i is 1 << i in byte 7 - i and the result is the
// identity matrix 0x0102040810204080.
uint64_t AffineMatrix(uint8_t c) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int j = 0; j < 8; ++j) {
      if ((g_tables.product[c][1u << j] >> i) & 1) row |= uint64_t{1} << j;
    }
    m |= row << (8 * (7 - i));
  }
  return m;
}

// One vector level: how a coefficient becomes a multiplier and how a
// multiplier is applied to a vector of source bytes. Every member is
// always_inline with the level's target, so the kernels below inline them.
#define SV_ALWAYS_INLINE inline __attribute__((always_inline))

// Multiplies 32 bytes at a time with two 16-entry lookups, using c * s = c * (low nibble) ^ c *
// (high nibble << 4). For c = 2 and s = 0x93 the lookups give 2 * 0x03 = 0x06 and 2 * 0x90 = 0x3D,
// and their XOR is 0x3B, the same as 2 * 0x93 reduced by 0x11D.
struct Avx2Ops {
  using Vec = __m256i;
  struct Mul {
    __m256i lo, hi;
  };
  static constexpr size_t kWidth = 32;
  // The byte shuffle looks up within each 128-bit lane separately, so the 16-byte table has to be
  // present in both lanes.
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static Mul Make(uint8_t c) {
    return {_mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.low_nibble[c]))),
            _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.high_nibble[c])))};
  }
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static Vec Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static void Store(uint8_t* p, Vec v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static Vec Zero() {
    return _mm256_setzero_si256();
  }
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static Vec Xor(Vec a, Vec b) {
    return _mm256_xor_si256(a, b);
  }
  // The source split into nibbles once, shared by every multiplier.
  struct Split {
    __m256i l, h;
  };
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static Split Prepare(Vec s) {
    // There is no per-byte shift, so the 64-bit shift drags in bits of the neighbouring byte; the
    // mask removes them. It also keeps each index in 0 .. 15, since the shuffle yields zero for an
    // index byte with its top bit set.
    const __m256i mask = _mm256_set1_epi8(0x0F);
    return {_mm256_and_si256(s, mask), _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)};
  }
  __attribute__((target("avx2"))) SV_ALWAYS_INLINE static Vec Apply(const Mul& m,
                                                                    const Split& s) {
    return _mm256_xor_si256(_mm256_shuffle_epi8(m.lo, s.l), _mm256_shuffle_epi8(m.hi, s.h));
  }
};

// A macro because the target attribute needs a string literal. The 512-bit byte shuffle belongs to
// avx512bw, the loads and XORs to avx512f.
#define SV_AVX512 "avx512f,avx512bw"
// The nibble method of the AVX2 level over four 128-bit lanes, 64 bytes per step.
struct Avx512Ops {
  using Vec = __m512i;
  struct Mul {
    __m512i lo, hi;
  };
  static constexpr size_t kWidth = 64;
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static Mul Make(uint8_t c) {
    return {_mm512_broadcast_i32x4(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.low_nibble[c]))),
            _mm512_broadcast_i32x4(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables.high_nibble[c])))};
  }
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static Vec Load(const uint8_t* p) {
    return _mm512_loadu_si512(p);
  }
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static void Store(uint8_t* p, Vec v) {
    _mm512_storeu_si512(p, v);
  }
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static Vec Zero() {
    return _mm512_setzero_si512();
  }
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static Vec Xor(Vec a, Vec b) {
    return _mm512_xor_si512(a, b);
  }
  struct Split {
    __m512i l, h;
  };
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static Split Prepare(Vec s) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    return {_mm512_and_si512(s, mask), _mm512_and_si512(_mm512_srli_epi64(s, 4), mask)};
  }
  __attribute__((target(SV_AVX512))) SV_ALWAYS_INLINE static Vec Apply(const Mul& m,
                                                                       const Split& s) {
    return _mm512_xor_si512(_mm512_shuffle_epi8(m.lo, s.l), _mm512_shuffle_epi8(m.hi, s.h));
  }
};

#define SV_GFNI "avx512f,avx512bw,gfni"
// Multiplies by a constant with one affine instruction instead of two lookups, so there are no
// nibbles to split and Prepare hands the source through.
struct GfniOps {
  using Vec = __m512i;
  struct Mul {
    __m512i matrix;
  };
  static constexpr size_t kWidth = 64;
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static Mul Make(uint8_t c) {
    // The instruction takes one 8 x 8 matrix per 64-bit lane, so the matrix is repeated in all
    // eight lanes.
    return {_mm512_set1_epi64(static_cast<long long>(g_affine[c]))};
  }
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static Vec Load(const uint8_t* p) {
    return _mm512_loadu_si512(p);
  }
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static void Store(uint8_t* p, Vec v) {
    _mm512_storeu_si512(p, v);
  }
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static Vec Zero() {
    return _mm512_setzero_si512();
  }
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static Vec Xor(Vec a, Vec b) {
    return _mm512_xor_si512(a, b);
  }
  using Split = __m512i;
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static Split Prepare(Vec s) { return s; }
  __attribute__((target(SV_GFNI))) SV_ALWAYS_INLINE static Vec Apply(const Mul& m,
                                                                     const Split& s) {
    // The last operand is a constant XORed onto the result; multiplication by c maps 0 to 0, so it
    // has to be 0.
    return _mm512_gf2p8affine_epi64_epi8(s, m.matrix, 0);
  }
};

// outs[i] = sum_j coef[i][j] * srcs[j] for R outputs at once, the
// accumulators in registers so every source is read once per block. A
// length that is not a whole number of vectors ends with one block that
// overlaps the one before (the outputs are written, not accumulated, so
// recomputing bytes is harmless); shorter than one vector, the sources go
// through zero-padded copies. The outputs must not alias the sources.
// The block step is part of the macro: a target attribute does not reach
// a shared template's body, so each level gets its own.
#define SV_DOT_KERNEL(NAME, OPS, TARGET)                                                       \
  template <size_t R>                                                                          \
  __attribute__((target(TARGET))) SV_ALWAYS_INLINE void NAME##Block(                           \
      const uint8_t* const* srcs, size_t k, const OPS::Mul (*muls)[kFastPathMaxSources],       \
      uint8_t* const* outs, size_t pos) {                                                      \
    OPS::Vec acc[R];                                                                           \
    for (size_t i = 0; i < R; ++i) acc[i] = OPS::Zero();                                       \
    for (size_t j = 0; j < k; ++j) {                                                           \
      const auto s = OPS::Prepare(OPS::Load(srcs[j] + pos));                                   \
      for (size_t i = 0; i < R; ++i) acc[i] = OPS::Xor(acc[i], OPS::Apply(muls[i][j], s));     \
    }                                                                                          \
    for (size_t i = 0; i < R; ++i) OPS::Store(outs[i] + pos, acc[i]);                          \
  }                                                                                            \
  template <size_t R>                                                                          \
  __attribute__((target(TARGET))) void NAME(const uint8_t* const* srcs, size_t k,              \
                                            const GeneratorRows& coef, uint8_t* const* outs,   \
                                            size_t n) {                                        \
    constexpr size_t kW = OPS::kWidth;                                                         \
    OPS::Mul muls[R][kFastPathMaxSources];                                                     \
    for (size_t i = 0; i < R; ++i) {                                                           \
      for (size_t j = 0; j < k; ++j) muls[i][j] = OPS::Make(coef[i][j]);                       \
    }                                                                                          \
    if (n < kW) {                                                                              \
      alignas(64) uint8_t tail_in[kFastPathMaxSources][kW] = {};                               \
      alignas(64) uint8_t tail_out[R][kW];                                                     \
      const uint8_t* in[kFastPathMaxSources];                                                  \
      uint8_t* out[R];                                                                         \
      for (size_t j = 0; j < k; ++j) {                                                         \
        std::memcpy(tail_in[j], srcs[j], n);                                                   \
        in[j] = tail_in[j];                                                                    \
      }                                                                                        \
      for (size_t i = 0; i < R; ++i) out[i] = tail_out[i];                                     \
      NAME##Block<R>(in, k, muls, out, 0);                                                     \
      for (size_t i = 0; i < R; ++i) std::memcpy(outs[i], tail_out[i], n);                     \
      return;                                                                                  \
    }                                                                                          \
    size_t pos = 0;                                                                            \
    for (; pos + kW <= n; pos += kW) NAME##Block<R>(srcs, k, muls, outs, pos);                 \
    if (pos < n) NAME##Block<R>(srcs, k, muls, outs, n - kW);                                  \
  }

// For n = 1150 this level does 35 blocks up to byte 1120 and a last one starting at 1118, which
// writes two bytes a second time. The 64-byte levels do 17 blocks up to 1088 and a last one
// starting at 1086.
SV_DOT_KERNEL(Avx2Dot, Avx2Ops, "avx2")
// GCC 12 flags the intrinsics' own undefined pass-through operand.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
SV_DOT_KERNEL(Avx512Dot, Avx512Ops, SV_AVX512)
SV_DOT_KERNEL(GfniDot, GfniOps, SV_GFNI)
#pragma GCC diagnostic pop

// dst = (accumulate ? dst : 0) ^ c * src over whole vectors; returns the
// bytes done. dst may equal src.
#define SV_MUL_KERNEL(NAME, OPS, TARGET)                                                        \
  template <bool accumulate>                                                                    \
  __attribute__((target(TARGET))) size_t NAME(uint8_t* dst, const uint8_t* src, uint8_t c,      \
                                              size_t n) {                                       \
    const OPS::Mul m = OPS::Make(c);                                                            \
    size_t i = 0;                                                                               \
    for (; i + OPS::kWidth <= n; i += OPS::kWidth) {                                            \
      OPS::Vec p = OPS::Apply(m, OPS::Prepare(OPS::Load(src + i)));                             \
      if constexpr (accumulate) p = OPS::Xor(p, OPS::Load(dst + i));                            \
      OPS::Store(dst + i, p);                                                                   \
    }                                                                                           \
    return i;                                                                                   \
  }

SV_MUL_KERNEL(Avx2Mul, Avx2Ops, "avx2")
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
SV_MUL_KERNEL(Avx512Mul, Avx512Ops, SV_AVX512)
SV_MUL_KERNEL(GfniMul, GfniOps, SV_GFNI)
#pragma GCC diagnostic pop

GfSimd g_simd = GfSimd::kScalar;
// The highest level this CPU can run, fixed by BuildTables and used as the ceiling for
// ForceGfSimdForTesting; g_simd is the level in use.
GfSimd g_best_simd = GfSimd::kScalar;

// Runs once, under g_tables_once. The order matters: the nibble tables and affine matrices are
// derived from the product table, so the products come first.
void BuildTables() {
  // a * 2^t by repeated doubling, then a * b as the XOR over b's bits.
  for (unsigned a = 0; a < 256; ++a) {
    uint8_t doubled[8];
    unsigned x = a;
    for (int t = 0; t < 8; ++t) {
      doubled[t] = static_cast<uint8_t>(x);
      x <<= 1;
      // Bit 8 set means the value left the field; XOR with the polynomial brings it back below
      // 256. Doubling 0x80 gives 0x100, which becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned b = 0; b < 256; ++b) {
      uint8_t p = 0;
      for (int t = 0; t < 8; ++t) {
        if (b & (1u << t)) p ^= doubled[t];
      }
      g_tables.product[a][b] = p;
      // A nonzero a meets exactly one b whose product is 1. For a = 0 the condition never holds.
      if (p == 1) g_tables.inverse[a] = static_cast<uint8_t>(b);
    }
  }
  // Zero has no inverse; the entry is only a filler, and SolveErasures looks up nonzero pivots
  // only.
  g_tables.inverse[0] = 0;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned n = 0; n < 16; ++n) {
      g_tables.low_nibble[a][n] = g_tables.product[a][n];
      g_tables.high_nibble[a][n] = g_tables.product[a][n << 4];
    }
    g_affine[a] = AffineMatrix(static_cast<uint8_t>(a));
  }
  // The 512-bit kernels are compiled for both features, so both must be present before one of them
  // may run.
  const bool avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
  // GFNI alone is not enough, because the GFNI kernel works on 512-bit vectors. A CPU with none of
  // the three sets stays at kScalar.
  if (avx512 && __builtin_cpu_supports("gfni")) {
    g_best_simd = GfSimd::kAvx512Gfni;
  } else if (avx512) {
    g_best_simd = GfSimd::kAvx512;
  } else if (__builtin_cpu_supports("avx2")) {
    g_best_simd = GfSimd::kAvx2;
  }
  g_simd = g_best_simd;
}

}  // namespace

// A thread that arrives while another is building waits here until the tables are complete.
void InitReedSolomonTables() { std::call_once(g_tables_once, BuildTables); }

const GfTables& ReedSolomonTables() {
  InitReedSolomonTables();
  return g_tables;
}

GfSimd ActiveGfSimd() {
  // Before the tables are built g_simd still holds its initial kScalar, so reading it first would
  // report the wrong level.
  InitReedSolomonTables();
  return g_simd;
}

// Accepts any level up to the CPU's best, so it can also raise the level again after a test
// lowered it. A refused level leaves the current one in place.
bool ForceGfSimdForTesting(GfSimd level) {
  // Must come before the assignment: a first build happening later would overwrite the forced
  // level with the best one.
  InitReedSolomonTables();
  if (static_cast<int>(level) > static_cast<int>(g_best_simd)) return false;
  g_simd = level;
  return true;
}

// Not recursive. GetGeneratorRows may lock it itself, so a caller must not already hold it.
std::mutex& ReedSolomonLibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Double-checked lookup: a ready entry costs one atomic load, and the first caller for a pair
// derives the rows. The returned pointer refers to static storage and stays valid.
const GeneratorRows* GetGeneratorRows(size_t k, size_t r) {
  if (k < 1 || k > kFastPathMaxSources || r < 1 || r > kFastPathMaxRepairs) return nullptr;
  GeneratorEntry& entry = g_generators[k - 1][r - 1];
  // Acquire pairs with the release store at the end, so the row bytes are visible whenever the
  // flag is.
  if (entry.ready.load(std::memory_order_acquire)) return &entry.rows;
  std::lock_guard<std::mutex> entry_lock(entry.mutex);
  // Another thread may have filled the entry while this one waited. The entry mutex already orders
  // the two, so a relaxed load is enough.
  if (entry.ready.load(std::memory_order_relaxed)) return &entry.rows;
  // Lock order is entry first, then library. EncodeRepairSymbols takes only the library mutex
  // while encoding through a session, so no cycle arises.
  std::lock_guard<std::mutex> library_lock(ReedSolomonLibraryMutex());
  // The symbol length is 16, one byte position per possible source. Source j is 1 at byte j and 0
  // elsewhere, so byte j of a repair is exactly the weight of source j; with k = 3, bytes 3 .. 15
  // belong to no source.
  SessionPtr session = CreateSession(OF_ENCODER, k, r, kFastPathMaxSources);
  if (!session) return nullptr;
  // Unit sources: repair symbol k + i is then row i of the generator.
  uint8_t units[kFastPathMaxSources][kFastPathMaxSources] = {};
  // The codec addresses symbols through one table, sources at 0 .. k - 1 and repairs from k on.
  void* tab[kFastPathMaxSources + kFastPathMaxRepairs] = {};
  for (size_t j = 0; j < k; ++j) {
    units[j][j] = 1;
    tab[j] = units[j];
  }
  // The codec writes straight into the cached rows, which is why ready must stay false until the
  // last row is done.
  for (size_t i = 0; i < r; ++i) tab[k + i] = entry.rows[i];
  for (size_t i = 0; i < r; ++i) {
    if (of_build_repair_symbol(session.get(), tab, static_cast<uint32_t>(k + i)) != OF_STATUS_OK) {
      // ready is still false here, so rows filled so far are not handed out and the next call
      // starts over.
      return nullptr;
    }
  }
  entry.ready.store(true, std::memory_order_release);
  return &entry.rows;
}

namespace {

// Whole vectors of dst (^)= c * src at the active level; returns the bytes done.
template <bool accumulate>
size_t VectorMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // Requires built tables, since both the level and the multipliers come from them.
  switch (g_simd) {
    case GfSimd::kAvx512Gfni:
      return GfniMul<accumulate>(dst, src, c, n);
    case GfSimd::kAvx512:
      return Avx512Mul<accumulate>(dst, src, c, n);
    case GfSimd::kAvx2:
      return Avx2Mul<accumulate>(dst, src, c, n);
    case GfSimd::kScalar:
      break;
  }
  // At the scalar level no bytes are done, and the caller's table loop covers the whole length.
  return 0;
}

// The kernels need the output count at compile time to size their accumulators, so the run-time r
// selects one of four instantiations. default stands for r = 4; r must stay within 1 .. 4.
#define SV_DISPATCH(NAME)                                                                    \
  void NAME##Any(const uint8_t* const* srcs, size_t k, const GeneratorRows& coef, size_t r, \
                 uint8_t* const* outs, size_t n) {                                          \
    switch (r) {                                                                            \
      case 1:                                                                               \
        return NAME<1>(srcs, k, coef, outs, n);                                             \
      case 2:                                                                               \
        return NAME<2>(srcs, k, coef, outs, n);                                             \
      case 3:                                                                               \
        return NAME<3>(srcs, k, coef, outs, n);                                             \
      default:                                                                              \
        return NAME<4>(srcs, k, coef, outs, n);                                             \
    }                                                                                       \
  }
SV_DISPATCH(Avx2Dot)
SV_DISPATCH(Avx512Dot)
SV_DISPATCH(GfniDot)

// outs[i] = sum_j coef[i][j] * srcs[j], i < r <= 4, j < k <= 16, n bytes
// each; the outputs must not alias the sources.
void DotProducts(const uint8_t* const* srcs, size_t k, const GeneratorRows& coef, size_t r,
                 uint8_t* const* outs, size_t n) {
  switch (g_simd) {
    case GfSimd::kAvx512Gfni:
      return GfniDotAny(srcs, k, coef, r, outs, n);
    case GfSimd::kAvx512:
      return Avx512DotAny(srcs, k, coef, r, outs, n);
    case GfSimd::kAvx2:
      return Avx2DotAny(srcs, k, coef, r, outs, n);
    case GfSimd::kScalar:
      break;
  }
  // Scalar fallback, one output at a time. The first source overwrites the output and the others
  // are added, so the outputs need no clearing, but k must be at least 1.
  for (size_t i = 0; i < r; ++i) {
    GfMul(outs[i], srcs[0], coef[i][0], n);
    for (size_t j = 1; j < k; ++j) GfMulAdd(outs[i], srcs[j], coef[i][j], n);
  }
}

}  // namespace

void GfMulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  InitReedSolomonTables();
  // Adding 0 * src changes nothing, and multiplying by 1 is a plain XOR, so neither needs a
  // lookup.
  if (c == 0) return;
  if (c == 1) {
    for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
    return;
  }
  // The vector kernel stops at the last whole vector; the table loop picks up at that offset. With
  // 1150 bytes at a 64-byte level, done is 1088 and 62 bytes remain.
  const size_t done = VectorMul<true>(dst, src, c, n);
  ScalarMulAdd(dst + done, src + done, g_tables.product[c], n - done);
}

// Unlike GfMulAdd, c = 0 gets no early return: dst has to be overwritten with zeros, which row 0
// of the product table supplies.
void GfMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  InitReedSolomonTables();
  if (c == 1) {
    // memmove rather than memcpy, because dst may be src.
    std::memmove(dst, src, n);
    return;
  }
  const size_t done = VectorMul<false>(dst, src, c, n);
  const uint8_t* row = g_tables.product[c];
  for (size_t i = done; i < n; ++i) dst[i] = row[src[i]];
}

// The sources must have equal lengths; EncodeRepairSymbols checks that before it calls this. out
// must be a different object, since it is resized while the sources are still to be read.
bool EncodeWithRows(const std::vector<std::vector<uint8_t>>& sources, size_t r,
                    std::vector<std::vector<uint8_t>>& out) {
  const size_t k = sources.size();
  const GeneratorRows* rows = GetGeneratorRows(k, r);
  // Also catches k = 0, so sources[0] exists below. out has not been touched yet.
  if (rows == nullptr) return false;
  // Fetching the rows does not build the tables, and DotProducts relies on them.
  InitReedSolomonTables();
  const size_t n = sources[0].size();
  out.resize(r);
  const uint8_t* srcs[kFastPathMaxSources];
  uint8_t* outs[kFastPathMaxRepairs];
  for (size_t j = 0; j < k; ++j) srcs[j] = sources[j].data();
  for (size_t i = 0; i < r; ++i) {
    // Resized before its data pointer is taken, because resizing may move the buffer.
    out[i].resize(n);
    outs[i] = out[i].data();
  }
  DotProducts(srcs, k, *rows, r, outs, n);
  return true;
}

// Treats the lost sources as unknowns of a small linear system given by the received repairs,
// inverts that system and rebuilds the sources in one pass. buffers is written only by the final
// DotProducts, so every false return leaves it unchanged.
bool SolveErasures(size_t k, size_t r, size_t length, const std::vector<bool>& received,
                   std::vector<std::vector<uint8_t>>& buffers) {
  std::array<size_t, kFastPathMaxRepairs> missing{};
  size_t missing_count = 0;
  for (size_t j = 0; j < k; ++j) {
    if (received[j]) continue;
    // One more loss than there are repairs to solve for it, so the group cannot be restored.
    if (missing_count == r || missing_count == kFastPathMaxRepairs) return false;
    missing[missing_count++] = j;
  }
  if (missing_count == 0) return true;
  std::array<size_t, kFastPathMaxRepairs> repair_pos{};
  size_t repair_count = 0;
  // Takes the first received repairs, as many as there are lost sources; further ones are not
  // needed.
  for (size_t p = k; p < k + r && repair_count < missing_count; ++p) {
    if (received[p]) repair_pos[repair_count++] = p;
  }
  if (repair_count < missing_count) return false;
  const GeneratorRows* rows = GetGeneratorRows(k, r);
  if (rows == nullptr) return false;
  InitReedSolomonTables();
  const size_t e = missing_count;
  const auto& mul = g_tables.product;

  // Repair p_t = sum over received sources l of row_{p_t}[l] * source_l plus
  // sum_u A[t][u] * source_{m_u}, A[t][u] = row_{p_t}[m_u]. Invert A (at
  // most 4 x 4, Gauss-Jordan) instead of the buffers, then every lost
  // source is one dot product over the k received symbols.
  uint8_t a[kFastPathMaxRepairs][kFastPathMaxRepairs];
  uint8_t inv[kFastPathMaxRepairs][kFastPathMaxRepairs] = {};
  for (size_t t = 0; t < e; ++t) {
    // Repair symbols are numbered from k, so symbol p uses generator row p - k. With k = 16,
    // symbol 18 uses row 2.
    for (size_t u = 0; u < e; ++u) a[t][u] = (*rows)[repair_pos[t] - k][missing[u]];
    inv[t][t] = 1;
  }
  for (size_t col = 0; col < e; ++col) {
    // A zero on the diagonal cannot be inverted, so a lower row with a nonzero entry in this
    // column is swapped in. If none exists the matrix is singular.
    size_t pivot = col;
    while (pivot < e && a[pivot][col] == 0) ++pivot;
    if (pivot == e) return false;
    if (pivot != col) {
      // Every row operation is applied to both a and inv; once a has become the identity, inv
      // holds the inverse.
      std::swap(a[pivot], a[col]);
      std::swap(inv[pivot], inv[col]);
    }
    // Scaling by the inverse turns the pivot into 1, so a row below or above is cleared by
    // subtracting its own entry times the pivot row.
    const uint8_t scale = g_tables.inverse[a[col][col]];
    for (size_t u = 0; u < e; ++u) {
      a[col][u] = mul[scale][a[col][u]];
      inv[col][u] = mul[scale][inv[col][u]];
    }
    for (size_t t = 0; t < e; ++t) {
      // Copied first, because the inner loop sets a[t][col] to zero while later columns still need
      // the factor. Subtraction in this field is XOR.
      const uint8_t c = a[t][col];
      if (t == col || c == 0) continue;
      for (size_t u = 0; u < e; ++u) {
        a[t][u] ^= mul[c][a[col][u]];
        inv[t][u] ^= mul[c][inv[col][u]];
      }
    }
  }
  // Source m_u = sum_t inv[u][t] * (repair p_t + sum_l row_{p_t}[l] * source_l).
  GeneratorRows coef{};
  const uint8_t* srcs[kFastPathMaxSources];
  // Counts the packed inputs: k - e received sources, then e repairs, k in total, so srcs cannot
  // overflow. With k = 16 and four losses that is 12 + 4.
  size_t inputs = 0;
  for (size_t l = 0; l < k; ++l) {
    if (!received[l]) continue;
    // Folds the weight of source l in every used repair into one coefficient per lost source. With
    // a single loss whose weight in the repair is a, inv is 1 / a and the coefficient is the
    // weight of l divided by a.
    for (size_t u = 0; u < e; ++u) {
      uint8_t c = 0;
      for (size_t t = 0; t < e; ++t) c ^= mul[inv[u][t]][(*rows)[repair_pos[t] - k][l]];
      coef[u][inputs] = c;
    }
    srcs[inputs++] = buffers[l].data();
  }
  for (size_t t = 0; t < e; ++t) {
    // The column of a repair is its column of the inverse; it must be stored at the same input
    // index as the buffer pointer on the next line.
    for (size_t u = 0; u < e; ++u) coef[u][inputs] = inv[u][t];
    srcs[inputs++] = buffers[repair_pos[t]].data();
  }
  uint8_t* outs[kFastPathMaxRepairs];
  // The outputs are the buffers of lost sources and the inputs those of received symbols, so they
  // do not alias, as DotProducts requires.
  for (size_t u = 0; u < e; ++u) outs[u] = buffers[missing[u]].data();
  DotProducts(srcs, inputs, coef, e, outs, length);
  return true;
}

// Validates the group, then takes the generator-row path for k <= 16 and r <= 4 and a codec
// session for everything else. A group of 16 + 5 already goes through the codec.
bool EncodeRepairSymbols(const std::vector<std::vector<uint8_t>>& sources, size_t r,
                         std::vector<std::vector<uint8_t>>& out) {
  const size_t k = sources.size();
  if (&out == &sources || k < 1 || k > kMaxCodeSymbols || k + r > kMaxCodeSymbols) {
    // When out is sources itself, clearing it would destroy the caller's input, so that case only
    // returns false.
    if (&out != &sources) out.clear();
    return false;
  }
  const size_t length = sources[0].size();
  bool sizes_ok = length >= 1 && length <= kMaxSymbolLength;
  // The first source sets the length, and the encoders read that many bytes from each source, so a
  // shorter one would be read past its end.
  for (const auto& s : sources) sizes_ok = sizes_ok && s.size() == length;
  if (!sizes_ok) {
    out.clear();
    return false;
  }
  // No repairs wanted counts as success with an empty result, but only after the sources passed
  // the checks.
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
  // Built in a local so that out receives a complete set or, on failure, is emptied.
  std::vector<std::vector<uint8_t>> repairs(r, std::vector<uint8_t>(length, 0));
  {
    // The braces end the session and the lock before the result is moved out; other threads wait
    // only for the codec work.
    std::lock_guard<std::mutex> lock(ReedSolomonLibraryMutex());
    SessionPtr session = CreateSession(OF_ENCODER, k, r, length);
    if (!session) {
      out.clear();
      return false;
    }
    std::vector<void*> tab(k + r);
    // The codec's table holds void pointers for sources and repairs alike, so the const has to be
    // cast away to fill it.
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
