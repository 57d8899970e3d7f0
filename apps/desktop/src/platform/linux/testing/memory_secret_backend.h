/*
 * Serves secrets from a map while an instance lives: the constructor swaps it in as the current
 * backend and the destructor puts the previous one back, so overlapping instances must end in
 * reverse order. Lookup, Store and Remove take the mutex and pass Gate before touching the map,
 * and tests steer them through the public fields.
 */
#pragma once

// Stands in for the Secret Service: items in memory, a lock switch that
// refuses without a prompt (or answers a prompt as the test says), and
// counters of the calls made.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/secret_service.h"

namespace brennvale::testing {

class MemorySecretBackend final : public platform::SecretBackend {
 public:
  using Status = platform::BackendStatus;

  MemorySecretBackend() : previous_(platform::SetSecretBackend(this)) {}
  ~MemorySecretBackend() override { platform::SetSecretBackend(previous_); }
  MemorySecretBackend(const MemorySecretBackend&) = delete;
  MemorySecretBackend& operator=(const MemorySecretBackend&) = delete;

  bool Available() override { return available; }
  Status Lookup(const std::string& service, const std::string& account, bool may_prompt,
                std::vector<uint8_t>& data) override {
    std::lock_guard lock(mutex_);
    // Counted before Gate, so refused lookups count too.
    ++lookups;
    if (Status status = Gate(may_prompt); status != Status::kOk) return status;
    // This prompt is separate from Gate's and is granted whatever prompt_answer says. With locked
    // set, prompt_answer kOk and a listed service, one Lookup that may prompt adds two to prompts.
    if (prompted_services.contains(service)) {
      if (!may_prompt) return Status::kLocked;
      ++prompts;
    }
    const auto found = items.find({service, account});
    if (found == items.end()) return Status::kNotFound;
    data = found->second;
    return Status::kOk;
  }
  Status Store(const std::string& service, const std::string& account, std::span<const uint8_t> data,
               bool may_prompt) override {
    std::lock_guard lock(mutex_);
    ++stores;
    if (Status status = Gate(may_prompt); status != Status::kOk) return status;
    // Comes after Gate, whose refusal therefore wins; the old item stays as it was.
    if (fail_stores) return Status::kError;
    items[{service, account}].assign(data.begin(), data.end());
    return Status::kOk;
  }
  Status Remove(const std::string& service, const std::string& account, bool may_prompt) override {
    std::lock_guard lock(mutex_);
    if (Status status = Gate(may_prompt); status != Status::kOk) return status;
    return items.erase({service, account}) ? Status::kOk : Status::kNotFound;
  }

  // Bypasses Gate and the counters, so it works while locked. A missing item and an empty one both
  // give an empty string.
  std::string Text(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    const auto found = items.find({service, account});
    return found == items.end() ? std::string() : std::string(found->second.begin(), found->second.end());
  }

  bool available = true;
  bool locked = false;
  // What a prompt for a locked collection answers.
  Status prompt_answer = Status::kCancelled;
  bool fail_stores = false;
  // Items of these services need a prompt to be read.
  std::set<std::string> prompted_services;
  int prompts = 0;
  int lookups = 0;
  int stores = 0;
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> items;

 private:
  // Call with mutex_ held, as std::mutex cannot be taken twice. A prompt answered kOk clears
  // locked for later calls too; with any other answer the next call that may prompt counts again.
  Status Gate(bool may_prompt) {
    if (!available) return Status::kError;
    if (!locked) return Status::kOk;
    if (!may_prompt) return Status::kLocked;
    ++prompts;
    if (prompt_answer == Status::kOk) locked = false;
    return prompt_answer;
  }

  std::mutex mutex_;
  platform::SecretBackend* previous_;
};

}  // namespace brennvale::testing
