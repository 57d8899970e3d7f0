#pragma once

// Native cursors that record each request and answer with its mode (or a
// fixed answer the test sets).

#include <optional>
#include <vector>

#include "gui/stream/window_system/native_stream_cursor.h"

namespace brennvale::testing {

class RecordingNativeCursors : public NativeStreamCursors {
 public:
  struct Applied {
    NativeView view;
    NativeCursorRequest request;
  };
  int32_t ApplyNativeStreamCursor(NativeView view, const NativeCursorRequest& request) override {
    applied.push_back({view, request});
    return answer.value_or(request.mode);
  }
  void RemoveNativeStreamCursor(NativeView view) override { removed.push_back(view); }

  std::vector<Applied> applied;
  std::vector<NativeView> removed;
  std::optional<int32_t> answer;
};

}  // namespace brennvale::testing
