#pragma once

// A DTLS client made directly with OpenSSL over memory buffers, for tests
// that need a peer the agent does not drive: one that sends no certificate,
// or several whose first records race each other.

#include <openssl/bio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "ice/dtls_identity.h"
#include "ice/openssl_holders.h"

namespace sorvane::testing {

using Datagrams = std::vector<std::vector<uint8_t>>;

class RawDtlsClient {
 public:
  // Presents `identity` when the server asks for a certificate; without one
  // it answers with an empty certificate list.
  explicit RawDtlsClient(const DtlsIdentity* identity = nullptr);
  RawDtlsClient(const RawDtlsClient&) = delete;
  RawDtlsClient& operator=(const RawDtlsClient&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  // Feeds each datagram from the server in order, running the handshake after
  // each; returns what the client sends next, one record per datagram.
  Datagrams Exchange(const Datagrams& incoming = {});
  bool finished() const;
  bool failed() const { return failed_; }
  // Ends the session as an orderly peer does; returns its close_notify.
  Datagrams Close();

 private:
  void Step();
  Datagrams TakeOutgoing();

  UniqueSslCtx ctx_;
  UniqueSsl ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool failed_ = false;
};

}  // namespace sorvane::testing
