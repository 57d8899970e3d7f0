// The identities a connection takes: each new, each the certificate and key
// the handshake needs, whether made ahead or on the spot.
#include "ice/dtls_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>
#include <string>

namespace sorvane {
namespace {

// Checks one identity against what the handshake relies on.
void ExpectSound(const DtlsIdentity& identity, int validity_days) {
  // ASSERT leaves only this helper, not the test that called it, but it keeps the lines below from
  // using a null certificate or key.
  ASSERT_TRUE(identity.certificate);
  ASSERT_TRUE(identity.key);
  EXPECT_EQ(identity.fingerprint, CertificateFingerprint(identity.certificate.get()));
  // A SHA-256 digest is 32 bytes: 64 hex digits and 31 colons make 95.
  EXPECT_EQ(identity.fingerprint.size(), 95u);
  EXPECT_EQ(X509_check_private_key(identity.certificate.get(), identity.key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(identity.key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(identity.key.get()), 2048);
  char common_name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(identity.certificate.get()), NID_commonName, common_name,
                            sizeof(common_name));
  EXPECT_STREQ(common_name, "DTLS-SRTP Self-Signed");
  int days = -1, seconds = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(identity.certificate.get()),
                           X509_get0_notAfter(identity.certificate.get())),
            1);
  EXPECT_EQ(days, validity_days);
  // ASN1_TIME_diff splits the span into whole days and leftover seconds, so both checks together
  // pin the exact length.
  EXPECT_EQ(seconds, 0);
}

TEST(DtlsIdentityTest, EachIdentityTakenIsNewAndSound) {
  // The first take may thus get the identity made ahead; each later one may get the one its
  // predecessor had started.
  PrepareDtlsIdentity(kDtlsCertificateValidityDays);
  std::set<std::string> fingerprints;
  for (int i = 0; i < 3; ++i) {
    std::optional<DtlsIdentity> identity = TakeDtlsIdentity(kDtlsCertificateValidityDays);
    ASSERT_TRUE(identity);
    ExpectSound(*identity, kDtlsCertificateValidityDays);
    EXPECT_TRUE(fingerprints.insert(identity->fingerprint).second) << "an identity was handed out twice";
  }
}

TEST(DtlsIdentityTest, AnotherValidityThanTheOneMadeAheadIsMadeForIt) {
  PrepareDtlsIdentity(1);
  // The 1-day identity may be ready or still in the making here, and it must not be handed out for
  // 2 days.
  std::optional<DtlsIdentity> other = TakeDtlsIdentity(2);
  ASSERT_TRUE(other);
  ExpectSound(*other, 2);
  // Asking for 2 days in between must not spoil a later request for 1 day.
  std::optional<DtlsIdentity> ahead = TakeDtlsIdentity(1);
  ASSERT_TRUE(ahead);
  ExpectSound(*ahead, 1);
  EXPECT_NE(ahead->fingerprint, other->fingerprint);
}

}  // namespace
}  // namespace sorvane
