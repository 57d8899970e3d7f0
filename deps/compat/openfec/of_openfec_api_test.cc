/*
 * Checks the Reed-Solomon codec behind the OpenFEC API against a slow second implementation built
 * from bare field arithmetic. LagrangeRow computes the coefficients a repair symbol must have,
 * while Configure and Encode drive the real codec. The encoder tests compare the two, and the
 * decoder tests feed Encode's output back with symbols left out. Symbol ids mean the same in each
 * test: 0 to k-1 are sources, k to k+r-1 are repairs.
 */
#include "openfec/of_openfec_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Field arithmetic written out from its definition: polynomial 0x11D.
uint8_t Mul(uint8_t a, uint8_t b) {
  // Carry-less shift and add: x holds a times 2^bit, reduced as soon as it passes eight bits, and
  // is xored in for each set bit of b. For 2 times 0x80 only bit 7 counts; by then x has doubled
  // up to 0x100, which reduces to 0x1D.
  unsigned product = 0;
  unsigned x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

// Finds the inverse by trying each nonzero value. Zero has none and yields 0; LagrangeRow does not
// meet that case as long as its points differ.
uint8_t Inv(uint8_t a) {
  for (unsigned b = 1; b < 256; ++b) {
    if (Mul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  }
  return 0;
}

// The points are 0 and then the powers of 2: n = 0, 1, 2, 3 gives 0, 1, 2, 4. Zero needs its own
// case because no power of 2 produces it.
uint8_t Point(unsigned n) {
  uint8_t v = 1;
  if (n == 0) return 0;
  for (unsigned i = 1; i < n; ++i) v = Mul(v, 2);
  return v;
}

// Repair symbol n of the systematic code is the interpolating polynomial of
// the sources evaluated at point n, so its coefficients are Lagrange bases.
std::vector<uint8_t> LagrangeRow(unsigned k, unsigned n) {
  std::vector<uint8_t> row(k);
  const uint8_t x = Point(n);
  // Basis j is 1 at source j's point and 0 at the other sources' points; subtraction in this field
  // is xor. For k = 2, n = 3 the point is 4, so the row is (4^1)/(0^1) = 5 and (4^0)/(1^0) = 4.
  // With k = 1 both products are empty and the coefficient is 1.
  for (unsigned j = 0; j < k; ++j) {
    uint8_t num = 1, den = 1;
    for (unsigned m = 0; m < k; ++m) {
      if (m == j) continue;
      num = Mul(num, x ^ Point(m));
      den = Mul(den, Point(j) ^ Point(m));
    }
    row[j] = Mul(num, Inv(den));
  }
  return row;
}

// Releases the codec instance at scope end, also when an ASSERT leaves the test early. Pass it by
// reference: a copy would release the same instance twice.
struct Session {
  of_session_t* s = nullptr;
  ~Session() { of_release_codec_instance(s); }
};

bool Configure(Session& session, of_codec_type_t type, uint32_t k, uint32_t r, uint32_t len) {
  if (of_create_codec_instance(&session.s, OF_CODEC_REED_SOLOMON_GF_2_M_STABLE, type, 0) !=
      OF_STATUS_OK) {
    return false;
  }
  of_rs_2_m_parameters_t p{k, r, len, 8};
  return of_set_fec_parameters(session.s, reinterpret_cast<of_parameters_t*>(&p)) ==
         OF_STATUS_OK;
}

std::vector<std::vector<uint8_t>> Encode(const std::vector<std::vector<uint8_t>>& sources,
                                         uint32_t r) {
  const uint32_t k = static_cast<uint32_t>(sources.size());
  const uint32_t len = static_cast<uint32_t>(sources[0].size());
  Session enc;
  EXPECT_TRUE(Configure(enc, OF_ENCODER, k, r, len));
  // The 0xEE fill makes a repair byte that the encoder skips, or only xors into, show up as a
  // wrong value.
  std::vector<std::vector<uint8_t>> repairs(r, std::vector<uint8_t>(len, 0xEE));
  std::vector<void*> tab(k + r);
  for (uint32_t j = 0; j < k; ++j) tab[j] = const_cast<uint8_t*>(sources[j].data());
  for (uint32_t i = 0; i < r; ++i) tab[k + i] = repairs[i].data();
  for (uint32_t i = 0; i < r; ++i) {
    EXPECT_EQ(of_build_repair_symbol(enc.s, tab.data(), k + i), OF_STATUS_OK);
  }
  return repairs;
}

TEST(OpenFecFieldTest, KnownProducts) {
  EXPECT_EQ(Mul(2, 0x80), 0x1D);
  EXPECT_EQ(Mul(0x53, 0x8C), 0x01);
}

// Repair rows for small k, from unit-vector sources, against interpolation.
TEST(OpenFecEncoderTest, RepairRowsMatchInterpolation) {
  for (uint32_t k = 1; k <= 8; ++k) {
    for (uint32_t r = 1; r <= 4; ++r) {
      std::vector<std::vector<uint8_t>> units(k, std::vector<uint8_t>(16, 0));
      // Source j is 1 at byte j and 0 elsewhere, so byte j of a repair is the coefficient of
      // source j. This needs symbols of at least k bytes.
      for (uint32_t j = 0; j < k; ++j) units[j][j] = 1;
      auto repairs = Encode(units, r);
      for (uint32_t i = 0; i < r; ++i) {
        auto expected = LagrangeRow(k, k + i);
        for (uint32_t j = 0; j < k; ++j) {
          ASSERT_EQ(repairs[i][j], expected[j]) << "k=" << k << " r=" << r << " i=" << i
                                                << " j=" << j;
        }
      }
    }
  }
}

TEST(OpenFecEncoderTest, RowDependsOnlyOnKAndIndex) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> sources(10, std::vector<uint8_t>(100));
  for (auto& s : sources)
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  auto two = Encode(sources, 2);
  auto four = Encode(sources, 4);
  EXPECT_EQ(two[0], four[0]);
  EXPECT_EQ(two[1], four[1]);
}

TEST(OpenFecEncoderTest, KnownRowsForSmallK) {
  // k = 2 with points 0 and 1: p(x) = s0 + (s0 ^ s1) x, so repair 2 at a
  // = s0*(1^a) + s1*a = 3*s0 + 2*s1.
  struct Row {
    uint32_t k, esi;
    std::vector<uint8_t> coefficients;
  } rows[] = {
      {1, 1, {1}},
      {1, 4, {1}},
      {2, 2, {3, 2}},
      {2, 3, {5, 4}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LagrangeRow(row.k, row.esi), row.coefficients) << "k=" << row.k << " esi=" << row.esi;
  }
}

TEST(OpenFecDecoderTest, RecoversEveryErasurePattern) {
  std::mt19937 rng(11);
  const uint32_t len = 24;
  for (uint32_t k = 1; k <= 16; ++k) {
    for (uint32_t r = 1; r <= 4; ++r) {
      const uint32_t n = k + r;
      std::vector<std::vector<uint8_t>> sources(k, std::vector<uint8_t>(len));
      for (auto& s : sources)
        for (auto& b : s) b = static_cast<uint8_t>(rng());
      auto repairs = Encode(sources, r);
      auto symbol = [&](uint32_t esi) -> const std::vector<uint8_t>& {
        return esi < k ? sources[esi] : repairs[esi - k];
      };
      // Each set bit of mask is a lost symbol. With k = 2 and r = 1, mask 0b001 drops source 0,
      // while 0b011 is skipped because two losses exceed r.
      for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        if (static_cast<uint32_t>(__builtin_popcount(mask)) > r) continue;
        Session dec;
        ASSERT_TRUE(Configure(dec, OF_DECODER, k, r, len));
        for (uint32_t esi = 0; esi < n; ++esi) {
          if (mask & (1u << esi)) continue;
          // With fewer than r losses more than k symbols arrive, and the surplus ones must still
          // return OK.
          ASSERT_EQ(of_decode_with_new_symbol(dec.s, const_cast<uint8_t*>(symbol(esi).data()), esi),
                    OF_STATUS_OK);
        }
        ASSERT_TRUE(of_is_decoding_complete(dec.s)) << "k=" << k << " r=" << r << " mask=" << mask;
        std::vector<void*> tab(k);
        ASSERT_EQ(of_get_source_symbols_tab(dec.s, tab.data()), OF_STATUS_OK);
        for (uint32_t j = 0; j < k; ++j) {
          ASSERT_EQ(0, memcmp(tab[j], sources[j].data(), len))
              << "k=" << k << " r=" << r << " mask=" << mask << " source=" << j;
        }
      }
    }
  }
}

TEST(OpenFecDecoderTest, CallbackBufferReceivesRebuiltSource) {
  std::vector<std::vector<uint8_t>> sources = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  auto repairs = Encode(sources, 1);
  Session dec;
  ASSERT_TRUE(Configure(dec, OF_DECODER, 3, 1, 4));
  struct Ctx {
    uint8_t buf[4] = {};
    uint32_t esi = 99;
  } ctx;
  ASSERT_EQ(of_set_callback_functions(
                dec.s,
                [](void* c, uint32_t size, uint32_t esi) -> void* {
                  auto* ctx = static_cast<Ctx*>(c);
                  ctx->esi = esi;
                  return size == 4 ? ctx->buf : nullptr;
                },
                nullptr, &ctx),
            OF_STATUS_OK);
  of_decode_with_new_symbol(dec.s, sources[0].data(), 0);
  of_decode_with_new_symbol(dec.s, repairs[0].data(), 3);
  EXPECT_FALSE(of_is_decoding_complete(dec.s));
  of_decode_with_new_symbol(dec.s, sources[2].data(), 2);
  ASSERT_TRUE(of_is_decoding_complete(dec.s));
  EXPECT_EQ(ctx.esi, 1u);
  EXPECT_EQ(std::vector<uint8_t>(ctx.buf, ctx.buf + 4), sources[1]);
}

TEST(OpenFecApiTest, RefusesBadParameters) {
  struct Row {
    const char* name;
    uint32_t k, r, len;
    uint16_t m;
  } rows[] = {
      {"k zero", 0, 1, 16, 8},
      {"k+r over 255", 250, 6, 16, 8},
      {"length zero", 4, 1, 0, 8},
      {"m not 8", 4, 1, 16, 4},
  };
  // Creation must succeed, so that the refusal comes from of_set_fec_parameters. The sum 250 + 6 =
  // 256 is the first one over the limit.
  for (const auto& row : rows) {
    of_session_t* s = nullptr;
    ASSERT_EQ(of_create_codec_instance(&s, OF_CODEC_REED_SOLOMON_GF_2_M_STABLE, OF_ENCODER, 0),
              OF_STATUS_OK);
    of_rs_2_m_parameters_t p{row.k, row.r, row.len, row.m};
    EXPECT_NE(of_set_fec_parameters(s, reinterpret_cast<of_parameters_t*>(&p)), OF_STATUS_OK)
        << row.name;
    of_release_codec_instance(s);
  }
  of_session_t* s = nullptr;
  EXPECT_EQ(of_create_codec_instance(&s, OF_CODEC_NIL, OF_ENCODER, 0), OF_STATUS_ERROR);
  EXPECT_EQ(s, nullptr);
}

TEST(OpenFecApiTest, RefusesOutOfRangeSymbolIds) {
  Session enc;
  // Ids 0 and 1 are sources and 2 is the repair, so 3 is the first id past the end.
  ASSERT_TRUE(Configure(enc, OF_ENCODER_AND_DECODER, 2, 1, 4));
  uint8_t a[4] = {}, b[4] = {}, c[4] = {};
  void* tab[3] = {a, b, c};
  EXPECT_EQ(of_build_repair_symbol(enc.s, tab, 1), OF_STATUS_ERROR);  // a source id
  EXPECT_EQ(of_build_repair_symbol(enc.s, tab, 3), OF_STATUS_ERROR);
  EXPECT_EQ(of_decode_with_new_symbol(enc.s, a, 3), OF_STATUS_ERROR);
}

}  // namespace
