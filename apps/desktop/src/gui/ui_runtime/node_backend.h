#pragma once

// Windows of the UI toolkit's Node runtime, driven through Node-API. All
// calls happen on the Node main thread, inside a native call from the host
// script (so the napi_env is valid). A row model set on a property is
// mirrored by a toolkit model that hears each row change of it, so row
// models too are changed on the main thread only.

#include <node_api.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/ui_runtime/component_backend.h"
#include "gui/ui_runtime/property_table.h"
#include "gui/ui_runtime/vector_model.h"

namespace brennvale::ui {

// JS objects the host script hands over once: the compiled component
// definitions and the runtime's event pump.
struct NodeRuntime {
  napi_env env = nullptr;
  napi_ref definitions = nullptr;  // { ComponentName: ComponentDefinition }
  napi_ref process_events = nullptr;  // processEvents()
  // newModel(rows): a toolkit model with setRowData, insertRow and removeRow.
  napi_ref new_model = nullptr;
  // releaseMarkup(): forgets the markup compiled on first use (may be unset).
  napi_ref release_markup = nullptr;
};

class NodeBackend : public ComponentBackend {
 public:
  struct HandlerSlot;

  NodeBackend(const NodeRuntime& runtime, napi_value instance);
  ~NodeBackend() override;

  void SetProperty(std::string_view global, std::string_view name, const Value& value) override;
  void SetInputProperty(std::string_view global, std::string_view name, const Value& value) override;
  Value GetProperty(std::string_view global, std::string_view name) const override;
  void SetHandler(std::string_view global, std::string_view callback, Handler handler) override;
  Value Invoke(std::string_view global, std::string_view name, std::span<const Value> args) override;
  void WatchProperties(std::span<const std::string_view> names) override;
  void PropertyChanged(std::string_view name) override;
  // Watched properties are read from the toolkit again: the markup ran code
  // whose changes its change handlers report only afterwards.
  void ForgetWatchedReads() const {
    watched_.ForEach([](std::optional<Value>& read) { read.reset(); });
  }

  void Show() override;
  void RequestRedraw() override;
  void KeepWindowState() override { keep_state_ = true; }
  void ForgetWindowState() override;
  void Hide() override;
  bool IsVisible() const override;
  WindowGeometry Geometry() const override;
  WindowGeometry Size() const override;
  void SetPosition(float x, float y) override;
  void SetSize(float width, float height) override;
  void SetMinimized(bool on) override;
  void SetMaximized(bool on) override;
  void SetFullscreen(bool on) override;
  bool IsMinimized() const override;
  bool IsMaximized() const override;
  bool IsFullscreen() const override;
  float ScaleFactor() const override;
  WindowGeometry PhysicalGeometry() const override;
  WindowGeometry PhysicalSize() const override;
  void SetPhysicalPosition(float x, float y) override;
  void SetPhysicalSize(float width, float height) override;

  // The toolkit's component instance (valid inside the current native call).
  napi_value Instance() const;

  // For a window whose markup has the exposed area: has the toolkit draw
  // that area (device pixels) again at its next frame, although nothing in
  // it changed.
  void SetRedrawsExposedAreas() { redraws_exposed_ = true; }
  bool RedrawsExposedAreas() const { return redraws_exposed_; }
  void RedrawArea(const WindowGeometry& area);

 private:
  napi_value Window() const;
  bool WriteProperty(std::string_view global, std::string_view name, const Value& value);
  Value ReadProperty(std::string_view global, std::string_view name) const;
  napi_value CallMethod(napi_value object, const char* method, std::initializer_list<napi_value> args) const;
  bool WindowFlag(const char* name) const;
  // The window's size, and its position when one is named.
  WindowGeometry ReadRect(const char* position, const char* size) const;
  void SetWindowFlag(const char* name, bool on);
  void SetWindowValue(const char* name, const Value& value);
  struct ModelBinding;
  // Mirrors the model into a toolkit model; nullptr when that failed.
  napi_value BindModel(const std::string& key, const std::shared_ptr<ModelBase>& model);
  void UnbindModel(const std::string& key);

  NodeRuntime runtime_;
  napi_ref instance_ = nullptr;
  // The toolkit's window object, taken once: each window() call makes a new
  // handle, and the stream window's tick asks for it many times.
  mutable napi_ref window_ = nullptr;
  // What each input was last set to: every tick sets the stream window's
  // inputs, and each write costs the toolkit a walk over the component's
  // properties. The markup never writes an input, so this is also what a
  // read of one returns.
  PropertyTable<Value> inputs_;
  // Properties of the markup's two-way kind this backend has written: their
  // first write removed any binding of the markup, so a later write of the
  // value they hold changes nothing. Reading one back costs a small share of
  // writing it.
  PropertyTable<bool> written_;
  // Watched properties of the window (no global), each with the value it was
  // last read as while the markup reported no change of it.
  mutable PropertyTable<std::optional<Value>> watched_;
  bool redraws_exposed_ = false;
  int exposed_serial_ = 0;
  std::map<std::string, std::shared_ptr<HandlerSlot>> handlers_;
  std::map<std::string, std::unique_ptr<ModelBinding>> models_;  // by "global.property"
  // The window's states as last read, while kept (KeepWindowState): the
  // toolkit asks the X server for a position, a round trip each time.
  struct WindowState {
    std::optional<bool> visible, minimized, maximized, fullscreen;
    std::optional<WindowGeometry> geometry, size, physical_geometry, physical_size;
  };
  bool keep_state_ = false;
  mutable WindowState state_;
  // The toolkit takes the window system's news on its next turns: until
  // then what it answers is read anew.
  std::chrono::steady_clock::time_point read_anew_until_;
  bool Keeping() const { return keep_state_ && std::chrono::steady_clock::now() >= read_anew_until_; }
};

class NodeBackendFactory : public BackendFactory {
 public:
  explicit NodeBackendFactory(const NodeRuntime& runtime) : runtime_(runtime) {}
  // Returns nullptr (logged) when the component is unknown or cannot be created.
  std::unique_ptr<ComponentBackend> Create(std::string_view component) override;
  void RedrawExposedArea(int window_width, int window_height, const WindowGeometry& area) override;

 private:
  NodeRuntime runtime_;
};

// A window's component was let go: the toolkit's window (its X window and
// the frame a screen reader lists) goes only when the script engine
// collects the component, which an idle program may not do for minutes.
// True once after any was let go since the last call.
bool TakeReleasedWindows();

// Value conversion to and from JS, exposed for the addon's tests.
napi_value ToJs(napi_env env, const NodeRuntime& runtime, const Value& value);
Value FromJs(napi_env env, napi_value value);

}  // namespace brennvale::ui
