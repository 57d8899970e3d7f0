/*
 * Implements the base mode of HPKE (RFC 9180) on OpenSSL, with X25519, HKDF on SHA-256 and
 * AES-128-GCM. Sender and receiver setup follow the same path, from the Diffie-Hellman value
 * through KemSharedSecret to KeySchedule, and so arrive at the same Context. The context then
 * seals or opens messages in strict order, since the sequence number shapes each nonce but is not
 * sent along. Failed checks and failed OpenSSL calls throw the same error, whose text does not say
 * which step failed.
 */
#include "trust/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace brennvale::trust::hpke {
namespace {

constexpr size_t kHashBytes = 32;
constexpr uint8_t kModeBase = 0x00;

[[noreturn]] void Fail() { throw std::runtime_error("HPKE failure"); }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void Append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// High byte first, as HPKE requires: 0x0102 is written as 01 02. Both sides hash these bytes, so
// another order would give other keys.
void AppendU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Five bytes that mark the key-agreement steps. Key schedule and export use the ten-byte id from
// HpkeSuiteId instead; mixing up the two changes every derived value.
std::vector<uint8_t> KemSuiteId() {
  std::vector<uint8_t> id;
  Append(id, "KEM");
  AppendU16(id, kKemId);
  return id;
}

std::vector<uint8_t> HpkeSuiteId() {
  std::vector<uint8_t> id;
  Append(id, "HPKE");
  AppendU16(id, kKemId);
  AppendU16(id, kKdfId);
  AppendU16(id, kAeadId);
  return id;
}

// Wipes a scratch buffer that held key material.
struct ScratchWipe {
  // A reference, so the destructor clears what the vector holds at scope end. Declare the wipe
  // after its vector: destruction runs in reverse, and the vector must still exist then.
  std::vector<uint8_t>& bytes;
  ~ScratchWipe() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

SecretBytes Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  SecretBytes prk(kHashBytes);
  unsigned int length = 0;
  // An empty salt is a key of zeros; HMAC pads short keys with zeros anyway.
  static const uint8_t kZero = 0;
  // An empty span may carry a null pointer, so the address of a real byte is passed along with the
  // zero length.
  if (HMAC(EVP_sha256(), salt.empty() ? &kZero : salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(),
           prk.data(), &length) == nullptr ||
      length != kHashBytes)
    Fail();
  return prk;
}

// HKDF expansion: each 32-byte block is the HMAC of the previous block, the info and a counter
// that starts at 1. A length of 44 takes 32 bytes from the first block and 12 from the second;
// zero gives an empty result.
SecretBytes Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  // The counter is a single byte, so 255 blocks, or 8160 bytes, is the most that can be made
  // without repeating a counter value.
  if (length > 255 * kHashBytes) Fail();
  SecretBytes out(length);
  std::vector<uint8_t> block;
  ScratchWipe wipe{block};
  uint8_t t[kHashBytes];
  size_t t_length = 0;
  size_t done = 0;
  for (uint8_t counter = 1; done < length; ++counter) {
    // Starts the block afresh each round. In the first round t_length is 0, so nothing is read
    // from t before it has been filled.
    block.assign(t, t + t_length);
    Append(block, info);
    block.push_back(counter);
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), block.data(), block.size(), t, &mac_length) ==
            nullptr ||
        mac_length != kHashBytes)
      Fail();
    t_length = kHashBytes;
    const size_t take = std::min(kHashBytes, length - done);
    std::copy(t, t + take, out.data() + done);
    done += take;
  }
  OPENSSL_cleanse(t, sizeof(t));
  return out;
}

// The version text, suite id and label go in front of the input, so the same secret used under two
// labels gives unrelated results.
SecretBytes LabeledExtract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt, std::string_view label,
                           std::span<const uint8_t> ikm) {
  std::vector<uint8_t> labeled;
  ScratchWipe wipe{labeled};
  Append(labeled, "HPKE-v1");
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, ikm);
  return Extract(salt, labeled);
}

SecretBytes LabeledExpand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk, std::string_view label,
                          std::span<const uint8_t> info, size_t length) {
  std::vector<uint8_t> labeled;
  // The output length is hashed in as well, so a shorter result is not a prefix of a longer one. A
  // length too large for 16 bits is refused by Expand, which gets the full value.
  AppendU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, "HPKE-v1");
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, info);
  return Expand(prk, labeled, length);
}

Pkey PrivateKey(std::span<const uint8_t> raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) Fail();
  return key;
}

KeyPair FromPrivate(SecretBytes private_key) {
  KeyPair pair;
  // Must come before the move at the end, which empties private_key.
  const Pkey key = PrivateKey(private_key.span());
  size_t length = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != kPublicKeyBytes)
    Fail();
  pair.private_key = std::move(private_key);
  return pair;
}

SecretBytes Dh(std::span<const uint8_t> private_key, std::span<const uint8_t> public_key) {
  if (public_key.size() != kPublicKeyBytes) Fail();
  const Pkey own = PrivateKey(private_key);
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!peer) Fail();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretBytes shared(kPublicKeyBytes);
  size_t length = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kPublicKeyBytes)
    Fail();
  // A low-order peer key gives all zeros; the exchange must fail then.
  uint8_t any = 0;
  // Combines all the bytes without stopping early, so the time taken does not depend on where the
  // first non-zero byte is.
  for (size_t i = 0; i < length; ++i) any |= shared.data()[i];
  if (any == 0) Fail();
  return shared;
}

// Binds the shared secret to both public keys. The order, encapsulated key and then recipient key,
// must be the same on both sides, or they derive different secrets.
SecretBytes KemSharedSecret(std::span<const uint8_t> dh, std::span<const uint8_t> enc,
                            std::span<const uint8_t> recipient_public_key) {
  const std::vector<uint8_t> suite = KemSuiteId();
  std::vector<uint8_t> kem_context;
  Append(kem_context, enc);
  Append(kem_context, recipient_public_key);
  const SecretBytes prk = LabeledExtract(suite, {}, "eae_prk", dh);
  return LabeledExpand(suite, prk.span(), "shared_secret", kem_context, kHashBytes);
}

}  // namespace

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Clears the old bytes first, because the vector move would release that buffer with its
    // contents intact. The self-check above keeps an object from wiping itself.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    // A moved-from vector is valid but its contents are unspecified, so clearing it makes sure the
    // source ends up empty.
    other.bytes_.clear();
  }
  return *this;
}

// Deterministic: the same input always gives the same pair, so the input must be as secret and as
// random as the private key itself.
KeyPair DeriveKeyPair(std::span<const uint8_t> ikm) {
  const std::vector<uint8_t> suite = KemSuiteId();
  const SecretBytes prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  return FromPrivate(LabeledExpand(suite, prk.span(), "sk", {}, kPublicKeyBytes));
}

KeyPair GenerateKeyPair() {
  SecretBytes ikm(kPublicKeyBytes);
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) Fail();
  return DeriveKeyPair(ikm.span());
}

Context KeySchedule(std::span<const uint8_t> shared_secret, std::span<const uint8_t> info) {
  const std::vector<uint8_t> suite = HpkeSuiteId();
  // Base mode has no pre-shared key, but its empty id is still hashed, because the context layout
  // has a place for it.
  const SecretBytes psk_id_hash = LabeledExtract(suite, {}, "psk_id_hash", {});
  const SecretBytes info_hash = LabeledExtract(suite, {}, "info_hash", info);
  // The context is the mode byte and two 32-byte hashes, 65 bytes in all.
  std::vector<uint8_t> context{kModeBase};
  Append(context, psk_id_hash.span());
  Append(context, info_hash.span());
  // The shared secret goes in as the salt, and the empty input stands for the missing pre-shared
  // key. Swapping the two would break agreement with other HPKE implementations.
  const SecretBytes secret = LabeledExtract(suite, shared_secret, "secret", {});
  Context out;
  out.key_ = LabeledExpand(suite, secret.span(), "key", context, kKeyBytes);
  out.base_nonce_ = LabeledExpand(suite, secret.span(), "base_nonce", context, kNonceBytes);
  out.exporter_secret_ = LabeledExpand(suite, secret.span(), "exp", context, kHashBytes);
  return out;
}

// XORs the sequence number, low byte last, into the final eight bytes of the base nonce: 1 changes
// only the last byte, 256 only the one before it. It does not advance the number; Seal and Open do
// so after success.
std::array<uint8_t, kNonceBytes> Context::NextNonce() {
  // Stops before the counter could wrap to zero, which would use a nonce again under the same key.
  if (sequence_ == UINT64_MAX) Fail();
  std::array<uint8_t, kNonceBytes> nonce{};
  std::copy(base_nonce_.data(), base_nonce_.data() + kNonceBytes, nonce.begin());
  for (size_t i = 0; i < 8; ++i) nonce[kNonceBytes - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
  return nonce;
}

// Returns the ciphertext with the tag appended, so an empty plaintext gives just the tag.
std::vector<uint8_t> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  const std::array<uint8_t, kNonceBytes> nonce = NextNonce();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plaintext.size() + kTagBytes);
  int length = 0;
  int final_length = 0;
  // No nonce length is set, so GCM's default of 12 bytes applies. Additional data goes in with a
  // null output pointer and must come before the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &final_length) != 1 ||
      static_cast<size_t>(length + final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + plaintext.size()) != 1)
    Fail();
  ++sequence_;
  return out;
}

// Messages must be opened in the order they were sealed, with the same additional data; anything
// else fails the tag check.
std::vector<uint8_t> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < kTagBytes) Fail();
  const std::array<uint8_t, kNonceBytes> nonce = NextNonce();
  const size_t body = ciphertext.size() - kTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(body);
  std::array<uint8_t, kTagBytes> tag{};
  std::copy(ciphertext.begin() + static_cast<ptrdiff_t>(body), ciphertext.end(), tag.begin());
  int length = 0;
  int final_length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &final_length) != 1) {
    // Decrypted bytes are already in the buffer before the final call checks the tag, so they are
    // wiped when the check fails.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    Fail();
  }
  // Reached only on success, so a rejected message leaves the sequence as it was and the genuine
  // one can still be opened.
  ++sequence_;
  return out;
}

// Leaves the sequence alone, so it can be called at any time, and both sides get equal bytes for
// the same context and length. The result is a plain vector that does not clear itself.
std::vector<uint8_t> Context::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  const SecretBytes out = LabeledExpand(HpkeSuiteId(), exporter_secret_.span(), "sec", exporter_context, length);
  return {out.data(), out.data() + out.size()};
}

SenderSetup SetupBaseS(std::span<const uint8_t> recipient_public_key, std::span<const uint8_t> info) {
  return SetupBaseS(recipient_public_key, info, GenerateKeyPair());
}

// The result is fixed by its arguments. Using one ephemeral pair twice with the same recipient and
// info would repeat the key and the nonces, so the overload above makes a new pair for each call.
SenderSetup SetupBaseS(std::span<const uint8_t> recipient_public_key, std::span<const uint8_t> info,
                       const KeyPair& ephemeral) {
  if (recipient_public_key.size() != kPublicKeyBytes) Fail();
  SenderSetup setup;
  const SecretBytes dh = Dh(ephemeral.private_key.span(), recipient_public_key);
  setup.enc = ephemeral.public_key;
  setup.shared_secret = KemSharedSecret(dh.span(), setup.enc, recipient_public_key);
  setup.context = KeySchedule(setup.shared_secret.span(), info);
  return setup;
}

Context SetupBaseR(std::span<const uint8_t> enc, const KeyPair& recipient, std::span<const uint8_t> info) {
  if (enc.size() != kPublicKeyBytes) Fail();
  // The recipient's private key with enc gives the same value as the sender's ephemeral private
  // key with the recipient's public key, which is what makes the two contexts match.
  const SecretBytes dh = Dh(recipient.private_key.span(), enc);
  const SecretBytes shared = KemSharedSecret(dh.span(), enc, recipient.public_key);
  return KeySchedule(shared.span(), info);
}

}  // namespace brennvale::trust::hpke
