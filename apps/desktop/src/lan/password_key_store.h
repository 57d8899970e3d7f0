#pragma once

// Where the key of the stored LAN password copy lives. Not beside the
// ciphertext: the default keeps it in the platform credential store, so a
// copy of the LAN directory alone does not give the password away.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brennvale::lan {

class PasswordKeyStore {
 public:
  virtual ~PasswordKeyStore() = default;
  // False with *not_found set when no key is stored for the identity.
  virtual bool Read(const std::string& device_id, std::vector<uint8_t>& key, bool* not_found) = 0;
  virtual bool Write(const std::string& device_id, std::span<const uint8_t> key) = 0;
};

// The credential store's item (Secret Service), account
// "brennvale.lan.password-key/" and the LAN device id.
std::shared_ptr<PasswordKeyStore> CredentialStorePasswordKeyStore();

}  // namespace brennvale::lan
