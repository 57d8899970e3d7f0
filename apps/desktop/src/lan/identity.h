#pragma once

// The persistent LAN identity of this installation: a random device id, a
// P-256 key with its self-signed certificate (peers pin its public-key
// fingerprint), the password verifier, the stored password copy and the
// listener settings, in one owner-only folder. No lock: the owner serialises.

#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lan/password_key_store.h"

namespace brennvale::lan {

class Identity {
 public:
  // The key of the stored password copy goes to key_store; null means the
  // platform credential store.
  explicit Identity(std::filesystem::path directory, std::shared_ptr<PasswordKeyStore> key_store = nullptr);

  void LoadOrCreate();
  std::filesystem::path PrivateKeyPath() const { return directory / "private-key.pem"; }
  std::filesystem::path CertificatePath() const { return directory / "certificate.pem"; }
  void Save(const nlohmann::json& document_to_write) const;

  // The checks and clean-ups of a loaded identity document, in memory; the
  // file changes only with the next Save. Throws the load errors.
  static void NormalizeDocument(nlohmann::json& document);
  // The stored verifier's check, run after the key and certificate.
  static void NormalizeVerifier(nlohmann::json& document);

  static bool IsUsableCertificate(const X509* certificate);
  static std::string CertificateFingerprint(const X509* certificate);
  // The fingerprint of certificate.pem; empty when it cannot be read.
  std::string LocalFingerprint() const;

  // Stored password copy.
  std::vector<uint8_t> LoadStorageKey(bool create);
  void SavePassword(const std::string& password, const nlohmann::json& verifier);
  std::string LoadPasswordCopy();
  static std::vector<uint8_t> DecodeHex(const std::string& text, size_t byte_count);

  // Listener settings.
  uint32_t PortFor(const std::string& address) const;
  bool HasPortFor(const std::string& address) const;
  void SetPortFor(const std::string& address, uint32_t port);
  void SetListenInterface(const std::string& address);
  void SetListenPort(bool listen_all, const std::map<std::string, uint32_t>& ports);

  std::filesystem::path directory;
  std::string device_id;
  nlohmann::json document;

 private:
  std::shared_ptr<PasswordKeyStore> key_store_;
};

}  // namespace brennvale::lan
