#pragma once

// Keeps password keys in memory, for tests that do not start a Secret
// Service; lets a test drop or replace the stored key.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "lan/password_key_store.h"

namespace brennvale::lan::testing {

class MemoryPasswordKeyStore final : public PasswordKeyStore {
 public:
  bool Read(const std::string& device_id, std::vector<uint8_t>& key, bool* not_found) override {
    auto found = keys.find(device_id);
    if (not_found != nullptr) *not_found = found == keys.end();
    if (found == keys.end()) return false;
    key = found->second;
    return true;
  }
  bool Write(const std::string& device_id, std::span<const uint8_t> key) override {
    ++writes;
    if (fail_writes) return false;
    keys[device_id].assign(key.begin(), key.end());
    return true;
  }
  std::map<std::string, std::vector<uint8_t>> keys;
  int writes = 0;
  bool fail_writes = false;
};

}  // namespace brennvale::lan::testing
