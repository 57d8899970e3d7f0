#pragma once

// What a generated window class needs from the UI runtime: one backend
// object per window instance, holding that window's properties, callbacks
// and its own set of globals. An empty global name means the window itself.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gui/ui_runtime/ui_value.h"

namespace brennvale::ui {

struct WindowGeometry {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

class ComponentBackend {
 public:
  using Handler = std::function<Value(std::span<const Value> args)>;

  virtual ~ComponentBackend() = default;

  virtual void SetProperty(std::string_view global, std::string_view name, const Value& value) = 0;
  // An input of the markup, which the markup itself never writes: a write
  // of the value it already holds may be left out.
  virtual void SetInputProperty(std::string_view global, std::string_view name, const Value& value) {
    SetProperty(global, name, value);
  }
  virtual Value GetProperty(std::string_view global, std::string_view name) const = 0;
  virtual void SetHandler(std::string_view global, std::string_view callback, Handler handler) = 0;
  // Calls a callback or a public function of the markup.
  virtual Value Invoke(std::string_view global, std::string_view name, std::span<const Value> args) = 0;

  // Properties of the window itself whose every change the markup reports
  // (PropertyChanged): reads of them are answered from what was read last
  // until such a report comes. A periodic sync reads them on every tick, and
  // each read through the toolkit costs a call into its runtime.
  virtual void WatchProperties(std::span<const std::string_view> names) { (void)names; }
  // The markup's report that a watched property changed.
  virtual void PropertyChanged(std::string_view name) { (void)name; }

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  virtual WindowGeometry Geometry() const = 0;
  virtual void SetPosition(float x, float y) = 0;
  virtual void SetSize(float width, float height) = 0;
  virtual void SetMinimized(bool on) = 0;
  virtual void SetMaximized(bool on) = 0;
  virtual void SetFullscreen(bool on) = 0;
  virtual bool IsMinimized() const = 0;
  virtual bool IsMaximized() const = 0;
  virtual bool IsFullscreen() const = 0;
  // Draws the window again although nothing in it changed.
  virtual void RequestRedraw() {}
  // The window's states and geometry are read from the toolkit once and
  // kept until this side changes them or ForgetWindowState says the window
  // system did: for a window whose X events someone watches.
  virtual void KeepWindowState() {}
  virtual void ForgetWindowState() {}

  // The size alone (position 0): a window system answers a size from what
  // it last reported, but asks its server for a position.
  virtual WindowGeometry Size() const {
    WindowGeometry g = Geometry();
    g.x = g.y = 0;
    return g;
  }
  // Device pixels per logical pixel (1 where the window system gives none).
  virtual float ScaleFactor() const { return 1; }
  // Geometry in device pixels; by default the logical one scaled.
  virtual WindowGeometry PhysicalGeometry() const {
    WindowGeometry g = Geometry();
    const float s = ScaleFactor();
    return {g.x * s, g.y * s, g.width * s, g.height * s};
  }
  // The size in device pixels alone, like Size.
  virtual WindowGeometry PhysicalSize() const {
    WindowGeometry g = Size();
    const float s = ScaleFactor();
    return {0, 0, g.width * s, g.height * s};
  }
  virtual void SetPhysicalPosition(float x, float y) {
    const float s = ScaleFactor();
    SetPosition(x / s, y / s);
  }
  virtual void SetPhysicalSize(float width, float height) {
    const float s = ScaleFactor();
    SetSize(width / s, height / s);
  }
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual std::unique_ptr<ComponentBackend> Create(std::string_view component) = 0;
  // The window system lost an area (device pixels) of a window of this size
  // in device pixels: the shown windows of that size draw it again. The
  // toolkit does not say which of its windows is which window system
  // window; two of the same size both draw the area.
  virtual void RedrawExposedArea(int window_width, int window_height, const WindowGeometry& area) {
    (void)window_width, (void)window_height, (void)area;
  }
};

// The factory that generated create() functions use. The GUI host installs
// the Node factory at start; without one, windows live in memory only.
BackendFactory& CurrentBackendFactory();
void SetBackendFactory(std::shared_ptr<BackendFactory> factory);

// Handlers run inside the UI toolkit's event dispatch: an exception must not
// unwind into it.
Value CallHandlerGuarded(const ComponentBackend::Handler& handler, std::string_view name,
                         std::span<const Value> args);

}  // namespace brennvale::ui
