#pragma once

// Files dropped onto a stream window go to the host, into the folder under
// the drop point on the host's desktop (the host finds it). The window
// system reports each dropped file with the drop point; the files of one
// point that arrive before the UI loop turns form one batch, which goes to
// the file-transfer side once. When the host cannot take them there, the
// window shows a toast. Main thread unless noted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_host.h"

namespace brennvale::app {

// The toast's source text.
extern const char kDropRefusedText[];

struct DropBatch {
  int32_t x = 0, y = 0;  // in the host's desktop pixels
  std::vector<std::string> paths;
};

// A drop is sent only when every path is a regular file or a folder as
// lstat sees it (links are refused, as uploads refuse them) and it names at
// most kMaxCopyPaths.
enum class DroppedPaths { kAccepted, kTooMany, kNotFileOrFolder };
DroppedPaths CheckDroppedPaths(const std::vector<std::string>& paths);

// One dropped file; x and y in the window's logical pixels from its
// top-left corner.
void OnStreamFileDropped(StreamView& view, StreamViewHost& host, const std::string& path, double x, double y);
// The tick's pass: what the window system dropped on the view's window.
void TakeStreamFileDrops(StreamView& view, StreamViewHost& host);
// The batch's posted submission.
void SubmitDropBatch(StreamViewHost& host, const std::weak_ptr<ui::StreamWindow>& window,
                     const std::shared_ptr<gui_detail::RemoteSession>& session,
                     const std::shared_ptr<DropBatch>& batch, const std::shared_ptr<const std::string>& toast);
// Shows the text as the window's toast from a later turn of the UI loop,
// while the window exists. Callable from any thread.
void PostDropFailureToast(StreamViewHost& host, std::weak_ptr<ui::StreamWindow> window,
                          std::shared_ptr<const std::string> text);

}  // namespace brennvale::app
