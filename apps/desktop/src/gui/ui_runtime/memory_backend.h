#pragma once

// A window held as a property bag, for controller tests without a display.
// Writes of an equal value do not count as changes; tests fire callbacks
// with Invoke and can stand in for markup functions with SetHandler.

#include <map>
#include <string>
#include <utility>

#include "gui/ui_runtime/component_backend.h"

namespace brennvale::ui {

class MemoryBackend : public ComponentBackend {
 public:
  explicit MemoryBackend(std::string component) : component_(std::move(component)) {}

  void SetProperty(std::string_view global, std::string_view name, const Value& value) override;
  Value GetProperty(std::string_view global, std::string_view name) const override;
  void SetHandler(std::string_view global, std::string_view callback, Handler handler) override;
  Value Invoke(std::string_view global, std::string_view name, std::span<const Value> args) override;

  void Show() override { visible_ = true; }
  void Hide() override { visible_ = false; }
  bool IsVisible() const override { return visible_; }
  WindowGeometry Geometry() const override { return geometry_; }
  void SetPosition(float x, float y) override { geometry_.x = x; geometry_.y = y; }
  void SetSize(float w, float h) override { geometry_.width = w; geometry_.height = h; }
  void SetMinimized(bool on) override { minimized_ = on; }
  void SetMaximized(bool on) override { maximized_ = on; }
  void SetFullscreen(bool on) override { fullscreen_ = on; }
  bool IsMinimized() const override { return minimized_; }
  bool IsMaximized() const override { return maximized_; }
  bool IsFullscreen() const override { return fullscreen_; }
  float ScaleFactor() const override { return scale_; }
  // Stands in for a display of another density.
  void set_scale_factor(float scale) { scale_ = scale; }

  // How many writes changed the property's value.
  int ChangeCount(std::string_view global, std::string_view name) const;
  bool HasHandler(std::string_view global, std::string_view callback) const;
  const std::string& component() const { return component_; }

 private:
  using Key = std::pair<std::string, std::string>;
  static Key MakeKey(std::string_view g, std::string_view n) { return {std::string(g), std::string(n)}; }

  std::string component_;
  std::map<Key, Value> properties_;
  std::map<Key, int> changes_;
  std::map<Key, Handler> handlers_;
  WindowGeometry geometry_;
  bool visible_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  float scale_ = 1;
};

class MemoryBackendFactory : public BackendFactory {
 public:
  std::unique_ptr<ComponentBackend> Create(std::string_view component) override {
    return std::make_unique<MemoryBackend>(std::string(component));
  }
};

}  // namespace brennvale::ui
