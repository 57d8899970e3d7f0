#include "ice/testing/raw_dtls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace sorvane::testing {
namespace {

constexpr size_t kRecordHeaderBytes = 13;
constexpr long kMtu = 1100;

}  // namespace

RawDtlsClient::RawDtlsClient(const DtlsIdentity* identity) {
  UniqueSslCtx ctx(SSL_CTX_new(DTLS_client_method()));
  if (!ctx) return;
  if (identity && (SSL_CTX_use_certificate(ctx.get(), identity->certificate.get()) != 1 ||
                   SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get()) != 1)) {
    return;
  }
  // The agent's self-signed certificate is checked by fingerprint, not here.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  UniqueSsl ssl(SSL_new(ctx.get()));
  if (!ssl) return;
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!in_ || !out_) {
    BIO_free(in_);
    BIO_free(out_);
    return;
  }
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl.get(), in_, out_);
  SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl.get(), kMtu);
  SSL_set_connect_state(ssl.get());
  ctx_ = std::move(ctx);
  ssl_ = std::move(ssl);
}

bool RawDtlsClient::finished() const { return ssl_ && SSL_is_init_finished(ssl_.get()); }

void RawDtlsClient::Step() {
  if (!ssl_ || failed_ || finished()) return;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return;
  const int error = SSL_get_error(ssl_.get(), result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed_ = true;
}

Datagrams RawDtlsClient::Exchange(const Datagrams& incoming) {
  if (incoming.empty()) Step();
  for (const std::vector<uint8_t>& datagram : incoming) {
    if (!ssl_) break;
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    Step();
  }
  return TakeOutgoing();
}

Datagrams RawDtlsClient::Close() {
  if (ssl_) SSL_shutdown(ssl_.get());
  return TakeOutgoing();
}

Datagrams RawDtlsClient::TakeOutgoing() {
  Datagrams records;
  if (!out_) return records;
  std::vector<uint8_t> bytes(static_cast<size_t>(BIO_ctrl_pending(out_)));
  if (bytes.empty()) return records;
  const int read = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
  bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
  // The memory buffer runs records together; a datagram carries one each.
  size_t pos = 0;
  while (pos + kRecordHeaderBytes <= bytes.size()) {
    const size_t length = (static_cast<size_t>(bytes[pos + 11]) << 8) | bytes[pos + 12];
    const size_t end = std::min(bytes.size(), pos + kRecordHeaderBytes + length);
    records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  return records;
}

}  // namespace sorvane::testing
