#pragma once

// HPKE base mode (RFC 9180) for one suite: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and AES-128-GCM, over OpenSSL primitives. Failures throw
// std::runtime_error("HPKE failure"); key material is wiped on release.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace brennvale::trust::hpke {

inline constexpr uint16_t kKemId = 0x0020;
inline constexpr uint16_t kKdfId = 0x0001;
inline constexpr uint16_t kAeadId = 0x0001;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kKeyBytes = 16;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<const uint8_t> span() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct KeyPair {
  SecretBytes private_key;
  std::array<uint8_t, kPublicKeyBytes> public_key{};
};

KeyPair DeriveKeyPair(std::span<const uint8_t> ikm);
KeyPair GenerateKeyPair();

// One direction of an established context; the sequence number advances
// with every seal or open.
class Context {
 public:
  std::vector<uint8_t> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  std::vector<uint8_t> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  std::vector<uint8_t> Export(std::span<const uint8_t> exporter_context, size_t length) const;

  std::span<const uint8_t> Key() const { return key_.span(); }
  std::span<const uint8_t> BaseNonce() const { return base_nonce_.span(); }
  std::span<const uint8_t> ExporterSecret() const { return exporter_secret_.span(); }

 private:
  friend Context KeySchedule(std::span<const uint8_t> shared_secret, std::span<const uint8_t> info);
  std::array<uint8_t, kNonceBytes> NextNonce();

  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  uint64_t sequence_ = 0;
};

struct SenderSetup {
  std::array<uint8_t, kPublicKeyBytes> enc{};
  SecretBytes shared_secret;
  Context context;
};

// Encapsulates to the recipient's public key with a fresh ephemeral key.
SenderSetup SetupBaseS(std::span<const uint8_t> recipient_public_key, std::span<const uint8_t> info);
// The same with a given ephemeral key pair (known-answer tests).
SenderSetup SetupBaseS(std::span<const uint8_t> recipient_public_key, std::span<const uint8_t> info,
                       const KeyPair& ephemeral);
Context SetupBaseR(std::span<const uint8_t> enc, const KeyPair& recipient, std::span<const uint8_t> info);

}  // namespace brennvale::trust::hpke
