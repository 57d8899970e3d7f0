/*
 * Checks, orders and forwards browser input. RouteText parses and calls Route, which handles
 * file-browser and unnumbered messages and passes numbered ones to RouteNumbered. There, reliable
 * messages advance the epoch, and SettlePending then releases or drops the one held move. Route
 * holds the mutex throughout, output included, so the output must not call back into the router.
 */
#include "pc/web_input_router.h"

#include <optional>

namespace sorvane {
namespace {

// Below this limit a double, the browser's number type, holds each integer exactly.
constexpr uint64_t kNumberLimit = 9007199254740992ull;  // 2^53
constexpr char kDataLabel[] = "data-stream";

// A field read as an unsigned 64-bit integer; nullopt unless it is a non-negative JSON integer. A float is refused:
// the browser picks it, and casting one out of range is undefined.
std::optional<uint64_t> Unsigned(const nlohmann::json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end()) return std::nullopt;
  // Tested first because values of 2^63 and above do not fit the int64_t used below.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (!it->is_number_integer()) return std::nullopt;
  const int64_t signed_value = it->get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

bool IsPointerMove(const nlohmann::json& value) {
  const auto type = value.find("type");
  if (type == value.end() || !type->is_number() || *type != 0) return false;
  const auto mouse = value.find("mouse");
  if (mouse == value.end() || !mouse->is_object()) return false;
  const auto flag = mouse->find("flag");
  return flag != mouse->end() && flag->is_number() && *flag == 0;
}

}  // namespace

WebInputRouter::WebInputRouter(const std::string& remote_user_id, const ConnectionCallbacks& callbacks) {
  // Captured by value, since the output outlives the constructor's arguments.
  const MediaCallbacks media = callbacks.media;
  output_ = [remote_user_id, media](const std::string& text) {
    if (!media.on_receive_data_buffer) return;
    media.on_receive_data_buffer(text.data(), text.size(), remote_user_id.data(), remote_user_id.size(), kDataLabel,
                                 sizeof kDataLabel - 1, media.user_data);
  };
}

void WebInputRouter::RouteText(const std::string& text, bool from_input_channel) {
  if (text.size() > kMaxTextBytes) return;
  // With exceptions off, bad JSON gives a discarded value, which Route refuses as not an object.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  Route(text, from_input_channel, value);
}

void WebInputRouter::Route(const std::string& text, bool from_input_channel, const nlohmann::json& value) {
  if (!value.is_object() || text.size() > kMaxTextBytes) return;
  std::lock_guard lock(mutex_);
  const auto type = value.find("type");
  // Handled before the 4096-byte input limit, so these messages may use the full 60000 bytes and
  // ignore numbering.
  if (type != value.end() && type->is_string() && *type == "file_browser") {
    const auto version = value.find("version");
    if (!from_input_channel && version != value.end() && version->is_number() && *version == 1) output_(text);
    return;
  }
  if (text.size() > kMaxInputBytes) return;
  // A message with just one of the two fields is treated as unnumbered.
  if (value.contains("_input_epoch") && value.contains("_input_seq")) {
    const auto epoch = Unsigned(value, "_input_epoch");
    const auto seq = Unsigned(value, "_input_seq");
    if (!epoch || !seq || *epoch >= kNumberLimit || *seq < 1 || *seq >= kNumberLimit) return;
    RouteNumbered(text, from_input_channel, value, *epoch, *seq);
    return;
  }
  if (!from_input_channel && !sequenced_) output_(text);
}

void WebInputRouter::RouteNumbered(const std::string& text, bool from_input_channel, const nlohmann::json& value,
                                   uint64_t epoch, uint64_t seq) {
  if (!from_input_channel) {
    sequenced_ = true;
    // Each reliable message opens a newer epoch.
    if (epoch <= epoch_ || seq <= highest_reliable_seq_) return;
    // Compared with reliable messages only, so this may lower last_seq_: after reliable 5 and move
    // 9, reliable 8 is still accepted.
    last_seq_ = highest_reliable_seq_ = seq;
    epoch_ = epoch;
    output_(text);
    // Must follow the output above, so the held move comes after the message that opens its epoch.
    SettlePending();
    return;
  }
  if (!IsPointerMove(value)) return;
  sequenced_ = true;
  if (epoch < epoch_ || seq <= last_seq_) return;
  if (epoch == epoch_) {
    last_seq_ = seq;
    output_(text);
    return;
  }
  // The reliable message that opens this epoch has not arrived yet.
  if (!pending_.empty() && seq <= *Unsigned(pending_, "_input_seq")) return;
  pending_ = value;
}

// If move (2, 9) is held, reliable (2, 5) releases it, but reliable (2, 10) drops it. A move of a
// still later epoch stays held.
void WebInputRouter::SettlePending() {
  if (pending_.is_null() || pending_.empty()) return;
  const uint64_t epoch = *Unsigned(pending_, "_input_epoch");
  const uint64_t seq = *Unsigned(pending_, "_input_seq");
  if (epoch > epoch_) return;
  if (epoch == epoch_ && seq > last_seq_) {
    last_seq_ = seq;
    output_(pending_.dump());
  }
  pending_ = nullptr;
}

}  // namespace sorvane
