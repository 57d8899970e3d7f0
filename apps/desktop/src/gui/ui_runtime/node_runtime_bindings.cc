#include "gui/ui_runtime/node_runtime_bindings.h"

#include <uv.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/ui_runtime/motion_preference.h"
#include "logging/app_logger.h"

namespace brennvale::ui {
namespace {

NodeRuntime g_runtime;
bool g_installed = false;
napi_env g_env = nullptr;
napi_ref g_start_ui = nullptr;  // startUi() -> bool, from main's caller
std::thread::id g_main_thread;  // the script engine's
int (*g_run_main)(int, char**) = nullptr;

napi_value Install(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  if (argc < 3) {
    napi_throw_type_error(env, nullptr, "install(definitions, processEvents, newModel)");
    return undefined;
  }
  g_runtime.env = env;
  g_main_thread = std::this_thread::get_id();
  napi_create_reference(env, argv[0], 1, &g_runtime.definitions);
  napi_create_reference(env, argv[1], 1, &g_runtime.process_events);
  napi_create_reference(env, argv[2], 1, &g_runtime.new_model);
  napi_valuetype type = napi_undefined;
  if (argc >= 4 && napi_typeof(env, argv[3], &type) == napi_ok && type == napi_function) {
    napi_create_reference(env, argv[3], 1, &g_runtime.release_markup);
  }
  g_installed = true;
  SetBackendFactory(std::make_shared<NodeBackendFactory>(g_runtime));
  FollowSystemMotionSetting(platform::GSettingsAnimationSetting());
  return undefined;
}

napi_value Main(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  g_env = env;
  if (argc == 2) napi_create_reference(env, argv[1], 1, &g_start_ui);
  std::vector<std::string> args;
  uint32_t n = 0;
  if (argc >= 1) napi_get_array_length(env, argv[0], &n);
  for (uint32_t i = 0; i < n; ++i) {
    napi_value e;
    napi_get_element(env, argv[0], i, &e);
    size_t len = 0;
    napi_get_value_string_utf8(env, e, nullptr, 0, &len);
    std::string s(len, '\0');
    napi_get_value_string_utf8(env, e, s.data(), len + 1, &len);
    args.push_back(std::move(s));
  }
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  const int code = g_run_main ? g_run_main(static_cast<int>(args.size()), cargs.data()) : 1;
  // Windows created by main are gone; back to in-memory windows.
  SetBackendFactory(nullptr);
  FollowSystemMotionSetting(nullptr);
  napi_value result;
  napi_create_int32(env, code, &result);
  return result;
}

// Clears the exception a failed call left, and logs `what` unless empty.
void ClearException(napi_env env, std::string_view what) {
  napi_value exc;
  napi_get_and_clear_last_exception(env, &exc);
  if (!what.empty()) BV_LOG_ERROR("{}", what);
}

// Calls a function the UI host handed over, with no arguments; a throw is
// cleared and logged as `threw` (unless empty). Within an open handle scope.
bool CallHostFunction(napi_env env, napi_ref function, napi_value* result, std::string_view threw) {
  napi_value fn, global;
  napi_get_reference_value(env, function, &fn);
  napi_get_global(env, &global);
  if (napi_call_function(env, global, fn, 0, nullptr, result) == napi_ok) return true;
  ClearException(env, threw);
  return false;
}

}  // namespace

const NodeRuntime* InstalledNodeRuntime() { return g_installed ? &g_runtime : nullptr; }

bool StartUi() {
  if (g_installed) return true;
  if (!g_env || !g_start_ui) return false;
  napi_handle_scope scope;
  napi_open_handle_scope(g_env, &scope);
  napi_value result;
  bool started = false;
  if (CallHostFunction(g_env, g_start_ui, &result, "")) napi_get_value_bool(g_env, result, &started);
  napi_close_handle_scope(g_env, scope);
  return started && g_installed;
}

// The program runs inside one call from the host script, so Node's own
// event loop never turns on its own. Node defers the finalizers of
// collected objects (the toolkit's window and image handles among them) to
// that loop: without a turn now and then, every such handle stayed in
// memory for good. Not from inside the loop itself (a callback of it).
void TurnNodeEventLoop(napi_env env) {
  static bool turning = false;
  uv_loop_t* loop = nullptr;
  if (turning || napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return;
  turning = true;
  uv_run(loop, UV_RUN_NOWAIT);
  turning = false;
}

bool ProcessUiEvents() {
  if (!g_installed) return false;
  napi_env env = g_runtime.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value result;
  bool keep = true;
  if (CallHostFunction(env, g_runtime.process_events, &result, "UI event processing threw")) {
    // The toolkit's pump answers 1 once its loop was asked to exit.
    int32_t code = 0;
    if (napi_get_value_int32(env, result, &code) == napi_ok) keep = code != 1;
  }
  napi_close_handle_scope(env, scope);
  // A closed window leaves the screen with its component, not before.
  if (TakeReleasedWindows())
    CollectGarbage();
  else
    TurnNodeEventLoop(env);
  return keep;
}

void ReleaseUnusedMarkup() {
  if (!g_installed || !g_runtime.release_markup) return;
  napi_env env = g_runtime.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value result;
  CallHostFunction(env, g_runtime.release_markup, &result, "Releasing the UI markup threw");
  napi_close_handle_scope(env, scope);
}

void PrepareComponent(const char* name) {
  if (!g_installed || std::this_thread::get_id() != g_main_thread) return;
  napi_env env = g_runtime.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value defs;
  bool has = false;
  if (napi_get_reference_value(env, g_runtime.definitions, &defs) != napi_ok ||
      napi_has_named_property(env, defs, name, &has) != napi_ok) {
    ClearException(env, "Preparing the UI component " + std::string(name) + " failed");
  }
  napi_close_handle_scope(env, scope);
}

void CollectGarbage() {
  if (!g_installed) return;
  napi_env env = g_runtime.env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value global, gc, result;
  napi_valuetype type = napi_undefined;
  napi_get_global(env, &global);
  if (napi_get_named_property(env, global, "gc", &gc) == napi_ok && napi_typeof(env, gc, &type) == napi_ok &&
      type == napi_function && napi_call_function(env, global, gc, 0, nullptr, &result) != napi_ok) {
    ClearException(env, "The script engine's collection threw");
  }
  napi_close_handle_scope(env, scope);
  TurnNodeEventLoop(env);
}

napi_value MakeHostExports(napi_env env, napi_value exports, int (*run_main)(int, char**)) {
  g_run_main = run_main;
  napi_value fn;
  napi_create_function(env, "install", NAPI_AUTO_LENGTH, Install, nullptr, &fn);
  napi_set_named_property(env, exports, "install", fn);
  napi_create_function(env, "main", NAPI_AUTO_LENGTH, Main, nullptr, &fn);
  napi_set_named_property(env, exports, "main", fn);
  return exports;
}

}  // namespace brennvale::ui
