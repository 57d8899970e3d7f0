#pragma once

// Trust for the signalling TLS connection: the system anchors and the server
// name check. Plain OpenSSL, no WebSocket library types.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace sorvane {

// Fills the context's certificate store with the system anchors, then adds
// OpenSSL's default verify locations. Never fails the caller.
void LoadTlsSystemRootCertificates(SSL_CTX* ctx);

// Adds every certificate of a PEM bundle to `store`; returns how many the
// store accepted. A missing or unreadable file gives 0.
int LoadPemBundleToStore(X509_STORE* store, const std::string& path);

// RFC 2818 name check of the server certificate: an IP host must be one of
// the certificate's IP addresses, any other host must match its names.
bool CertificateMatchesHost(X509* cert, const std::string& host);

// Logs the verification error of `store_ctx`; returns whether it is one of
// the errors reported to the owner as a certificate error (18, 19, 20, 21, 62).
bool LogTlsVerificationError(X509_STORE_CTX* store_ctx);

}  // namespace sorvane
