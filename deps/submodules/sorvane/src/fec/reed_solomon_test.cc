/*
 * Checks the GF(2^8) arithmetic, the repair encoder, the erasure solver and FecBlockDecoder
 * against independent references: a bitwise multiply, the generator rows and OpenFEC. The usual
 * path is seeded random sources, repairs made from them, some symbols withheld, and the result
 * compared with the untouched sources. Symbol indexes run from 0 to k - 1 for sources and from k
 * to k + r - 1 for repairs. The parameterised tests repeat this at a forced vector level, which is
 * shared state put back after each test.
 */
#include "fec/reed_solomon.h"

#include <gtest/gtest.h>
#include <openfec/of_openfec_api.h>

#include <random>

#include "fec/fec_block_decoder.h"

namespace sorvane {
namespace {

// The fixed seed makes mt19937 give the same bytes on each run, so a failure repeats exactly.
std::vector<std::vector<uint8_t>> RandomSources(size_t k, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> s(k, std::vector<uint8_t>(length));
  for (auto& v : s)
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  return s;
}

// Sources followed by their r repairs: the k + r buffers a decoder holds.
std::vector<std::vector<uint8_t>> Codeword(const std::vector<std::vector<uint8_t>>& sources, size_t r) {
  std::vector<std::vector<uint8_t>> repairs;
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that has a
  // result. A refused encode marks the test failed and carries on.
  EXPECT_TRUE(EncodeRepairSymbols(sources, r, repairs));
  std::vector<std::vector<uint8_t>> buffers = sources;
  buffers.insert(buffers.end(), repairs.begin(), repairs.end());
  return buffers;
}

// Shift-and-add multiply that shares no table with the tested code. x holds a times 2^i, reduced
// by 0x11D as soon as it passes 8 bits, and is XORed in for each set bit of b. For 2 * 0x80, x
// doubles seven times, 2 up to 0x80 and then 0x100 ^ 0x11D = 0x1D, which bit 7 adds to p.
uint8_t SlowMul(uint8_t a, uint8_t b) {
  unsigned p = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1 << i)) p ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(p);
}

TEST(ReedSolomonTablesTest, KnownProductsAndInverse) {
  const GfTables& t = ReedSolomonTables();
  EXPECT_EQ(t.product[2][0x80], 0x1D);
  EXPECT_EQ(t.product[0x53][0x8C], 0x01);
  EXPECT_EQ(t.inverse[0x53], 0x8C);
  // Zero has no inverse; the table holds 0 in that place, and the loop below skips a = 0 for the
  // same reason.
  EXPECT_EQ(t.inverse[0], 0);
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(t.product[a][b], SlowMul(a, b)) << a << "*" << b;
      // Multiplication distributes over XOR, so a product splits by the nibbles of b: a * 0x53 is
      // a * 0x03 ^ a * 0x50, found at low_nibble[a][3] and high_nibble[a][5].
      ASSERT_EQ(t.product[a][b], t.low_nibble[a][b & 15] ^ t.high_nibble[a][b >> 4]);
    }
    if (a) {
      ASSERT_EQ(t.product[a][t.inverse[a]], 1) << a;
    }
  }
}

TEST(ReedSolomonTest, SingleSourceRepairIsScaledSource) {
  const GeneratorRows* rows = GetGeneratorRows(1, 1);
  ASSERT_NE(rows, nullptr);
  const uint8_t c = (*rows)[0][0];
  auto sources = RandomSources(1, 40, 5);
  std::vector<std::vector<uint8_t>> repairs;
  ASSERT_TRUE(EncodeRepairSymbols(sources, 1, repairs));
  for (size_t i = 0; i < 40; ++i) ASSERT_EQ(repairs[0][i], SlowMul(c, sources[0][i]));

  FecBlockDecoder decoder;
  ASSERT_TRUE(decoder.Reset(1, 1, 40));
  // Index 1 is the repair, since k = 1. It alone makes up the k symbols needed, and the source
  // comes back by undoing the multiplication by c.
  EXPECT_EQ(decoder.AddSymbol(1, repairs[0].data(), 40), FecBlockDecoder::kComplete);
  EXPECT_EQ(decoder.Symbols()[0], sources[0]);
}

// Every vector level the CPU offers gives the field's own products.
class ReedSolomonSimdTest : public ::testing::TestWithParam<GfSimd> {
 protected:
  void SetUp() override {
    // Saved before the level is forced, so that TearDown restores the right one. GoogleTest runs
    // TearDown after a skip in SetUp too.
    best_ = ActiveGfSimd();
    if (!ForceGfSimdForTesting(GetParam())) GTEST_SKIP() << "CPU lacks this level";
  }
  void TearDown() override { ForceGfSimdForTesting(best_); }
  GfSimd best_ = GfSimd::kScalar;
};

INSTANTIATE_TEST_SUITE_P(Levels, ReedSolomonSimdTest,
                         ::testing::Values(GfSimd::kScalar, GfSimd::kAvx2, GfSimd::kAvx512,
                                           GfSimd::kAvx512Gfni));

TEST_P(ReedSolomonSimdTest, MulAddMatchesProductTable) {
  const GfTables& t = ReedSolomonTables();
  auto src = RandomSources(1, 200, 3)[0];
  for (unsigned c : {0u, 1u, 2u, 0x53u, 0xFFu}) {
    // One byte, then one below, at and above a 32-byte vector, then a longer run that ends in a
    // partial vector.
    for (size_t n : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{200}}) {
      std::vector<uint8_t> dst(n, 0x5A), expected(n), product(n), in_place(src.begin(), src.begin() + n);
      // The 0x5A start value shows that GfMulAdd XORs into dst and does not overwrite it: with c =
      // 0, dst has to stay 0x5A throughout.
      for (size_t i = 0; i < n; ++i) expected[i] = 0x5A ^ t.product[c][src[i]];
      GfMulAdd(dst.data(), src.data(), static_cast<uint8_t>(c), n);
      ASSERT_EQ(dst, expected) << "c=" << c << " n=" << n;
      // Source and destination are the same buffer here, so in-place use is part of what GfMul has
      // to support.
      GfMul(in_place.data(), in_place.data(), static_cast<uint8_t>(c), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(in_place[i], t.product[c][src[i]]) << c << " " << i;
    }
  }
}

TEST_P(ReedSolomonSimdTest, FastPathMatchesGeneratorRowsForEverySize) {
  // Lengths that hit the vector loops, their tails, and both.
  for (size_t k = 1; k <= 16; ++k) {
    for (size_t r = 1; r <= 4; ++r) {
      for (size_t length : {size_t{14}, size_t{64}, size_t{77}, size_t{1150}}) {
        auto sources = RandomSources(k, length, static_cast<uint32_t>(k * 10 + r));
        std::vector<std::vector<uint8_t>> fast;
        ASSERT_TRUE(EncodeWithRows(sources, r, fast));
        const GeneratorRows* rows = GetGeneratorRows(k, r);
        for (size_t i = 0; i < r; ++i) {
          for (size_t b = 0; b < length; ++b) {
            uint8_t expected = 0;
            // Byte b of repair i is the XOR over all sources j of row[i][j] * source[j][b],
            // computed one byte at a time as the reference.
            for (size_t j = 0; j < k; ++j) expected ^= SlowMul((*rows)[i][j], sources[j][b]);
            ASSERT_EQ(fast[i][b], expected) << "k=" << k << " r=" << r << " i=" << i;
          }
        }
      }
    }
  }
}

TEST_P(ReedSolomonSimdTest, SolvesTwoLostOfTen) {
  const size_t k = 10, r = 2, length = 200;
  auto sources = RandomSources(k, length, 9);
  auto buffers = Codeword(sources, r);
  std::vector<bool> received(k + r, true);
  received[3] = received[7] = false;
  // The lost buffers keep their place and full length, because SolveErasures writes the rebuilt
  // sources into them.
  buffers[3].assign(length, 0);
  buffers[7].assign(length, 0);
  ASSERT_TRUE(SolveErasures(k, r, length, received, buffers));
  EXPECT_EQ(buffers[3], sources[3]);
  EXPECT_EQ(buffers[7], sources[7]);
}

TEST(ReedSolomonTest, TooManyErasuresFail) {
  const size_t k = 10, r = 2, length = 20;
  auto buffers = Codeword(RandomSources(k, length, 4), r);
  std::vector<bool> three_lost(k + r, true);
  // Nine of twelve symbols are left, one short of the ten that k requires.
  three_lost[1] = three_lost[2] = three_lost[3] = false;
  EXPECT_FALSE(SolveErasures(k, r, length, three_lost, buffers));
  std::vector<bool> one_repair(k + r, true);
  one_repair[1] = one_repair[2] = false;
  // Only two sources are lost, but with one repair gone as well there is again one equation for
  // two unknowns.
  one_repair[k + 1] = false;
  EXPECT_FALSE(SolveErasures(k, r, length, one_repair, buffers));
}

// The repair symbols on the wire are those of an OpenFEC encoder with the
// same parameters, at every vector level.
TEST_P(ReedSolomonSimdTest, FastPathEqualsOpenFecEncoder) {
  for (size_t k : {size_t{1}, size_t{5}, size_t{16}}) {
    for (size_t r : {size_t{1}, size_t{4}}) {
      for (size_t length : {size_t{14}, size_t{100}, size_t{1150}}) {
        auto sources = RandomSources(k, length, static_cast<uint32_t>(k * 100 + r * 10 + length));
        std::vector<std::vector<uint8_t>> ours;
        ASSERT_TRUE(EncodeRepairSymbols(sources, r, ours));
        std::vector<std::vector<uint8_t>> theirs(r, std::vector<uint8_t>(length, 0));
        // The session is created, used and released under this lock. The loop body's scope ends
        // it, also when an ASSERT returns early.
        std::lock_guard<std::mutex> lock(ReedSolomonLibraryMutex());
        of_session_t* session = nullptr;
        ASSERT_EQ(of_create_codec_instance(&session, OF_CODEC_REED_SOLOMON_GF_2_M_STABLE,
                                           OF_ENCODER, 0),
                  OF_STATUS_OK);
        // The last value is the field's m: 8 gives GF(2^8), where one symbol element is one byte.
        of_rs_2_m_parameters_t params{static_cast<uint32_t>(k), static_cast<uint32_t>(r),
                                      static_cast<uint32_t>(length), 8};
        ASSERT_EQ(of_set_fec_parameters(session, reinterpret_cast<of_parameters_t*>(&params)),
                  OF_STATUS_OK);
        std::vector<void*> tab;
        for (auto& s : sources) tab.push_back(s.data());
        // OpenFEC takes one table of k + r pointers, sources first; building symbol k + i writes
        // through entry k + i, so the repairs land in theirs.
        for (auto& s : theirs) tab.push_back(s.data());
        for (size_t i = 0; i < r; ++i) {
          ASSERT_EQ(of_build_repair_symbol(session, tab.data(), static_cast<uint32_t>(k + i)),
                    OF_STATUS_OK);
        }
        of_release_codec_instance(session);
        ASSERT_EQ(ours, theirs) << "k=" << k << " r=" << r << " length=" << length;
      }
    }
  }
}

// One decoder, reset for every group, so buffers left by a larger group are
// reused too. Lengths below one vector and with a partial last vector.
TEST_P(ReedSolomonSimdTest, EveryErasurePatternRecoversThroughBlockDecoder) {
  FecBlockDecoder decoder;
  for (size_t k = 1; k <= 16; ++k) {
    for (size_t r = 1; r <= 4; ++r) {
      // Changing between 30 and 70 bytes as k grows makes the decoder shrink and grow its symbols
      // from group to group.
      const size_t length = k % 2 ? 30 : 70;
      auto sources = RandomSources(k, length, static_cast<uint32_t>(100 + k * 4 + r));
      std::vector<std::vector<uint8_t>> repairs;
      ASSERT_TRUE(EncodeRepairSymbols(sources, r, repairs));
      const size_t n = k + r;
      // Bit i of mask means symbol i is lost. For k = 16 and r = 4 this walks 2^20 masks, of which
      // 6196 have at most four bits set and are tried.
      for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        if (static_cast<size_t>(__builtin_popcount(mask)) > r) continue;
        ASSERT_TRUE(decoder.Reset(k, r, length));
        int status = FecBlockDecoder::kAccepted;
        // Stops at the first kComplete, so later symbols are never handed in. With k = 3, r = 2
        // and source 1 lost, symbols 0, 2 and 3 complete the group and 4 is left out.
        for (size_t i = 0; i < n && status != FecBlockDecoder::kComplete; ++i) {
          if (mask & (1u << i)) continue;
          const auto& s = i < k ? sources[i] : repairs[i - k];
          status = decoder.AddSymbol(i, s.data(), length);
          ASSERT_NE(status, FecBlockDecoder::kFailed);
        }
        ASSERT_EQ(status, FecBlockDecoder::kComplete) << "k=" << k << " r=" << r << " mask=" << mask;
        for (size_t j = 0; j < k; ++j) {
          ASSERT_EQ(decoder.Symbols()[j], sources[j]) << "k=" << k << " r=" << r << " mask=" << mask;
        }
      }
    }
  }
}

TEST(FecBlockDecoderTest, ReusedDecoderShowsZerosWhereNothingArrived) {
  auto big = RandomSources(16, 1150, 2);
  std::vector<std::vector<uint8_t>> big_repairs;
  ASSERT_TRUE(EncodeRepairSymbols(big, 4, big_repairs));
  FecBlockDecoder d;
  ASSERT_TRUE(d.Reset(16, 4, 1150));
  // Sources 0 to 3 are withheld, so twelve sources and four repairs make the 16 needed. This
  // leaves the decoder's buffers full of old data for the smaller group below.
  for (size_t j = 4; j < 16; ++j) d.AddSymbol(j, big[j].data(), 1150);
  for (size_t i = 0; i < 4; ++i) d.AddSymbol(16 + i, big_repairs[i].data(), 1150);
  ASSERT_TRUE(d.IsComplete());

  auto small = RandomSources(3, 20, 3);
  std::vector<std::vector<uint8_t>> small_repairs;
  ASSERT_TRUE(EncodeRepairSymbols(small, 2, small_repairs));
  ASSERT_TRUE(d.Reset(3, 2, 20));
  const std::vector<uint8_t> zeros(20, 0);
  ASSERT_EQ(d.Symbols().size(), 5u);
  // All k + r = 5 buffers must read as zeros right after Reset, with no bytes of the larger group
  // showing.
  for (const auto& s : d.Symbols()) EXPECT_EQ(s, zeros);
  EXPECT_EQ(d.AddSymbol(0, small[0].data(), 20), FecBlockDecoder::kAccepted);
  EXPECT_EQ(d.AddSymbol(2, small[2].data(), 20), FecBlockDecoder::kAccepted);
  // Index 4 is the second repair. It is the third distinct symbol, so it completes the group and
  // source 1 is solved from it.
  EXPECT_EQ(d.AddSymbol(4, small_repairs[1].data(), 20), FecBlockDecoder::kComplete);
  const auto& symbols = d.Symbols();
  ASSERT_EQ(symbols.size(), 5u);
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(symbols[j], small[j]) << j;
  EXPECT_EQ(symbols[3], zeros);  // the repair that never came
  EXPECT_EQ(symbols[4], small_repairs[1]);
}

TEST(FecBlockDecoderTest, StatusTable) {
  auto sources = RandomSources(3, 20, 1);
  std::vector<std::vector<uint8_t>> repairs;
  ASSERT_TRUE(EncodeRepairSymbols(sources, 2, repairs));
  FecBlockDecoder d;
  ASSERT_TRUE(d.Reset(3, 2, 20));
  std::vector<uint8_t> other(20, 0x42);
  EXPECT_EQ(d.AddSymbol(0, nullptr, 20), FecBlockDecoder::kInvalid);
  // Index 5 equals k + r, the first one past the end.
  EXPECT_EQ(d.AddSymbol(5, sources[0].data(), 20), FecBlockDecoder::kInvalid);
  EXPECT_EQ(d.AddSymbol(0, sources[0].data(), 19), FecBlockDecoder::kInvalid);
  EXPECT_EQ(d.AddSymbol(0, sources[0].data(), 20), FecBlockDecoder::kAccepted);
  EXPECT_EQ(d.AddSymbol(0, sources[0].data(), 20), FecBlockDecoder::kDuplicate);
  // A repeat counts as a duplicate only when its bytes match those held; other bytes for the same
  // index are invalid.
  EXPECT_EQ(d.AddSymbol(0, other.data(), 20), FecBlockDecoder::kInvalid);
  EXPECT_FALSE(d.IsComplete());
  EXPECT_EQ(d.AddSymbol(3, repairs[0].data(), 20), FecBlockDecoder::kAccepted);
  // Source 0 and both repairs are three symbols, which equals k, so sources 1 and 2 are rebuilt
  // here.
  EXPECT_EQ(d.AddSymbol(4, repairs[1].data(), 20), FecBlockDecoder::kComplete);
  EXPECT_TRUE(d.IsComplete());
  // Once complete, a further valid symbol still reports kComplete, even if it is new to the
  // decoder.
  EXPECT_EQ(d.AddSymbol(2, sources[2].data(), 20), FecBlockDecoder::kComplete);
  EXPECT_EQ(d.Symbols()[1], sources[1]);
}

TEST(FecBlockDecoderTest, ResetRefusesBadSizes) {
  FecBlockDecoder d;
  uint8_t byte = 0;
  EXPECT_FALSE(d.Reset(4, 1, 1401));
  // After a refused Reset the decoder takes nothing. It must refuse before reading the data, as
  // byte is one byte long and the stated length is 1401.
  EXPECT_EQ(d.AddSymbol(0, &byte, 1401), FecBlockDecoder::kInvalid);
  EXPECT_FALSE(d.Reset(0, 1, 10));
  EXPECT_EQ(d.AddSymbol(0, &byte, 10), FecBlockDecoder::kInvalid);
  EXPECT_FALSE(d.IsComplete());
  EXPECT_TRUE(d.Symbols().empty());
  // 250 + 6 = 256 symbols, one more than the 255 non-zero elements of GF(2^8).
  EXPECT_FALSE(d.Reset(250, 6, 10));
}

TEST(FecBlockDecoderTest, WithoutRepairsCompletesWithAllSources) {
  FecBlockDecoder d;
  ASSERT_TRUE(d.Reset(2, 0, 4));
  uint8_t a[4] = {1, 2, 3, 4};
  EXPECT_EQ(d.AddSymbol(0, a, 4), FecBlockDecoder::kAccepted);
  // The same bytes under another index are a new symbol, not a duplicate.
  EXPECT_EQ(d.AddSymbol(1, a, 4), FecBlockDecoder::kComplete);
}

TEST(ReedSolomonTest, LargeGroupGoesThroughCodecInstance) {
  const size_t k = 20, r = 5, length = 64;
  auto sources = RandomSources(k, length, 21);
  std::vector<std::vector<uint8_t>> repairs;
  ASSERT_TRUE(EncodeRepairSymbols(sources, r, repairs));
  ASSERT_EQ(repairs.size(), r);
  // Lose five sources; the library decoder rebuilds them from the repairs.
  FecBlockDecoder d;
  ASSERT_TRUE(d.Reset(k, r, length));
  int status = 0;
  // Fifteen sources are five short of k, so the status stays kAccepted and all five repairs are
  // needed.
  for (size_t i = 5; i < k; ++i) status = d.AddSymbol(i, sources[i].data(), length);
  EXPECT_EQ(status, FecBlockDecoder::kAccepted);
  for (size_t i = 0; i < r; ++i) status = d.AddSymbol(k + i, repairs[i].data(), length);
  ASSERT_EQ(status, FecBlockDecoder::kComplete);
  for (size_t j = 0; j < 5; ++j) EXPECT_EQ(d.Symbols()[j], sources[j]) << j;
}

TEST(ReedSolomonTest, EncodeRefusesBadInput) {
  // Starts non-empty, to show that a refused call also clears the output.
  std::vector<std::vector<uint8_t>> out = {{1}};
  std::vector<std::vector<uint8_t>> none;
  EXPECT_FALSE(EncodeRepairSymbols(none, 1, out));
  EXPECT_TRUE(out.empty());
  std::vector<std::vector<uint8_t>> uneven = {{1, 2}, {3}};
  EXPECT_FALSE(EncodeRepairSymbols(uneven, 1, out));
  std::vector<std::vector<uint8_t>> too_long(2, std::vector<uint8_t>(1401));
  EXPECT_FALSE(EncodeRepairSymbols(too_long, 1, out));
  std::vector<std::vector<uint8_t>> ok(2, std::vector<uint8_t>(4, 1));
  // 2 + 254 = 256 symbols, over the same limit that Reset keeps.
  EXPECT_FALSE(EncodeRepairSymbols(ok, 254, out));
  // The output may not be the source list itself.
  EXPECT_FALSE(EncodeRepairSymbols(ok, 1, ok));
  // Asking for no repairs is a valid request that gives an empty list.
  EXPECT_TRUE(EncodeRepairSymbols(ok, 0, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace sorvane
