#pragma once

// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D), the
// code of the OpenFEC Reed-Solomon GF(2^m) codec with m = 8. Groups of up to
// 16 sources with up to 4 repairs use generator rows derived once from the
// codec and our own table-driven arithmetic; other sizes go through codec
// instances.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sorvane {

inline constexpr size_t kFastPathMaxSources = 16;
inline constexpr size_t kFastPathMaxRepairs = 4;
inline constexpr size_t kMaxCodeSymbols = 255;
inline constexpr size_t kMaxSymbolLength = 1400;

struct GfTables {
  uint8_t product[256][256];
  uint8_t inverse[256];
  uint8_t low_nibble[256][16];   // a * n
  uint8_t high_nibble[256][16];  // a * (n << 4)
};

// Fills the tables once (thread-safe); later calls return at once.
void InitReedSolomonTables();
const GfTables& ReedSolomonTables();

// r rows of 16 coefficients; row i, byte j is the weight of source j in
// repair symbol k + i.
using GeneratorRows = uint8_t[kFastPathMaxRepairs][kFastPathMaxSources];

// Rows for 1 <= k <= 16, 1 <= r <= 4, or null when the codec fails (a later
// call tries again).
const GeneratorRows* GetGeneratorRows(size_t k, size_t r);

// Every call into the erasure codec library holds this mutex.
std::mutex& ReedSolomonLibraryMutex();

// Vector instructions the arithmetic uses; the best the CPU has by default.
enum class GfSimd { kScalar = 0, kAvx2 = 1, kAvx512 = 2, kAvx512Gfni = 3 };
GfSimd ActiveGfSimd();
// Lowers the level (not thread-safe; tests only); false when the CPU lacks it.
bool ForceGfSimdForTesting(GfSimd level);

// dst ^= c * src over n bytes, and dst = c * src.
void GfMulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
void GfMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);

// Fast-path encode of sources.size() sources of equal length into r repairs
// (out is resized).
bool EncodeWithRows(const std::vector<std::vector<uint8_t>>& sources, size_t r,
                    std::vector<std::vector<uint8_t>>& out);

// Restores the missing sources of buffers (k + r entries of length) from the
// received repairs; true when every source buffer holds its symbol.
bool SolveErasures(size_t k, size_t r, size_t length, const std::vector<bool>& received,
                   std::vector<std::vector<uint8_t>>& buffers);

// Repair symbols k .. k + r - 1 for any 1 <= k, k + r <= 255, length 1 .. 1400.
// out must not be sources; it is emptied on failure.
bool EncodeRepairSymbols(const std::vector<std::vector<uint8_t>>& sources, size_t r,
                         std::vector<std::vector<uint8_t>>& out);

}  // namespace sorvane
