/*
 * Keeps the arguments of the latest SetDisplays call, while SetSelectedDisplay appends to a
 * history, so a test can tell a full rebuild of the tabs from a mere change of selection.
 */
#pragma once

// A stand-in for the stream window's title strip that records what the
// renderer asked of it and answers a set hover.

#include <string>
#include <vector>

#include "video_frames/display_tabs.h"

namespace brennvale::testing {

class RecordingStreamTitleView : public StreamTitleView {
 public:
  void SetDisplays(const std::vector<std::string>& short_names, const std::vector<std::string>& full_names,
                   int selected, bool can_open, const std::string& open_label, const std::string& open_help,
                   ActivateDisplay activate) override {
    this->short_names = short_names;
    this->full_names = full_names;
    this->selected = selected;
    this->can_open = can_open;
    this->open_label = open_label;
    this->open_help = open_help;
    this->activate = std::move(activate);
    ++rebuilds;
  }
  void SetSelectedDisplay(int index, bool animated) override {
    // The selected field is left alone: it holds what the last SetDisplays passed, and later
    // changes are found here in call order.
    selections.push_back(index);
    last_animated = animated;
  }
  HoveredTab HoveredDisplayTab() const override { return hover; }

  std::vector<std::string> short_names, full_names;
  int selected = -1;
  bool can_open = false;
  std::string open_label, open_help;
  ActivateDisplay activate;
  int rebuilds = 0;
  std::vector<int> selections;
  bool last_animated = false;
  // Set by the test; HoveredDisplayTab returns it unchanged.
  HoveredTab hover;
};

}  // namespace brennvale::testing
