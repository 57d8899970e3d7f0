#pragma once

// The addon side of the GUI host: main(args, startUi) runs the addon's
// program; startUi() calls install(), which takes the runtime objects from
// the host script and routes generated windows to the Node backend.

#include <node_api.h>

#include <functional>

#include "gui/ui_runtime/node_backend.h"

namespace brennvale::ui {

// The runtime the host installed, or nullptr before install().
const NodeRuntime* InstalledNodeRuntime();
// Asks the host to compile the markup and install the runtime (once; from
// inside main). False, with one line on stderr, when the UI cannot start.
bool StartUi();
// Runs the toolkit's pending events once; false when it asked to exit.
bool ProcessUiEvents();
// A full collection of the script engine's garbage (the host runs Node with
// its collector exposed), then a turn of the loop for the finalizers it
// queued; main thread, outside a callback of the loop.
void CollectGarbage();
// Lets go of the markup the host compiled when a window first needed it, so
// the next collection frees it; main thread. The next such window compiles
// it again.
void ReleaseUnusedMarkup();
// Has the markup of that component compiled now, if the host compiles it
// on first use and has not yet; main thread.
void PrepareComponent(const char* name);

// Builds the addon's exports: install(definitions, processEvents, newModel) and
// main(args, startUi) -> exit code, which calls run_main.
napi_value MakeHostExports(napi_env env, napi_value exports, int (*run_main)(int argc, char** argv));

}  // namespace brennvale::ui
