#pragma once

// A row model shared between C++ and the markup. Observers hear about each
// row change, insertion and removal, so a backend forwards single rows
// instead of the whole list.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "gui/ui_runtime/ui_value.h"

namespace brennvale::ui {

class ModelBase {
 public:
  struct Observer {
    std::function<void(size_t row, const Value&)> row_changed;
    std::function<void(size_t row, const Value&)> row_added;
    std::function<void(size_t row)> row_removed;
  };
  using ObserverId = size_t;

  virtual ~ModelBase() = default;
  virtual size_t RowCount() const = 0;
  virtual Value RowValue(size_t row) const = 0;

  ObserverId AddObserver(Observer o) {
    observers_.emplace_back(next_id_, std::move(o));
    return next_id_++;
  }
  void RemoveObserver(ObserverId id) {
    std::erase_if(observers_, [id](const auto& e) { return e.first == id; });
  }

 protected:
  template <typename F>
  void Notify(F&& f) {
    // An observer may remove itself or another one (a window closing from a
    // row change): only those still registered hear the change.
    std::vector<ObserverId> ids;
    for (const auto& entry : observers_) ids.push_back(entry.first);
    for (ObserverId id : ids) {
      auto it = std::find_if(observers_.begin(), observers_.end(), [id](const auto& e) { return e.first == id; });
      if (it == observers_.end()) continue;
      Observer o = it->second;  // the call may erase the entry
      f(o);
    }
  }

 private:
  std::vector<std::pair<ObserverId, Observer>> observers_;
  ObserverId next_id_ = 1;
};

template <typename T>
class VectorModel : public ModelBase {
 public:
  VectorModel() = default;
  explicit VectorModel(std::vector<T> rows) : rows_(std::move(rows)) {}

  size_t RowCount() const override { return rows_.size(); }
  Value RowValue(size_t row) const override { return row < rows_.size() ? ToValue(rows_[row]) : Value{}; }
  const T* row_data(size_t row) const { return row < rows_.size() ? &rows_[row] : nullptr; }

  void set_row_data(size_t row, T value) {
    if (row >= rows_.size()) return;
    rows_[row] = std::move(value);
    Value v = ToValue(rows_[row]);
    Notify([&](Observer& o) { if (o.row_changed) o.row_changed(row, v); });
  }
  void push_back(T value) { insert(rows_.size(), std::move(value)); }
  void insert(size_t row, T value) {
    if (row > rows_.size()) row = rows_.size();
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(row), std::move(value));
    Value v = ToValue(rows_[row]);
    Notify([&](Observer& o) { if (o.row_added) o.row_added(row, v); });
  }
  void erase(size_t row) {
    if (row >= rows_.size()) return;
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
    Notify([&](Observer& o) { if (o.row_removed) o.row_removed(row); });
  }

 private:
  std::vector<T> rows_;
};

}  // namespace brennvale::ui
