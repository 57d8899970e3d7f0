/*
 * Drives toolkit windows through Node-API: a backend holds a strong reference to one component
 * instance and turns property, callback, model and window requests into JS calls. Values pass
 * through ToJs on the way in and FromJs on the way out. WriteProperty does the property writes,
 * while inputs_, written_ and watched_ decide beforehand whether the toolkit has to be asked. JS
 * calls back through Trampoline, which finds its handler in a shared slot that the destructor or a
 * newer handler marks dead. Window state may be cached in state_; Show, Hide and the window
 * setters drop that cache first.
 */
#include "gui/ui_runtime/node_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "gui/ui_runtime/vector_model.h"
#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_display_watch.h"

namespace brennvale::ui {

// Outlives the backend when the JS function is still referenced: a dead slot
// makes the callback a no-op instead of a use-after-free.
struct NodeBackend::HandlerSlot {
  // The callback's name without its global, handed to the guarded call and used in the log.
  std::string name;
  Handler handler;
  bool alive = true;
  const NodeBackend* owner = nullptr;  // valid while alive
};

namespace {

// Set by the NodeBackend destructor, read and cleared by TakeReleasedWindows: two windows gone
// before a call still give a single true.
bool g_windows_released = false;  // main thread
// Not owning. The constructor adds a window and the destructor erases it, so RedrawExposedArea can
// reach the live ones.
std::vector<NodeBackend*> g_live_windows;  // main thread

// Turns a failed status into std::runtime_error, with `what` as the prefix of the message. A
// pending JS exception is taken off the environment on the way: left there, it would make later
// Node-API calls fail and would surface in the script once the native call returns.
void Check(napi_env env, napi_status status, const char* what) {
  if (status == napi_ok) return;
  const napi_extended_error_info* info = nullptr;
  napi_get_last_error_info(env, &info);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exc;
    napi_get_and_clear_last_exception(env, &exc);
    napi_value str;
    // Text longer than 511 bytes is cut to leave room for the terminator; if the exception cannot
    // be turned into a string, the buffer stays empty.
    char buf[512] = {};
    size_t len = 0;
    if (napi_coerce_to_string(env, exc, &str) == napi_ok) napi_get_value_string_utf8(env, str, buf, sizeof buf, &len);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
  throw std::runtime_error(std::string(what) + ": " + (info && info->error_message ? info->error_message : "failed"));
}

// The handle returned belongs to the handle scope open at the call. Code that needs the object for
// longer keeps the reference and dereferences it again.
napi_value Deref(napi_env env, napi_ref ref) {
  napi_value v = nullptr;
  Check(env, napi_get_reference_value(env, ref, &v), "reference");
  return v;
}

napi_value Str(napi_env env, std::string_view s) {
  napi_value v;
  Check(env, napi_create_string_utf8(env, s.data(), s.size(), &v), "string");
  return v;
}

// Asks for the length first, then for the bytes. The length is in UTF-8 bytes without the
// terminator ("é" gives 2), so the second call offers len + 1 and the terminator lands on the one
// std::string already has. A value that is no string throws.
std::string StringOf(napi_env env, napi_value v) {
  size_t len = 0;
  Check(env, napi_get_value_string_utf8(env, v, nullptr, 0, &len), "string length");
  std::string s(len, '\0');
  Check(env, napi_get_value_string_utf8(env, v, s.data(), len + 1, &len), "string value");
  return s;
}

// A missing property is no failure here: it comes back as undefined. What throws is a getter that
// throws, or an object that cannot have properties.
napi_value Prop(napi_env env, napi_value obj, const char* name) {
  napi_value v;
  Check(env, napi_get_named_property(env, obj, name, &v), name);
  return v;
}

// The component definition declares a property of this name (the toolkit
// may give it with dashes for underscores).
bool HasProperty(napi_env env, napi_value definition, std::string_view name) {
  napi_value list = Prop(env, definition, "properties");
  uint32_t count = 0;
  Check(env, napi_get_array_length(env, list, &count), "properties");
  for (uint32_t i = 0; i < count; ++i) {
    napi_value entry;
    Check(env, napi_get_element(env, list, i, &entry), "property");
    std::string declared = StringOf(env, Prop(env, entry, "name"));
    // "exposed-serial" becomes "exposed_serial" before the comparison, so callers pass the name
    // with underscores.
    std::replace(declared.begin(), declared.end(), '-', '_');
    if (declared == name) return true;
  }
  return false;
}

}  // namespace

// Lists and structs convert their contents by recursion, and the runtime argument is merely handed
// down to those calls. The result is a handle of the caller's scope.
napi_value ToJs(napi_env env, const NodeRuntime& runtime, const Value& value) {
  napi_value out = nullptr;
  switch (value.kind) {
    case Value::Kind::kVoid: napi_get_undefined(env, &out); break;
    case Value::Kind::kBool: napi_get_boolean(env, value.boolean, &out); break;
    case Value::Kind::kNumber: napi_create_double(env, value.number, &out); break;
    case Value::Kind::kString: out = Str(env, value.string); break;
    case Value::Kind::kColor: {
      // Channels 0..255 as an object: the runtime's colour strings do not
      // take #rrggbbaa, and a fractional CSS alpha would not round-trip.
      const uint32_t c = value.color.argb;
      Check(env, napi_create_object(env, &out), "colour");
      // The colour is packed as alpha, red, green, blue from the top byte down: 0x80FF0000 gives
      // red 255, green 0, blue 0 and alpha 128.
      const std::pair<const char*, uint32_t> channels[] = {
          {"red", (c >> 16) & 0xFF}, {"green", (c >> 8) & 0xFF}, {"blue", c & 0xFF}, {"alpha", c >> 24}};
      for (const auto& [name, v] : channels) {
        napi_value n;
        napi_create_uint32(env, v, &n);
        napi_set_named_property(env, out, name, n);
      }
      break;
    }
    case Value::Kind::kImage: {
      // The runtime takes any {width, height, data} object as pixel data.
      // The data is a Uint8ClampedArray: the runtime keeps a reference to
      // every Node Buffer it is given as image data and never drops it, so
      // each video frame set as a Buffer stayed in memory for good.
      const Image& img = *value.image;
      Check(env, napi_create_object(env, &out), "image");
      napi_value w, h, pixels, data;
      napi_create_uint32(env, img.width, &w);
      napi_create_uint32(env, img.height, &h);
      void* bytes = nullptr;
      // The engine owns this buffer and the pixels are copied into it, so the JS object does not
      // depend on the Image after the return.
      Check(env, napi_create_arraybuffer(env, img.rgba.size(), &bytes, &pixels), "image pixels");
      if (!img.rgba.empty()) std::memcpy(bytes, img.rgba.data(), img.rgba.size());
      Check(env, napi_create_typedarray(env, napi_uint8_clamped_array, img.rgba.size(), pixels, 0, &data), "image data");
      napi_set_named_property(env, out, "width", w);
      napi_set_named_property(env, out, "height", h);
      napi_set_named_property(env, out, "data", data);
      break;
    }
    case Value::Kind::kList:
    case Value::Kind::kModel: {
      std::vector<Value> rows = value.list;
      // A model takes precedence over the list and is read out row by row. The array is a
      // snapshot: later row changes do not reach it, unlike a model set as a property, which
      // BindModel mirrors.
      if (value.model) {
        rows.clear();
        for (size_t i = 0; i < value.model->RowCount(); ++i) rows.push_back(value.model->RowValue(i));
      }
      Check(env, napi_create_array_with_length(env, rows.size(), &out), "array");
      for (size_t i = 0; i < rows.size(); ++i) napi_set_element(env, out, static_cast<uint32_t>(i), ToJs(env, runtime, rows[i]));
      break;
    }
    case Value::Kind::kStruct:
      Check(env, napi_create_object(env, &out), "object");
      for (const auto& f : value.fields) napi_set_named_property(env, out, f.name.c_str(), ToJs(env, runtime, f.value));
      break;
  }
  return out;
}

Value FromJs(napi_env env, napi_value v) {
  napi_valuetype type;
  napi_typeof(env, v, &type);
  switch (type) {
    case napi_boolean: {
      bool b;
      napi_get_value_bool(env, v, &b);
      return Value::Bool(b);
    }
    case napi_number: {
      double d;
      napi_get_value_double(env, v, &d);
      return Value::Number(d);
    }
    case napi_string: return Value::String(StringOf(env, v));
    case napi_object: {
      // The object tests run in a fixed order: array, iterable, colour, image, then plain struct.
      // An object that fits several is taken as the first that matches.
      bool is_array = false;
      napi_is_array(env, v, &is_array);
      napi_value iter_sym, global, symbol_ctor;  // NOLINT
      if (!is_array) {
        // Runtime models are iterable objects.
        napi_get_global(env, &global);
        symbol_ctor = Prop(env, global, "Symbol");
        iter_sym = Prop(env, symbol_ctor, "iterator");
        bool has_iter = false;
        // This check follows the prototype chain too, which matters because a class normally
        // defines its iterator on the prototype.
        napi_has_property(env, v, iter_sym, &has_iter);
        if (has_iter) {
          napi_value array_ctor = Prop(env, global, "Array");
          napi_value from = Prop(env, array_ctor, "from");
          napi_value arr;
          // Array.from runs the iterator to its end and gives a plain array, so models and arrays
          // share the loop below.
          Check(env, napi_call_function(env, array_ctor, from, 1, &v, &arr), "Array.from");
          v = arr;
          is_array = true;
        }
      }
      if (is_array) {
        uint32_t n = 0;
        napi_get_array_length(env, v, &n);
        std::vector<Value> items;
        for (uint32_t i = 0; i < n; ++i) {
          napi_value e;
          napi_get_element(env, v, i, &e);
          items.push_back(FromJs(env, e));
        }
        return Value::List(std::move(items));
      }
      // Brushes come back as runtime objects that print as #rrggbbaa.
      bool has_color = false, has_width = false;
      napi_has_named_property(env, v, "isOpaque", &has_color);
      if (has_color) {
        std::string hex = StringOf(env, [&] { napi_value s; napi_coerce_to_string(env, v, &s); return s; }());
        // "#rrggbbaa" or "#rrggbb"
        uint32_t rgb = hex.size() >= 7 ? std::stoul(hex.substr(1, 6), nullptr, 16) : 0;
        uint32_t a = hex.size() >= 9 ? std::stoul(hex.substr(7, 2), nullptr, 16) : 0xFF;
        return Value::FromColor(Color{(a << 24) | rgb});
      }
      napi_has_named_property(env, v, "width", &has_width);
      bool has_data = false;
      napi_has_named_property(env, v, "data", &has_data);
      // Both names are required: a size object with just width and height has to stay a struct.
      if (has_width && has_data) {
        Image img;
        uint32_t w = 0, h = 0;
        napi_get_value_uint32(env, Prop(env, v, "width"), &w);
        napi_get_value_uint32(env, Prop(env, v, "height"), &h);
        img.width = w;
        img.height = h;
        void* data = nullptr;
        size_t len = 0;
        // The memory belongs to the JS object, so the pixels are copied out. If they cannot be
        // read, the image keeps its width and height but has no pixels.
        if (napi_get_buffer_info(env, Prop(env, v, "data"), &data, &len) == napi_ok && data) {
          img.rgba.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
        }
        return Value::FromImage(std::move(img));
      }
      napi_value keys;
      // Lists the enumerable string keys, inherited ones included. The fields take the order of
      // this list, which need not be the order they were written in.
      napi_get_property_names(env, v, &keys);
      uint32_t n = 0;
      napi_get_array_length(env, keys, &n);
      std::vector<Value::Field> fields;
      for (uint32_t i = 0; i < n; ++i) {
        napi_value k, e;
        napi_get_element(env, keys, i, &k);
        napi_get_property(env, v, k, &e);
        fields.push_back({StringOf(env, k), FromJs(env, e)});
      }
      return Value::Struct(std::move(fields));
    }
    // Undefined, null, functions and the other remaining JS types give a default Value without an
    // error.
    default: return Value{};
  }
}

NodeBackend::NodeBackend(const NodeRuntime& runtime, napi_value instance) : runtime_(runtime) {
  // The strong reference keeps the instance from being collected until the destructor deletes it.
  // If creating it fails, the constructor throws before the window is entered in the live list.
  Check(runtime_.env, napi_create_reference(runtime_.env, instance, 1, &instance_), "instance reference");
  g_live_windows.push_back(this);
}

NodeBackend::~NodeBackend() {
  std::erase(g_live_windows, this);
  napi_env env = runtime_.env;
  // Slots die first because the steps below run JS. A function the toolkit still holds then finds
  // a dead slot and does not reach an object that is being taken apart.
  for (auto& [name, slot] : handlers_) slot->alive = false;
  while (!models_.empty()) UnbindModel(models_.begin()->first);
  try {
    // Hide passes its failures on, and an exception leaving a destructor would end the program, so
    // it is caught here.
    Hide();
  } catch (const std::exception& e) {
    BV_LOG_WARN("Hiding a closed window failed: {}", e.what());
  }
  // Null if the window object was never taken; instance_ needs no such test, as construction fails
  // without it.
  if (window_) napi_delete_reference(env, window_);
  napi_delete_reference(env, instance_);
  g_windows_released = true;
}

bool TakeReleasedWindows() { return std::exchange(g_windows_released, false); }

napi_value NodeBackend::Instance() const { return Deref(runtime_.env, instance_); }

// Calls the method with `object` as its `this`. A missing method or a JS exception comes out as a
// std::runtime_error that names the method. The result lives in the caller's handle scope.
napi_value NodeBackend::CallMethod(napi_value object, const char* method, std::initializer_list<napi_value> args) const {
  napi_env env = runtime_.env;
  napi_value fn = Prop(env, object, method);
  std::vector<napi_value> argv(args);
  napi_value result;
  Check(env, napi_call_function(env, object, fn, argv.size(), argv.data(), &result), method);
  return result;
}

// Ties a row model to its toolkit mirror. Sharing the model keeps it alive until its observer is
// removed. There is no destructor to clean up: UnbindModel has to remove the observer and delete
// the reference before the entry goes.
struct NodeBackend::ModelBinding {
  std::shared_ptr<ModelBase> model;
  ModelBase::ObserverId observer = 0;
  napi_ref js_model = nullptr;
};

napi_value NodeBackend::BindModel(const std::string& key, const std::shared_ptr<ModelBase>& model) {
  napi_env env = runtime_.env;
  // The same model object set again on this property keeps its mirror, whose rows the observer has
  // kept current. Models are compared by identity, so an equal but different one gets a new
  // mirror.
  if (auto it = models_.find(key); it != models_.end() && it->second->model == model)
    return Deref(env, it->second->js_model);
  napi_value rows;
  Check(env, napi_create_array_with_length(env, model->RowCount(), &rows), "rows");
  // The rows are copied once here; from then on the observer added below carries single changes.
  for (size_t i = 0; i < model->RowCount(); ++i)
    Check(env, napi_set_element(env, rows, static_cast<uint32_t>(i), ToJs(env, runtime_, model->RowValue(i))), "row");
  napi_value factory = Deref(env, runtime_.new_model), global, js_model;
  napi_get_global(env, &global);
  Check(env, napi_call_function(env, global, factory, 1, &rows, &js_model), "newModel");
  // The previous mirror goes only after the new toolkit model exists, so a failure up to this
  // point leaves the old one in place and still updated.
  UnbindModel(key);
  auto binding = std::make_unique<ModelBinding>();
  binding->model = model;
  Check(env, napi_create_reference(env, js_model, 1, &binding->js_model), "model reference");
  // Each row operation goes to the toolkit model as it happens.
  const NodeRuntime runtime = runtime_;
  napi_ref ref = binding->js_model;
  // Captures copies instead of `this`. The raw reference stays usable because UnbindModel removes
  // the observer before deleting it. Exceptions end here and are logged, so a failed mirror update
  // does not travel back into the code that changed the model.
  auto forward = [runtime, ref, key](const char* method, size_t row, const Value* value) {
    napi_env e = runtime.env;
    napi_handle_scope scope;
    // A scope for each row change frees its handles at once; otherwise they would pile up while
    // one native call changes many rows.
    napi_open_handle_scope(e, &scope);
    try {
      napi_value target = Deref(e, ref);
      napi_value args[2];
      napi_create_uint32(e, static_cast<uint32_t>(row), &args[0]);
      args[1] = value ? ToJs(e, runtime, *value) : nullptr;
      napi_value fn = Prop(e, target, method), result;
      // removeRow has no value, so just the row index is passed and the null second entry is not
      // handed to JS.
      Check(e, napi_call_function(e, target, fn, value ? 2 : 1, args, &result), method);
    } catch (const std::exception& ex) {
      BV_LOG_ERROR("Cannot update UI model {}: {}", key, ex.what());
    }
    napi_close_handle_scope(e, scope);
  };
  binding->observer = model->AddObserver({
      [forward](size_t row, const Value& v) { forward("setRowData", row, &v); },
      [forward](size_t row, const Value& v) { forward("insertRow", row, &v); },
      [forward](size_t row) { forward("removeRow", row, nullptr); },
  });
  models_[key] = std::move(binding);
  return js_model;
}

void NodeBackend::UnbindModel(const std::string& key) {
  auto it = models_.find(key);
  if (it == models_.end()) return;
  // The observer goes first: a row change after the reference is deleted would make it use a dead
  // reference.
  it->second->model->RemoveObserver(it->second->observer);
  napi_delete_reference(runtime_.env, it->second->js_model);
  // Has to stay last: the destructor passes the entry's own key, which is destroyed together with
  // the entry.
  models_.erase(it);
}

void NodeBackend::SetProperty(std::string_view global, std::string_view name, const Value& value) {
  // From here on the property no longer counts as an input. This must precede the comparison
  // below, because GetProperty answers from inputs_ first and would return the old held value.
  inputs_.Remove(global, name);
  // Models and images are handed over anew each time; plain values the
  // property already holds are not written again (the markup may have
  // changed it since, so what it holds now decides, not our last write).
  const bool plain = value.kind != Value::Kind::kModel && value.kind != Value::Kind::kImage;
  // The first write goes through even if the value is equal, since it also removes a binding of
  // the markup. For a property bound to 5, setting 5 writes the first time and is skipped the
  // second time while it still holds 5.
  if (plain && written_.Find(global, name) && GetProperty(global, name) == value) return;
  if (!WriteProperty(global, name, value)) return;
  if (plain) written_.Put(global, name, true);
  // A watched property reads as written until the markup reports a change:
  // one read back as the toolkit's own form of the same value (a struct's
  // fields in its order) would write it again on every pass.
  if (global.empty()) {
    if (std::optional<Value>* read = watched_.Find({}, name)) {
      // Models and images are not kept as a read value, so the next read asks the toolkit.
      if (plain)
        *read = value;
      else
        read->reset();
    }
  }
}

// Cheaper than SetProperty: the new value is compared with the one last set, without asking the
// toolkit. This holds just for properties the markup does not change itself; a change made there
// would go unnoticed.
void NodeBackend::SetInputProperty(std::string_view global, std::string_view name, const Value& value) {
  if (value.kind == Value::Kind::kModel || value.kind == Value::Kind::kImage) return SetProperty(global, name, value);
  if (const Value* held = inputs_.Find(global, name); held && *held == value) return;
  if (WriteProperty(global, name, value)) {
    inputs_.Put(global, name, value);
  } else {
    // After a failed write the held value is dropped, so setting the same value again tries again
    // instead of being skipped as unchanged.
    inputs_.Remove(global, name);
  }
}

void NodeBackend::WatchProperties(std::span<const std::string_view> names) {
  // An entry with an empty optional means watched but not yet read; no entry at all means the
  // property is not watched and every read goes to the toolkit.
  for (std::string_view name : names) watched_.FindOrPut({}, name);
}

void NodeBackend::PropertyChanged(std::string_view name) {
  // Just drops the remembered value; the next GetProperty fetches the new one. Names that are not
  // watched are ignored.
  if (std::optional<Value>* read = watched_.Find({}, name)) read->reset();
}

// Returns false after logging instead of throwing, and the callers use that to decide what to
// remember.
bool NodeBackend::WriteProperty(std::string_view global, std::string_view name, const Value& value) {
  napi_env env = runtime_.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  bool written = false;
  try {
    // Window properties have an empty global, so "rows" gets the key ".rows" and cannot collide
    // with a global's property.
    const std::string key = std::string(global) + "." + std::string(name);
    napi_value v = nullptr;
    if (value.kind == Value::Kind::kModel && value.model) {
      v = BindModel(key, value.model);
    } else {
      // Any other value, a kModel without a model included, ends an earlier mirror, so row changes
      // of the replaced model are no longer forwarded.
      UnbindModel(key);
      v = ToJs(env, runtime_, value);
    }
    if (global.empty()) {
      CallMethod(Instance(), "setProperty", {Str(env, name), v});
    } else {
      CallMethod(Instance(), "setGlobalProperty", {Str(env, global), Str(env, name), v});
    }
    written = true;
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot set UI property {}.{}: {}", global, name, e.what());
  }
  napi_close_handle_scope(env, scope);
  return written;
}

Value NodeBackend::GetProperty(std::string_view global, std::string_view name) const {
  // An input holds what was last set; a watched property what was last read
  // until the markup says it changed.
  if (const Value* held = inputs_.Find(global, name)) return *held;
  // Watching exists for the window's own properties only; a property of a global is read from the
  // toolkit unless inputs_ holds it.
  const std::optional<Value>* watched = global.empty() ? watched_.Find({}, name) : nullptr;
  if (watched && *watched) return **watched;
  Value out = ReadProperty(global, name);
  // Found again: the read ran the markup's code, which may have called back.
  if (watched && out.kind != Value::Kind::kVoid) {
    if (std::optional<Value>* read = watched_.Find({}, name)) *read = out;
  }
  return out;
}

// A failure is logged and gives a default Value. The result is converted to C++ before the scope
// closes, as the JS handles end with it.
Value NodeBackend::ReadProperty(std::string_view global, std::string_view name) const {
  napi_env env = runtime_.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  Value out;
  try {
    napi_value v = global.empty() ? CallMethod(Instance(), "getProperty", {Str(env, name)})
                                  : CallMethod(Instance(), "getGlobalProperty", {Str(env, global), Str(env, name)});
    out = FromJs(env, v);
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot read UI property {}.{}: {}", global, name, e.what());
  }
  napi_close_handle_scope(env, scope);
  return out;
}

namespace {

napi_value Trampoline(napi_env env, napi_callback_info info) {
  // In: the room in argv. Out: the number of arguments passed, which may be larger. With 10
  // arguments argc becomes 10 while argv holds the first 8, hence the limit in the loop below.
  size_t argc = 8;
  napi_value argv[8];
  void* data = nullptr;
  napi_get_cb_info(env, info, &argc, argv, nullptr, &data);
  // Points to the heap-allocated shared_ptr SetHandler made for this JS function; it lives until
  // the function is collected.
  auto* slot = static_cast<std::shared_ptr<NodeBackend::HandlerSlot>*>(data);
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  if (!slot || !(*slot)->alive || !(*slot)->handler) return undefined;
  // The markup may have changed what it calls about before its change
  // handlers, which run later, reported it.
  (*slot)->owner->ForgetWatchedReads();
  std::vector<Value> args;
  for (size_t i = 0; i < std::min<size_t>(argc, 8); ++i) args.push_back(FromJs(env, argv[i]));
  // Keep the slot alive across the call: the handler may destroy the window.
  std::shared_ptr<NodeBackend::HandlerSlot> keep = *slot;
  Value result = CallHandlerGuarded(keep->handler, keep->name, args);
  // Setting env alone is enough, because ToJs uses none of the references in the runtime.
  NodeRuntime none{env};
  try {
    return result.kind == Value::Kind::kImage ? undefined : ToJs(env, none, result);
  } catch (const std::exception& e) {
    BV_LOG_ERROR("UI callback {} returned an unusable value: {}", keep->name, e.what());
    return undefined;
  }
}

}  // namespace

void NodeBackend::SetHandler(std::string_view global, std::string_view callback, Handler handler) {
  napi_env env = runtime_.env;
  std::string key = std::string(global) + "." + std::string(callback);
  auto& slot = handlers_[key];
  // The toolkit may still hold the function of the replaced handler; with its slot dead, calling
  // it does nothing.
  if (slot) slot->alive = false;
  slot = std::make_shared<HandlerSlot>(HandlerSlot{std::string(callback), std::move(handler), true, this});
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  try {
    // Node-API carries a raw pointer, so the function gets its own share of the slot on the heap.
    // The finalizer deletes that share when the function is collected, which may be after this
    // backend is gone.
    auto* holder = new std::shared_ptr<HandlerSlot>(slot);
    napi_value fn;
    Check(env, napi_create_function(env, key.c_str(), key.size(), Trampoline, holder, &fn), "function");
    Check(env, napi_add_finalizer(env, fn, holder,
                                  [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<HandlerSlot>*>(data); },
                                  nullptr, nullptr),
          "finalizer");
    if (global.empty()) {
      CallMethod(Instance(), "setCallback", {Str(env, callback), fn});
    } else {
      CallMethod(Instance(), "setGlobalCallback", {Str(env, global), Str(env, callback), fn});
    }
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot bind UI callback {}: {}", key, e.what());
  }
  napi_close_handle_scope(env, scope);
}

Value NodeBackend::Invoke(std::string_view global, std::string_view name, std::span<const Value> args) {
  napi_env env = runtime_.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  Value out;
  try {
    napi_value arr;
    napi_create_array_with_length(env, args.size(), &arr);
    // Models among the arguments go over as plain arrays of their current rows, with no binding.
    for (size_t i = 0; i < args.size(); ++i) napi_set_element(env, arr, static_cast<uint32_t>(i), ToJs(env, runtime_, args[i]));
    napi_value r = global.empty() ? CallMethod(Instance(), "invoke", {Str(env, name), arr})
                                  : CallMethod(Instance(), "invokeGlobal", {Str(env, global), Str(env, name), arr});
    out = FromJs(env, r);
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot invoke UI {}.{}: {}", global, name, e.what());
  }
  napi_close_handle_scope(env, scope);
  // What the markup's function changed is reported only later.
  ForgetWatchedReads();
  return out;
}

// The first call asks the component and keeps a strong reference; later calls turn that into a
// handle of the current scope. Callers therefore open their handle scope before calling this.
napi_value NodeBackend::Window() const {
  // The toolkit's window asks its server, and aborts once that is gone: the
  // loss ends the program first.
  if (ProgramDisplayGone()) throw std::runtime_error("the display's X server went away");
  if (window_) return Deref(runtime_.env, window_);
  napi_value window = CallMethod(Instance(), "window", {});
  Check(runtime_.env, napi_create_reference(runtime_.env, window, 1, &window_), "window reference");
  return window;
}

void NodeBackend::Show() {
  // Dropped before the toolkit is called, so remembered state is gone even if the call fails.
  ForgetWindowState();
  napi_handle_scope scope;
  napi_open_handle_scope(runtime_.env, &scope);
  try {
    CallMethod(Window(), "show", {});
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot show window: {}", e.what());
  }
  napi_close_handle_scope(runtime_.env, scope);
}

void NodeBackend::RequestRedraw() {
  napi_handle_scope scope;
  napi_open_handle_scope(runtime_.env, &scope);
  try {
    CallMethod(Window(), "requestRedraw", {});
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot redraw window: {}", e.what());
  }
  napi_close_handle_scope(runtime_.env, scope);
}

void NodeBackend::RedrawArea(const WindowGeometry& area) {
  if (!redraws_exposed_) return;
  // The origin is rounded down and the size up to whole pixels: x 10.6 and width 20.2 become 10
  // and 21.
  SetInputProperty("", "exposed_x", Value::Number(std::floor(area.x)));
  SetInputProperty("", "exposed_y", Value::Number(std::floor(area.y)));
  SetInputProperty("", "exposed_width", Value::Number(std::ceil(area.width)));
  SetInputProperty("", "exposed_height", Value::Number(std::ceil(area.height)));
  // SetInputProperty skips unchanged values, so exposing the same area twice would write nothing
  // without this counter. It is written last, when the four values above already describe the new
  // area.
  SetInputProperty("", "exposed_serial", Value::Number(++exposed_serial_));
}

// Unlike Show, lets failures through to the caller; the catch is there to close the scope on that
// path as well.
void NodeBackend::Hide() {
  ForgetWindowState();
  napi_handle_scope scope;
  napi_open_handle_scope(runtime_.env, &scope);
  try {
    CallMethod(Window(), "hide", {});
  } catch (const std::exception& e) {
    napi_close_handle_scope(runtime_.env, scope);
    throw;
  }
  napi_close_handle_scope(runtime_.env, scope);
}

// A property that is missing or not a boolean leaves the answer at false.
bool NodeBackend::WindowFlag(const char* name) const {
  napi_handle_scope scope;
  napi_open_handle_scope(runtime_.env, &scope);
  bool b = false;
  napi_get_value_bool(runtime_.env, Prop(runtime_.env, Window(), name), &b);
  napi_close_handle_scope(runtime_.env, scope);
  return b;
}

void NodeBackend::SetWindowFlag(const char* name, bool on) {
  ForgetWindowState();
  napi_handle_scope scope;
  napi_open_handle_scope(runtime_.env, &scope);
  napi_value v;
  napi_get_boolean(runtime_.env, on, &v);
  napi_set_named_property(runtime_.env, Window(), name, v);
  napi_close_handle_scope(runtime_.env, scope);
}

namespace {

// What `read` answers, kept in `slot` while the state is kept.
template <typename T, typename Read>
T Kept(bool keep, std::optional<T>& slot, Read&& read) {
  // While state is not being kept, the slot is neither used nor filled, so a value read during
  // that time cannot be returned later.
  if (keep && slot) return *slot;
  T value = read();
  if (keep) slot = value;
  return value;
}

}  // namespace

void NodeBackend::ForgetWindowState() {
  state_ = {};
  // Each call moves the end of the waiting time: after calls at 0 and 400 ms, reads go to the
  // toolkit until 900 ms, and the first one after that is stored if keep_state_ is set.
  read_anew_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
}

bool NodeBackend::IsVisible() const {
  return Kept(Keeping(), state_.visible, [this] { return WindowFlag("visible"); });
}
bool NodeBackend::IsMinimized() const {
  return Kept(Keeping(), state_.minimized, [this] { return WindowFlag("minimized"); });
}
bool NodeBackend::IsMaximized() const {
  return Kept(Keeping(), state_.maximized, [this] { return WindowFlag("maximized"); });
}
bool NodeBackend::IsFullscreen() const {
  return Kept(Keeping(), state_.fullscreen, [this] { return WindowFlag("fullscreen"); });
}
void NodeBackend::SetMinimized(bool on) { SetWindowFlag("minimized", on); }
void NodeBackend::SetMaximized(bool on) { SetWindowFlag("maximized", on); }
void NodeBackend::SetFullscreen(bool on) { SetWindowFlag("fullscreen", on); }

namespace {

// Reads a size of the toolkit's window, and a position when named: the
// toolkit keeps the size it was last told, but asks the X server for a
// position, a round trip each time.
WindowGeometry ReadWindowRect(napi_env env, napi_value window, const char* position, const char* size) {
  // A missing or non-numeric member counts as 0.
  auto num = [&](napi_value o, const char* n) {
    double d = 0;
    napi_get_value_double(env, Prop(env, o, n), &d);
    return static_cast<float>(d);
  };
  napi_value extent = Prop(env, window, size);
  WindowGeometry g{0, 0, num(extent, "width"), num(extent, "height")};
  if (position != nullptr) {
    napi_value pos = Prop(env, window, position);
    g.x = num(pos, "x");
    g.y = num(pos, "y");
  }
  return g;
}

}  // namespace

WindowGeometry NodeBackend::ReadRect(const char* position, const char* size) const {
  napi_handle_scope scope;
  napi_open_handle_scope(runtime_.env, &scope);
  const WindowGeometry g = ReadWindowRect(runtime_.env, Window(), position, size);
  napi_close_handle_scope(runtime_.env, scope);
  return g;
}

WindowGeometry NodeBackend::Geometry() const {
  return Kept(Keeping(), state_.geometry, [this] { return ReadRect("logicalPosition", "logicalSize"); });
}
WindowGeometry NodeBackend::Size() const {
  // Has a slot of its own: x and y are 0 here and must not be handed out as a position by
  // Geometry().
  return Kept(Keeping(), state_.size, [this] { return ReadRect(nullptr, "logicalSize"); });
}
WindowGeometry NodeBackend::PhysicalGeometry() const {
  return Kept(Keeping(), state_.physical_geometry, [this] { return ReadRect("physicalPosition", "physicalSize"); });
}
WindowGeometry NodeBackend::PhysicalSize() const {
  return Kept(Keeping(), state_.physical_size, [this] { return ReadRect(nullptr, "physicalSize"); });
}

// The toolkit's window gives no scale factor of its own; its two sizes
// do, once the window has one.
float NodeBackend::ScaleFactor() const {
  const WindowGeometry logical = Size();
  const WindowGeometry physical = PhysicalSize();
  // Without a usable size in both units the factor is 1, which also avoids dividing by zero.
  // Otherwise the widths decide: 1920 physical over 1280 logical gives 1.5.
  if (logical.width < 1 || physical.width < 1) return 1;
  return physical.width / logical.width;
}

void NodeBackend::SetPhysicalPosition(float x, float y) {
  SetWindowValue("physicalPosition", Value::Struct({{"x", Value::Number(x)}, {"y", Value::Number(y)}}));
}

void NodeBackend::SetPhysicalSize(float width, float height) {
  SetWindowValue("physicalSize", Value::Struct({{"width", Value::Number(width)}, {"height", Value::Number(height)}}));
}

void NodeBackend::SetWindowValue(const char* name, const Value& value) {
  ForgetWindowState();
  napi_env env = runtime_.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  // The whole object is assigned in one step, so both members of a position or size reach the
  // toolkit together.
  napi_set_named_property(env, Window(), name, ToJs(env, runtime_, value));
  napi_close_handle_scope(env, scope);
}

void NodeBackend::SetPosition(float x, float y) {
  SetWindowValue("logicalPosition", Value::Struct({{"x", Value::Number(x)}, {"y", Value::Number(y)}}));
}

void NodeBackend::SetSize(float width, float height) {
  SetWindowValue("logicalSize", Value::Struct({{"width", Value::Number(width)}, {"height", Value::Number(height)}}));
}

std::unique_ptr<ComponentBackend> NodeBackendFactory::Create(std::string_view component) {
  napi_env env = runtime_.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  std::unique_ptr<ComponentBackend> out;
  try {
    napi_value defs = Deref(env, runtime_.definitions);
    std::string name(component);
    bool has = false;
    napi_has_named_property(env, defs, name.c_str(), &has);
    // Reading an unknown name would give undefined and fail later with a less clear message;
    // thrown here, it is logged below and the caller gets nullptr.
    if (!has) throw std::runtime_error("no such component");
    napi_value def = Prop(env, defs, name.c_str());
    napi_value create = Prop(env, def, "create");
    napi_value instance;
    Check(env, napi_call_function(env, def, create, 0, nullptr, &instance), "create");
    auto backend = std::make_unique<NodeBackend>(runtime_, instance);
    // Components that do not declare this property keep the default, and RedrawArea returns at
    // once for them.
    if (HasProperty(env, def, "exposed_serial")) backend->SetRedrawsExposedAreas();
    out = std::move(backend);
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Cannot create UI component {}: {}", component, e.what());
  }
  napi_close_handle_scope(env, scope);
  return out;
}

void NodeBackendFactory::RedrawExposedArea(int window_width, int window_height, const WindowGeometry& area) {
  for (NodeBackend* window : g_live_windows) {
    // The flag is tested first because it costs nothing, while IsVisible may have to ask the
    // toolkit.
    if (!window->RedrawsExposedAreas() || !window->IsVisible()) continue;
    const WindowGeometry size = window->PhysicalSize();
    // Windows are matched by size in device pixels alone, so two visible windows of 1280 by 720
    // both redraw the area. Rounding lets 1279.6 match 1280.
    if (std::lround(size.width) != window_width || std::lround(size.height) != window_height) continue;
    window->RedrawArea(area);
  }
}

}  // namespace brennvale::ui
