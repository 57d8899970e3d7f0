#pragma once

// Overwrites secret bytes before their memory is released or reused.

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brennvale::trust {

inline void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

inline void Wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Every string in the document, keys excepted (they are fixed names).
inline void Wipe(nlohmann::json& document) {
  if (document.is_string()) {
    Wipe(document.get_ref<std::string&>());
  } else if (document.is_structured()) {
    for (auto& member : document) Wipe(member);
  }
}

// Wipes the held object when the scope ends, also on a throw.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& target) : target_(target) {}
  ~WipeOnExit() { Wipe(target_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& target_;
};

}  // namespace brennvale::trust
