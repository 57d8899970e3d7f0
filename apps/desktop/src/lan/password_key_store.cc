/*
 * Keeps the LAN password-copy key as a connection secret in the platform credential store, under
 * an account built from the device id. Reading and writing share that account text and run with
 * prompts turned off.
 */
#include "lan/password_key_store.h"

#include "trust/credential_store.h"

namespace brennvale::lan {
namespace {

std::string Account(const std::string& device_id) { return "brennvale.lan.password-key/" + device_id; }

class CredentialStoreKeys final : public PasswordKeyStore {
 public:
  bool Read(const std::string& device_id, std::vector<uint8_t>& key, bool* not_found) override {
    // Named so that it lives until the return expression is done; an unnamed temporary would be
    // gone before the store is called.
    credential_store::ScopedPromptPolicy never(credential_store::PromptPolicy::NeverPrompt);
    return credential_store::Read(credential_store::SecretKind::kConnection, Account(device_id), key, not_found);
  }
  bool Write(const std::string& device_id, std::span<const uint8_t> key) override {
    credential_store::ScopedPromptPolicy never(credential_store::PromptPolicy::NeverPrompt);
    return credential_store::Write(credential_store::SecretKind::kConnection, Account(device_id), key);
  }
};

}  // namespace

std::shared_ptr<PasswordKeyStore> CredentialStorePasswordKeyStore() { return std::make_shared<CredentialStoreKeys>(); }

}  // namespace brennvale::lan
