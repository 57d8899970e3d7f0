#pragma once

// Another application's copy and paste on an installation box's display,
// through xclip: what a person copies there and what a paste there gets.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/desktop_services.h"
#include "tests/program/testing/installation_box.h"

namespace brennvale::testing {

// Copies made with xclip, each keeping its selection until Clear (or the
// destructor).
class BoxClipboard {
 public:
  BoxClipboard() = default;
  ~BoxClipboard() { Clear(); }
  BoxClipboard(const BoxClipboard&) = delete;
  BoxClipboard& operator=(const BoxClipboard&) = delete;

  // xclip copies `text` on the display of `box`; false when it did not start.
  bool Copy(const InstallationBox& box, const std::string& text) {
    char path[] = "/tmp/bv_box_clipboard_XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return false;
    paths_.push_back(path);
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    if (!written) return false;
    ChildProcess::Options options;
    options.env = {"DISPLAY=" + box.display()};
    ChildProcess writer;
    if (!writer.Start({"xclip", "-quiet", "-i", "-selection", "clipboard", path}, options)) return false;
    writers_.push_back(std::move(writer));
    return true;
  }

  void Clear() {
    for (ChildProcess& writer : writers_) writer.Stop();
    writers_.clear();
    for (const std::string& path : paths_) unlink(path.c_str());
    paths_.clear();
  }

 private:
  std::vector<ChildProcess> writers_;
  std::vector<std::string> paths_;
};

// What a paste on the display of `box` gets; empty when nothing answered.
inline std::string PasteOn(InstallationBox& box) {
  using namespace std::chrono_literals;
  const InstallationBox::RunResult r = box.Run("xclip -o -selection clipboard", 5s);
  std::string text;
  for (const std::string& line : r.lines) text += (text.empty() ? "" : "\n") + line;
  return r.status == 0 ? text : std::string();
}

}  // namespace brennvale::testing
