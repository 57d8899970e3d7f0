#pragma once

// What the transport needs of the identity and password code, in a header
// that also builds as C++17 (the WebSocket layer's translation unit).

#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace brennvale::lan {

class Identity;

bool IsUsableLanCertificate(const X509* certificate);
std::string LanCertificateFingerprint(const X509* certificate);
std::string IdentityCertificateFile(const Identity& identity);
std::string IdentityPrivateKeyFile(const Identity& identity);
std::string RandomHex(size_t byte_count);

}  // namespace brennvale::lan
