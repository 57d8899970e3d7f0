/*
 * Makes PulseAudio's asynchronous API synchronous. A threaded main loop runs the callbacks on its
 * own thread, while each public call takes the loop's lock, starts an operation and sleeps in Wait
 * until that operation ends. Callbacks put their answer into a Result or Collect on the caller's
 * stack and signal the loop to wake the caller. Connect must have brought the context to the ready
 * state before a client is handed out, and the destructor stops the thread before it releases
 * anything.
 */
#include "platform/linux/pulse_client.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <chrono>

namespace brennvale {
namespace {

std::map<std::string, std::string> Properties(const pa_proplist* list) {
  std::map<std::string, std::string> out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // pa_proplist_gets returns null for a value that is not text, and such entries are left out.
    if (const char* value = pa_proplist_gets(list, key)) out.emplace(key, value);
  }
  return out;
}

// Gathers the entries of a list query, whose callback runs once per entry and once more at the
// end. It carries the loop because the callback has to signal it.
template <typename T>
struct Collect {
  pa_threaded_mainloop* loop;
  std::vector<T> items;
};

// Answer of a query with a single reply. `success` starts false, so an operation that ends without
// its callback counts as failed.
struct Result {
  explicit Result(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool success = false;
  uint32_t index = PA_INVALID_INDEX;
  std::string text;
};

void OnSuccess(pa_context*, int success, void* user_data) {
  auto* result = static_cast<Result*>(user_data);
  result->success = success != 0;
  pa_threaded_mainloop_signal(result->loop, 0);
}

void OnIndex(pa_context*, uint32_t index, void* user_data) {
  auto* result = static_cast<Result*>(user_data);
  result->index = index;
  // The server reports a refused module as PA_INVALID_INDEX, not through a separate flag.
  result->success = index != PA_INVALID_INDEX;
  pa_threaded_mainloop_signal(result->loop, 0);
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* user_data) {
  auto* result = static_cast<Result*>(user_data);
  if (info && info->default_sink_name) {
    result->text = info->default_sink_name;
    result->success = true;
  }
  pa_threaded_mainloop_signal(result->loop, 0);
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* user_data) {
  auto* collect = static_cast<Collect<PulseClient::Sink>*>(user_data);
  // `eol` is 0 for an entry, positive after the last one and negative on an error; `info` is only
  // usable in the first case. Its strings belong to the library and are copied here, before the
  // callback returns.
  if (eol == 0 && info) {
    collect->items.push_back({info->index, info->name ? info->name : "",
                              info->description ? info->description : "",
                              info->monitor_source_name ? info->monitor_source_name : "", info->owner_module,
                              Properties(info->proplist)});
  }
  // Signalling for each entry is harmless: Wait wakes, sees the operation still running and sleeps
  // again.
  pa_threaded_mainloop_signal(collect->loop, 0);
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* user_data) {
  auto* collect = static_cast<Collect<PulseClient::Source>*>(user_data);
  if (eol == 0 && info) {
    collect->items.push_back({info->index, info->name ? info->name : "",
                              info->description ? info->description : "", info->owner_module});
  }
  pa_threaded_mainloop_signal(collect->loop, 0);
}

void OnSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* user_data) {
  auto* collect = static_cast<Collect<PulseClient::SinkInput>*>(user_data);
  if (eol == 0 && info) collect->items.push_back({info->index, info->sink, Properties(info->proplist)});
  pa_threaded_mainloop_signal(collect->loop, 0);
}

// Wakes both the loop in Connect and any Wait in progress, so a lost connection does not leave a
// caller asleep.
void OnContextState(pa_context*, void* user_data) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user_data), 0);
}

struct Lock {
  explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
  ~Lock() { pa_threaded_mainloop_unlock(loop); }
  pa_threaded_mainloop* loop;
};

}  // namespace

std::unique_ptr<PulseClient> PulseClient::Connect(const std::string& client_name, std::string* error) {
  std::unique_ptr<PulseClient> client(new PulseClient());
  client->loop_ = pa_threaded_mainloop_new();
  if (!client->loop_) {
    if (error) *error = "cannot create a PulseAudio main loop";
    return nullptr;
  }
  client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), client_name.c_str());
  if (!client->context_) {
    if (error) *error = "cannot create a PulseAudio context";
    return nullptr;
  }
  // Set before connecting so that no state change passes without a signal.
  pa_context_set_state_callback(client->context_, OnContextState, client->loop_);
  // PA_CONTEXT_NOAUTOSPAWN makes the attempt fail, rather than start a daemon, when no server is
  // running.
  if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(client->loop_) < 0) {
    if (error) *error = pa_strerror(pa_context_errno(client->context_));
    return nullptr;
  }
  // Declared after `client` on purpose: on an early return the lock is released first, and the
  // destructor can then stop the loop, which must not be done while holding the lock.
  Lock lock(client->loop_);
  while (true) {
    const pa_context_state_t state = pa_context_get_state(client->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      if (error) *error = pa_strerror(pa_context_errno(client->context_));
      return nullptr;
    }
    // Gives up the lock while sleeping and holds it again on return. The state is read under the
    // lock, so a change cannot slip in between the check and the wait.
    pa_threaded_mainloop_wait(client->loop_);
  }
  return client;
}

// Also cleans up after a Connect that failed halfway, hence the null checks. Stopping joins the
// loop's thread, so the context can be released without the lock; the loop is freed last because
// the context uses its API.
PulseClient::~PulseClient() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// Called with the loop locked.
bool PulseClient::Wait(pa_operation* operation) {
  // The library returns a null operation when it could not start the request.
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      // Cancelling ensures that the callback will not run later, when the caller's Result or
      // Collect is gone.
      pa_operation_cancel(operation);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  // Done means only that the exchange finished; whether the server agreed is in Result::success,
  // so callers check both.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

bool PulseClient::Connected() {
  Lock lock(loop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::optional<std::string> PulseClient::DefaultSinkName() {
  // Declared before the lock, so it outlives the locked section in which the callback may write to
  // it. The other calls keep the same order.
  Result result{loop_};
  Lock lock(loop_);
  if (!Wait(pa_context_get_server_info(context_, OnServerInfo, &result)) || !result.success) return std::nullopt;
  return result.text;
}

std::vector<PulseClient::Sink> PulseClient::Sinks() {
  Collect<Sink> collect{loop_, {}};
  Lock lock(loop_);
  // The outcome of Wait is not reported: after a failure the list holds whatever arrived, possibly
  // nothing. Sources and SinkInputs behave alike.
  Wait(pa_context_get_sink_info_list(context_, OnSink, &collect));
  return collect.items;
}

std::vector<PulseClient::Source> PulseClient::Sources() {
  Collect<Source> collect{loop_, {}};
  Lock lock(loop_);
  Wait(pa_context_get_source_info_list(context_, OnSource, &collect));
  return collect.items;
}

std::vector<PulseClient::SinkInput> PulseClient::SinkInputs() {
  Collect<SinkInput> collect{loop_, {}};
  Lock lock(loop_);
  Wait(pa_context_get_sink_input_info_list(context_, OnSinkInput, &collect));
  return collect.items;
}

std::optional<uint32_t> PulseClient::LoadModule(const std::string& name, const std::string& arguments) {
  Result result{loop_};
  Lock lock(loop_);
  if (!Wait(pa_context_load_module(context_, name.c_str(), arguments.c_str(), OnIndex, &result)) ||
      !result.success) {
    return std::nullopt;
  }
  return result.index;
}

bool PulseClient::UnloadModule(uint32_t index) {
  Result result{loop_};
  Lock lock(loop_);
  return Wait(pa_context_unload_module(context_, index, OnSuccess, &result)) && result.success;
}

bool PulseClient::MoveSinkInput(uint32_t input, const std::string& sink_name) {
  Result result{loop_};
  Lock lock(loop_);
  return Wait(pa_context_move_sink_input_by_name(context_, input, sink_name.c_str(), OnSuccess, &result)) &&
         result.success;
}

bool PulseClient::SetDefaultSink(const std::string& sink_name) {
  Result result{loop_};
  Lock lock(loop_);
  return Wait(pa_context_set_default_sink(context_, sink_name.c_str(), OnSuccess, &result)) && result.success;
}

}  // namespace brennvale
