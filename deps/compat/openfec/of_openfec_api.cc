/*
 * Implements a systematic Reed-Solomon erasure code over GF(2^8) behind a C interface. Setting a
 * session's parameters builds its repair rows, which come from a process-wide cache keyed by (k,
 * r). Encoding multiplies the caller's source buffers by one such row, while decoding stores
 * copies of symbols until k distinct ones are held and then solves for the missing sources. Both
 * directions end in the same matrix-times-buffers routine. A mutex guards the cache but sessions
 * have no lock, so calls on one session must be serialised by the caller.
 */
#include "openfec/of_openfec_api.h"

#include <isa-l/erasure_code.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// Encoding reads only the parameters, rows and row_tables. The decoder state below is sized when
// the parameters are set and changes as symbols arrive.
struct of_session {
  of_codec_type_t type = OF_ENCODER;
  bool configured = false;
  uint32_t k = 0;
  uint32_t r = 0;
  uint32_t length = 0;
  // r rows of k coefficients: repair symbol k+i = sum_j rows[i*k+j] * source_j.
  std::vector<uint8_t> rows;
  // ISA-L expanded tables, 32 bytes per coefficient, one block per repair row.
  std::vector<uint8_t> row_tables;

  // Decoder state.
  of_decoded_source_symbol_cb_t source_cb = nullptr;
  void* cb_context = nullptr;
  std::vector<std::vector<uint8_t>> symbols;  // k + r, own copies
  std::vector<void*> source_ptrs;             // where each source lives
  // Indexed by symbol id over k + r. Solve also sets it for the sources it rebuilds.
  std::vector<bool> received;
  // Counts distinct symbols handed in, not rebuilt ones, so it can be lower than the number of
  // true flags in received.
  uint32_t received_count = 0;
  bool complete = false;
};

namespace {

// GF(2^8) over x^8+x^4+x^3+x^2+1 (0x11d), the field ISA-L's tables use.
// Our own arithmetic, not ISA-L's gf_mul: a host process (Node.js exports
// OpenSSL's curve448 gf_mul) can interpose that symbol, and then the
// library's calls, and ISA-L's own, land in an unrelated function.
struct FieldTables {
  // The powers are stored twice in a row, so the sum of two logs (at most 254 + 254 = 508) indexes
  // directly without a modulo.
  uint8_t exp[512] = {};
  // Zero has no logarithm; log[0] merely stays 0, which is why callers test for zero first.
  uint8_t log[256] = {};
  constexpr FieldTables() {
    unsigned v = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<uint8_t>(v);
      log[v] = static_cast<uint8_t>(i);
      v <<= 1;
      // Reduces by the field polynomial once the shift leaves 8 bits: 0x80 becomes 0x100, then
      // 0x1d.
      if (v & 0x100) v ^= 0x11d;
    }
  }
};
constexpr FieldTables kField;

// Multiplies by adding logarithms. For 2 * 0x80 the logs are 1 and 7, and exp[8] is 0x1d.
uint8_t GfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kField.exp[kField.log[a] + kField.log[b]];
}

// Uses a^255 = 1, so the inverse of a^n is a^(255-n). For 1 the index is 255, which the second
// copy of the powers covers.
uint8_t GfInverse(uint8_t a) { return a == 0 ? 0 : kField.exp[255 - kField.log[a]]; }

// Gauss-Jordan elimination of an n x n matrix (destroyed) into `out`;
// false when it is singular.
bool GfInvertMatrix(uint8_t* in, uint8_t* out, size_t n) {
  // Starts out as the identity; every row operation applied to in is repeated on it, so it holds
  // the inverse once in has become the identity.
  for (size_t i = 0; i < n * n; ++i) out[i] = (i / n == i % n) ? 1 : 0;
  for (size_t col = 0; col < n; ++col) {
    // A zero cannot be scaled to 1, so a lower row with a nonzero entry in this column is swapped
    // in. If there is none, the matrix is singular.
    size_t pivot = col;
    while (pivot < n && in[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (size_t j = 0; j < n; ++j) {
        std::swap(in[pivot * n + j], in[col * n + j]);
        std::swap(out[pivot * n + j], out[col * n + j]);
      }
    }
    // Saved before the loop because the loop overwrites this very entry with 1.
    const uint8_t scale = GfInverse(in[col * n + col]);
    for (size_t j = 0; j < n; ++j) {
      in[col * n + j] = GfMul(in[col * n + j], scale);
      out[col * n + j] = GfMul(out[col * n + j], scale);
    }
    for (size_t row = 0; row < n; ++row) {
      // Also saved first, since the loop clears this entry. Subtraction in this field is XOR, so
      // adding the scaled pivot row eliminates it.
      const uint8_t factor = in[row * n + col];
      if (row == col || factor == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        in[row * n + j] ^= GfMul(factor, in[col * n + j]);
        out[row * n + j] ^= GfMul(factor, out[col * n + j]);
      }
    }
  }
  return true;
}

// The powers of 2 repeat every 255 steps, hence the reduction.
uint8_t GfPow2(uint32_t exponent) { return kField.exp[exponent % 255]; }

// ISA-L's vector kernels take symbols of at least this many bytes; shorter
// ones go to its byte-wise code, which calls gf_mul.
constexpr size_t kVectorMinimum = 64;

// out[i] = sum_j coefficients[i * k + j] * in[j], each `len` bytes.
void EncodeRows(size_t len, size_t k, size_t rows, const uint8_t* coefficients, uint8_t* tables, uint8_t** in,
                uint8_t** out) {
  // The two paths read different inputs: long symbols use only tables, short ones only
  // coefficients. Both must describe the same matrix.
  if (len >= kVectorMinimum) {
    ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(rows), tables, in, out);
    return;
  }
  for (size_t i = 0; i < rows; ++i) {
    // Outputs are cleared before the inputs are read, so an output must not overlap an input.
    std::memset(out[i], 0, len);
    for (size_t j = 0; j < k; ++j) {
      const uint8_t c = coefficients[i * k + j];
      if (c == 0) continue;
      for (size_t b = 0; b < len; ++b) out[i][b] ^= GfMul(c, in[j][b]);
    }
  }
}

// Evaluation point of encoding symbol n: 0, 1, a, a^2, ...
uint8_t EvaluationPoint(uint32_t n) { return n == 0 ? 0 : GfPow2(n - 1); }

// Writes 1, x, x^2, ... for symbol n's point. Symbol 0 has x = 0 and gives 1, 0, 0, ...
void VandermondeRow(uint32_t n, uint32_t k, uint8_t* out) {
  const uint8_t x = EvaluationPoint(n);
  uint8_t power = 1;  // 0^0 = 1
  for (uint32_t j = 0; j < k; ++j) {
    out[j] = power;
    power = GfMul(power, x);
  }
}

// Repair rows for (k, r), built once per process: the inversion is the
// costly part of setting up an instance.
struct GeneratorCache {
  std::mutex mutex;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const std::vector<uint8_t>>> rows;
};

GeneratorCache& Cache() {
  static GeneratorCache cache;
  return cache;
}

// Multiplies each lower Vandermonde row by the inverse of the top k rows, which turns the top into
// the identity and so makes sources travel unchanged. For k = 2, r = 1 the top is [1 0; 1 1], its
// own inverse, and the row [1 2] becomes the repair row [3 2].
std::shared_ptr<const std::vector<uint8_t>> ComputeRows(uint32_t k, uint32_t r) {
  std::vector<uint8_t> top(k * k), top_inverse(k * k);
  for (uint32_t n = 0; n < k; ++n) VandermondeRow(n, k, &top[n * k]);
  if (!GfInvertMatrix(top.data(), top_inverse.data(), k)) return nullptr;
  auto rows = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(r) * k, 0);
  std::vector<uint8_t> v(k);
  for (uint32_t i = 0; i < r; ++i) {
    VandermondeRow(k + i, k, v.data());
    for (uint32_t j = 0; j < k; ++j) {
      uint8_t acc = 0;
      for (uint32_t t = 0; t < k; ++t) acc ^= GfMul(v[t], top_inverse[t * k + j]);
      (*rows)[i * k + j] = acc;
    }
  }
  return rows;
}

bool BuildGenerator(of_session* s) {
  const uint32_t k = s->k;
  std::shared_ptr<const std::vector<uint8_t>> rows;
  {
    GeneratorCache& cache = Cache();
    // Held during the computation too, so sessions asking for the same new pair wait for one
    // result instead of each computing it.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto& entry = cache.rows[{k, s->r}];
    // A failed computation leaves the entry null, and the next request tries again.
    if (!entry) entry = ComputeRows(k, s->r);
    rows = entry;
  }
  if (!rows) return false;
  // Copied outside the lock; the shared pointer keeps the cached vector alive and it is never
  // modified.
  s->rows = *rows;
  s->row_tables.assign(static_cast<size_t>(s->r) * k * 32, 0);
  for (uint32_t i = 0; i < s->r; ++i) {
    // Row i's block starts at i * k * 32, so a single repair symbol can be encoded without the
    // others.
    ec_init_tables(static_cast<int>(k), 1, &s->rows[i * k], &s->row_tables[i * k * 32]);
  }
  return true;
}

// Rebuilds the missing sources once k distinct symbols are known.
bool Solve(of_session* s) {
  const uint32_t k = s->k;
  std::vector<uint32_t> missing;
  for (uint32_t j = 0; j < k; ++j) {
    if (!s->received[j]) missing.push_back(j);
  }
  if (missing.empty()) return true;
  std::vector<uint32_t> repairs;
  // Takes only as many repairs as there are missing sources, which keeps the system square. With k
  // = 4 and sources 1 and 3 missing, two repairs give a 2 x 2 matrix.
  for (uint32_t i = 0; i < s->r && repairs.size() < missing.size(); ++i) {
    if (s->received[k + i]) repairs.push_back(i);
  }
  if (repairs.size() < missing.size()) return false;
  const size_t e = missing.size();
  const size_t len = s->length;

  // Right-hand sides: each chosen repair minus the known sources' share.
  std::vector<std::vector<uint8_t>> rhs(e);
  std::vector<uint8_t> matrix(e * e), inverse(e * e);
  for (size_t t = 0; t < e; ++t) {
    const uint8_t* row = &s->rows[repairs[t] * k];
    // Works on a copy, leaving the stored repair symbol intact.
    rhs[t] = s->symbols[k + repairs[t]];
    for (uint32_t j = 0; j < k; ++j) {
      if (!s->received[j] || row[j] == 0) continue;
      const uint8_t* src = static_cast<const uint8_t*>(s->source_ptrs[j]);
      for (size_t b = 0; b < len; ++b) rhs[t][b] ^= GfMul(row[j], src[b]);
    }
    // Keeps only the columns of the missing sources; the known ones have just been cancelled out
    // of the right-hand side.
    for (size_t u = 0; u < e; ++u) matrix[t * e + u] = row[missing[u]];
  }
  if (!GfInvertMatrix(matrix.data(), inverse.data(), e)) return false;

  std::vector<uint8_t> tables(e * e * 32);
  ec_init_tables(static_cast<int>(e), static_cast<int>(e), inverse.data(), tables.data());
  std::vector<uint8_t*> in(e), out(e);
  for (size_t t = 0; t < e; ++t) {
    in[t] = rhs[t].data();
    const uint32_t esi = missing[t];
    // A buffer returned here must hold length bytes and stay valid while source_ptrs is in use,
    // because the session keeps the pointer and not a copy.
    void* target = s->source_cb ? s->source_cb(s->cb_context, s->length, esi) : nullptr;
    if (target == nullptr) {
      s->symbols[esi].assign(len, 0);
      target = s->symbols[esi].data();
    }
    s->source_ptrs[esi] = target;
    out[t] = static_cast<uint8_t*>(target);
  }
  // Multiplying the right-hand sides by the inverse yields the missing sources, in the order of
  // missing.
  EncodeRows(len, e, e, inverse.data(), tables.data(), in.data(), out.data());
  for (uint32_t esi : missing) s->received[esi] = true;
  return true;
}

}  // namespace

extern "C" {

of_status_t of_create_codec_instance(of_session_t** session, of_codec_id_t codec_id,
                                     of_codec_type_t codec_type, uint32_t /*verbosity*/) {
  if (session == nullptr) return OF_STATUS_ERROR;
  *session = nullptr;
  if (codec_id != OF_CODEC_REED_SOLOMON_GF_2_M_STABLE) return OF_STATUS_ERROR;
  // The accepted values 1 to 3 are bit masks, so the later role checks can test one bit and the
  // combined type passes both.
  if (codec_type < OF_ENCODER || codec_type > OF_ENCODER_AND_DECODER) return OF_STATUS_ERROR;
  auto* s = new (std::nothrow) of_session();
  if (s == nullptr) return OF_STATUS_FATAL_ERROR;
  s->type = codec_type;
  *session = s;
  return OF_STATUS_OK;
}

of_status_t of_set_fec_parameters(of_session_t* session, of_parameters_t* params) {
  if (session == nullptr || params == nullptr || session->configured) return OF_STATUS_ERROR;
  const auto* p = reinterpret_cast<const of_rs_2_m_parameters_t*>(params);
  if (p->m != 8 || p->nb_source_symbols == 0 ||
      p->nb_source_symbols + p->nb_repair_symbols > OF_RS_2_M_MAX_SYMBOLS ||
      p->encoding_symbol_length == 0 || p->encoding_symbol_length > OF_RS_2_M_MAX_SYMBOL_LENGTH) {
    return OF_STATUS_ERROR;
  }
  session->k = p->nb_source_symbols;
  session->r = p->nb_repair_symbols;
  session->length = p->encoding_symbol_length;
  if (!BuildGenerator(session)) return OF_STATUS_FATAL_ERROR;
  const uint32_t n = session->k + session->r;
  // The outer vector is not resized after this, so pointers into its symbol buffers stay valid as
  // others fill.
  session->symbols.assign(n, {});
  session->source_ptrs.assign(session->k, nullptr);
  session->received.assign(n, false);
  // Set last, so a failed generator build leaves the session unconfigured. Once set, the
  // parameters can't be changed.
  session->configured = true;
  return OF_STATUS_OK;
}

of_status_t of_set_callback_functions(of_session_t* session,
                                      of_decoded_source_symbol_cb_t source_cb,
                                      of_decoded_repair_symbol_cb_t /*repair_cb*/, void* context) {
  if (session == nullptr) return OF_STATUS_ERROR;
  // Takes effect only if set before the symbol that completes decoding. Repair symbols are never
  // rebuilt, so their callback is not stored.
  session->source_cb = source_cb;
  session->cb_context = context;
  return OF_STATUS_OK;
}

of_status_t of_build_repair_symbol(of_session_t* session, void* encoding_symbols_tab[],
                                   uint32_t esi) {
  if (session == nullptr || !session->configured || encoding_symbols_tab == nullptr ||
      !(session->type & OF_ENCODER)) {
    return OF_STATUS_ERROR;
  }
  const uint32_t k = session->k;
  if (esi < k || esi >= k + session->r || encoding_symbols_tab[esi] == nullptr) {
    return OF_STATUS_ERROR;
  }
  std::vector<uint8_t*> in(k);
  for (uint32_t j = 0; j < k; ++j) {
    if (encoding_symbols_tab[j] == nullptr) return OF_STATUS_ERROR;
    in[j] = static_cast<uint8_t*>(encoding_symbols_tab[j]);
  }
  uint8_t* out = static_cast<uint8_t*>(encoding_symbols_tab[esi]);
  // Coefficients and tables advance to the same row. For k = 10 and esi = 12 that is row 2, at
  // offsets 20 and 640.
  EncodeRows(session->length, k, 1, &session->rows[(esi - k) * k], &session->row_tables[(esi - k) * k * 32],
             in.data(), &out);
  return OF_STATUS_OK;
}

of_status_t of_decode_with_new_symbol(of_session_t* session, void* new_symbol, uint32_t esi) {
  if (session == nullptr || !session->configured || new_symbol == nullptr ||
      !(session->type & OF_DECODER)) {
    return OF_STATUS_ERROR;
  }
  if (esi >= session->k + session->r) return OF_STATUS_ERROR;
  // Duplicates and symbols arriving after completion are accepted without effect, so
  // received_count rises only for distinct ids.
  if (session->complete || session->received[esi]) return OF_STATUS_OK;
  const auto* bytes = static_cast<const uint8_t*>(new_symbol);
  session->symbols[esi].assign(bytes, bytes + session->length);
  session->received[esi] = true;
  if (esi < session->k) session->source_ptrs[esi] = session->symbols[esi].data();
  ++session->received_count;
  // Fewer than k symbols can't determine the sources. If all k sources arrived themselves, Solve
  // finds nothing missing and succeeds at once.
  if (session->received_count >= session->k) {
    if (!Solve(session)) return OF_STATUS_FAILURE;
    session->complete = true;
  }
  return OF_STATUS_OK;
}

bool of_is_decoding_complete(of_session_t* session) {
  return session != nullptr && session->complete;
}

of_status_t of_get_source_symbols_tab(of_session_t* session, void* source_symbols_tab[]) {
  if (session == nullptr || !session->configured || source_symbols_tab == nullptr) {
    return OF_STATUS_ERROR;
  }
  // Hands out pointers, not copies. Those into the session's own storage die with it, while
  // buffers supplied by the callback remain the caller's.
  for (uint32_t j = 0; j < session->k; ++j) source_symbols_tab[j] = session->source_ptrs[j];
  return OF_STATUS_OK;
}

of_status_t of_release_codec_instance(of_session_t* session) {
  // Deleting null does nothing, so a null session is accepted here.
  delete session;
  return OF_STATUS_OK;
}

}  // extern "C"
