#pragma once

// Stand-in for the Keychain's generic-password items: items found by service
// and account in the default collection of the Secret Service (libsecret),
// reached over a connection of our own to the session bus. Tests may put an
// in-memory backend in its place.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brennvale::platform {

enum class BackendStatus {
  kOk,
  kNotFound,
  kLocked,     // the collection is locked and may not prompt
  kCancelled,  // the user dismissed the prompt
  kError,
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual bool Available() = 0;
  virtual BackendStatus Lookup(const std::string& service, const std::string& account, bool may_prompt,
                               std::vector<uint8_t>& data) = 0;
  // Creates the item or replaces its data.
  virtual BackendStatus Store(const std::string& service, const std::string& account,
                              std::span<const uint8_t> data, bool may_prompt) = 0;
  virtual BackendStatus Remove(const std::string& service, const std::string& account, bool may_prompt) = 0;
};

// The Secret Service on the session bus.
SecretBackend& SystemSecretBackend();

// The backend every credential operation uses: the system one unless a test
// replaced it (SetSecretBackend returns the previous replacement).
SecretBackend& CurrentSecretBackend();
SecretBackend* SetSecretBackend(SecretBackend* backend);

}  // namespace brennvale::platform
