#pragma once

// Windows of the UI toolkit's Node runtime, driven through Node-API. All
// calls happen on the Node main thread, inside a native call from the host
// script (so the napi_env is valid). A row model set on a property is
// mirrored by a toolkit model that hears each row change of it, so row
// models too are changed on the main thread only.

#include <node_api.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "gui/ui_runtime/component_backend.h"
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

  void Show() override;
  void RequestRedraw() override;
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

 private:
  napi_value Window() const;
  bool WriteProperty(std::string_view global, std::string_view name, const Value& value);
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
  // properties.
  std::map<std::string, Value> inputs_;
  // Properties of the markup's two-way kind this backend has written: their
  // first write removed any binding of the markup, so a later write of the
  // value they hold changes nothing. Reading one back costs a small share of
  // writing it.
  std::set<std::string> written_;
  std::map<std::string, std::shared_ptr<HandlerSlot>> handlers_;
  std::map<std::string, std::unique_ptr<ModelBinding>> models_;  // by "global.property"
};

class NodeBackendFactory : public BackendFactory {
 public:
  explicit NodeBackendFactory(const NodeRuntime& runtime) : runtime_(runtime) {}
  // Returns nullptr (logged) when the component is unknown or cannot be created.
  std::unique_ptr<ComponentBackend> Create(std::string_view component) override;

 private:
  NodeRuntime runtime_;
};

// Value conversion to and from JS, exposed for the addon's tests.
napi_value ToJs(napi_env env, const NodeRuntime& runtime, const Value& value);
Value FromJs(napi_env env, napi_value value);

}  // namespace brennvale::ui
