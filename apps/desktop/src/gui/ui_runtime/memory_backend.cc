/*
 * Keeps properties, change counts and handlers in three maps that share one key, the pair of
 * global and name. Writing a property runs no handler; handlers run only through Invoke. Reading
 * an unset property, or invoking a name with no usable handler, gives a default Value instead of
 * failing.
 */
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale::ui {

void MemoryBackend::SetProperty(std::string_view global, std::string_view name, const Value& value) {
  auto key = MakeKey(global, name);
  auto it = properties_.find(key);
  // Only a property already stored can be skipped as equal. A first write counts as a change even
  // if it is void, the value a read gave before.
  if (it != properties_.end() && it->second == value) return;
  properties_[key] = value;
  ++changes_[key];
}

Value MemoryBackend::GetProperty(std::string_view global, std::string_view name) const {
  auto it = properties_.find(MakeKey(global, name));
  return it == properties_.end() ? Value{} : it->second;
}

void MemoryBackend::SetHandler(std::string_view global, std::string_view callback, Handler handler) {
  handlers_[MakeKey(global, callback)] = std::move(handler);
}

Value MemoryBackend::Invoke(std::string_view global, std::string_view name, std::span<const Value> args) {
  auto it = handlers_.find(MakeKey(global, name));
  if (it == handlers_.end() || !it->second) return Value{};
  return CallHandlerGuarded(it->second, name, args);
}

int MemoryBackend::ChangeCount(std::string_view global, std::string_view name) const {
  auto it = changes_.find(MakeKey(global, name));
  return it == changes_.end() ? 0 : it->second;
}

bool MemoryBackend::HasHandler(std::string_view global, std::string_view callback) const {
  auto it = handlers_.find(MakeKey(global, callback));
  return it != handlers_.end() && it->second;
}

}  // namespace brennvale::ui
