// Entry of the Node-hosted UI tests: the host script calls main(args).
#include <gtest/gtest.h>
#include <node_api.h>

#include "gui/ui_runtime/node_runtime_bindings.h"

namespace {

int RunTests(int argc, char** argv) {
  if (!brennvale::ui::StartUi()) return 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

napi_value Init(napi_env env, napi_value exports) { return brennvale::ui::MakeHostExports(env, exports, RunTests); }

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
