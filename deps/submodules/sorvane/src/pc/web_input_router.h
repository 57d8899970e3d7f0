#pragma once

// Merges a browser's two input channels into one ordered flow: the reliable
// control channel and the unordered input channel. Pointer moves may take the
// fast channel but never overtake the reliable input before them; stale moves
// are dropped, and unnumbered input is taken only until the browser starts
// numbering. Both channels' handlers may call in from different threads.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "pc/connection_info.h"

namespace sorvane {

class WebInputRouter {
 public:
  using Output = std::function<void(const std::string& text)>;
  static constexpr size_t kMaxTextBytes = 60000;
  static constexpr size_t kMaxInputBytes = 4096;

  // Delivers to the data callback with `remote_user_id` on "data-stream".
  WebInputRouter(const std::string& remote_user_id, const ConnectionCallbacks& callbacks);
  explicit WebInputRouter(Output output) : output_(std::move(output)) {}

  void Route(const std::string& text, bool from_input_channel, const nlohmann::json& value);
  // Parses without exceptions; texts over 60000 bytes are ignored.
  void RouteText(const std::string& text, bool from_input_channel);

 private:
  void RouteNumbered(const std::string& text, bool from_input_channel, const nlohmann::json& value, uint64_t epoch,
                     uint64_t seq);
  void SettlePending();

  std::mutex mutex_;
  Output output_;
  bool sequenced_ = false;
  uint64_t epoch_ = 0;
  uint64_t last_seq_ = 0;
  uint64_t highest_reliable_seq_ = 0;
  nlohmann::json pending_;
};

}  // namespace sorvane
