// The codec's tests again, in a process that exports a gf_mul of its own, as
// Node.js does (OpenSSL's curve448 field multiply) when it hosts the
// program's addon. The dynamic linker then routes ISA-L's calls to gf_mul,
// its own included, here; the codes must not change.

#include <gtest/gtest.h>

#include <atomic>

namespace {
std::atomic<int> interposed_calls{0};
}  // namespace

// Not a field multiply: a wrong answer shows wherever it is used.
extern "C" unsigned char gf_mul(unsigned char, unsigned char) {
  interposed_calls.fetch_add(1);
  return 0;
}

extern "C" int gf_invert_matrix(unsigned char* in, unsigned char* out, const int n);

namespace {

// The fixture holds: ISA-L's own inversion reaches the exported gf_mul.
TEST(OpenFecInterposedTest, IsalReachesTheProcessWideGfMul) {
  unsigned char in[4] = {1, 2, 3, 4}, out[4] = {};
  const int before = interposed_calls.load();
  gf_invert_matrix(in, out, 2);
  EXPECT_GT(interposed_calls.load(), before);
}

}  // namespace
