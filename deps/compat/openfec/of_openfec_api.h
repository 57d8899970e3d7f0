#pragma once

// Erasure codec instances in the shape of OpenFEC's public codec API, limited
// to its Reed-Solomon code over GF(2^m) with m = 8. The code is systematic:
// encoding symbol ids 0 .. k-1 are the source symbols, k .. k+r-1 the repair
// symbols. Repair row k+i comes from a Vandermonde matrix with evaluation
// points 0, 1, a, a^2, ... (a = 2, polynomial 0x11D) made systematic by the
// inverse of its top k rows, so it depends only on k and i.

#include <cstdint>

extern "C" {

typedef enum {
  OF_STATUS_OK = 0,
  OF_STATUS_FAILURE = 1,      // recoverable: the call did nothing useful
  OF_STATUS_ERROR = 2,        // bad argument or state
  OF_STATUS_FATAL_ERROR = 3,  // instance unusable
} of_status_t;

typedef enum {
  OF_CODEC_NIL = 0,
  OF_CODEC_REED_SOLOMON_GF_2_M_STABLE = 2,
} of_codec_id_t;

typedef enum {
  OF_ENCODER = 1,
  OF_DECODER = 2,
  OF_ENCODER_AND_DECODER = 3,
} of_codec_type_t;

// Largest k + r the field allows (255 distinct evaluation points).
#define OF_RS_2_M_MAX_SYMBOLS 255
#define OF_RS_2_M_MAX_SYMBOL_LENGTH 65536

typedef struct of_rs_2_m_parameters {
  uint32_t nb_source_symbols;
  uint32_t nb_repair_symbols;
  uint32_t encoding_symbol_length;
  uint16_t m;
} of_rs_2_m_parameters_t;

typedef struct of_parameters {
  uint32_t nb_source_symbols;
  uint32_t nb_repair_symbols;
  uint32_t encoding_symbol_length;
} of_parameters_t;

typedef struct of_session of_session_t;

// Called when the decoder rebuilds a source symbol: returns the buffer
// (size bytes) to write it into, or null to let the instance keep its own.
typedef void* (*of_decoded_source_symbol_cb_t)(void* context, uint32_t size, uint32_t esi);
typedef void* (*of_decoded_repair_symbol_cb_t)(void* context, uint32_t size, uint32_t esi);

of_status_t of_create_codec_instance(of_session_t** session, of_codec_id_t codec_id,
                                     of_codec_type_t codec_type, uint32_t verbosity);

// params points to an of_rs_2_m_parameters_t for the Reed-Solomon codec.
of_status_t of_set_fec_parameters(of_session_t* session, of_parameters_t* params);

of_status_t of_set_callback_functions(of_session_t* session,
                                      of_decoded_source_symbol_cb_t source_cb,
                                      of_decoded_repair_symbol_cb_t repair_cb, void* context);

// encoding_symbols_tab[0 .. k-1] hold the sources; encoding_symbols_tab[esi]
// is the buffer the repair symbol esi (k <= esi < k+r) is written into.
of_status_t of_build_repair_symbol(of_session_t* session, void* encoding_symbols_tab[],
                                   uint32_t esi);

// Hands one received symbol to a decoder; the bytes are copied.
of_status_t of_decode_with_new_symbol(of_session_t* session, void* new_symbol, uint32_t esi);

bool of_is_decoding_complete(of_session_t* session);

// Fills source_symbols_tab[0 .. k-1] with the decoder's source buffers
// (null for a source that is not known yet).
of_status_t of_get_source_symbols_tab(of_session_t* session, void* source_symbols_tab[]);

of_status_t of_release_codec_instance(of_session_t* session);

}  // extern "C"
