#pragma once

// What a window's synchronisers keep per property (what was last set, last
// read), found by the property's two names: its global's (empty for the
// window's own) and its own. Every tick asks for the same properties in the
// same order, 16 ms after the last asked, when a hash table's buckets and
// nodes have gone cold: here the entry after the one found last is tried
// first, with no hashing, and entries and names lie side by side in the
// order they were first asked for. Any other is found through a small
// open-addressed index. An entry stays for the table's life (one removed is
// only emptied): a window's properties are a fixed set.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennvale::ui {

template <typename T>
class PropertyTable {
 public:
  // What is kept for (global, name), or nullptr when nothing is.
  // Valid until the next property is added.
  T* Find(std::string_view global, std::string_view name) {
    const size_t i = Locate(global, name);
    return i == kNone || !entries_[i].value ? nullptr : &*entries_[i].value;
  }
  const T* Find(std::string_view global, std::string_view name) const {
    const size_t i = Locate(global, name);
    return i == kNone || !entries_[i].value ? nullptr : &*entries_[i].value;
  }

  // Keeps `value` for (global, name), in place of what was kept.
  T& Put(std::string_view global, std::string_view name, T value) {
    size_t i = Locate(global, name);
    if (i == kNone) i = Add(global, name);
    entries_[i].value = std::move(value);
    return *entries_[i].value;
  }

  // What is kept for (global, name), default-made when nothing was.
  T& FindOrPut(std::string_view global, std::string_view name) {
    size_t i = Locate(global, name);
    if (i == kNone) i = Add(global, name);
    if (!entries_[i].value) entries_[i].value.emplace();
    return *entries_[i].value;
  }

  void Remove(std::string_view global, std::string_view name) {
    if (const size_t i = Locate(global, name); i != kNone) entries_[i].value.reset();
  }

  // Calls f(value) for each property something is kept for.
  template <typename F>
  void ForEach(F&& f) {
    for (Entry& e : entries_) {
      if (e.value) f(*e.value);
    }
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Entry {
    size_t hash;
    size_t offset;  // of the name, then the global's name, in names_
    uint32_t name_size;
    uint32_t global_size;
    std::optional<T> value;
  };

  static size_t Hash(std::string_view global, std::string_view name) {
    const size_t a = std::hash<std::string_view>()(global), b = std::hash<std::string_view>()(name);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }

  bool Is(const Entry& e, std::string_view global, std::string_view name) const {
    return e.name_size == name.size() && e.global_size == global.size() &&
           std::string_view(names_.data() + e.offset, name.size()) == name &&
           std::string_view(names_.data() + e.offset + name.size(), global.size()) == global;
  }

  size_t Locate(std::string_view global, std::string_view name) const {
    if (next_ < entries_.size() && Is(entries_[next_], global, name)) return next_++;
    if (slots_.empty()) return kNone;
    const size_t hash = Hash(global, name);
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
      const size_t i = slots_[s] - 1;
      if (entries_[i].hash == hash && Is(entries_[i], global, name)) {
        next_ = i + 1;
        return i;
      }
    }
    return kNone;
  }

  size_t Add(std::string_view global, std::string_view name) {
    const size_t i = entries_.size();
    entries_.push_back(Entry{Hash(global, name), names_.size(), static_cast<uint32_t>(name.size()),
                             static_cast<uint32_t>(global.size()), std::nullopt});
    names_.append(name).append(global);
    // At most half full, so that a search ends at an empty slot soon.
    if (entries_.size() * 2 > slots_.size()) {
      slots_.assign(slots_.empty() ? 32 : slots_.size() * 2, 0);
      for (size_t k = 0; k < entries_.size(); ++k) Index(k);
    } else {
      Index(i);
    }
    next_ = i + 1;
    return i;
  }

  void Index(size_t i) {
    const size_t mask = slots_.size() - 1;
    size_t s = entries_[i].hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }

  std::string names_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // an entry's index + 1; 0 for none
  mutable size_t next_ = 0;      // the entry tried first
};

}  // namespace brennvale::ui
