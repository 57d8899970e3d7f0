#pragma once

// The display tabs of a stream window's title strip as the renderer drives
// them: one tab per remote display, a click switches to it and "↗" opens it
// in a window of its own. The strip itself is the title view's; a renderer
// without one (a detached display window) ignores the calls.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brennvale {

// Where the mouse is over the tab strip: x and y from the content's top
// left; index -1 over the "↗" button or outside the tabs.
struct HoveredTab {
  float x = -1;
  float y = 0;
  int index = -1;
  bool operator==(const HoveredTab&) const = default;
};

// activate(index, open): open is true for the "↗" button.
using ActivateDisplay = std::function<void(int, bool)>;

class StreamTitleView {
 public:
  virtual ~StreamTitleView() = default;
  // short_names and full_names are of equal length.
  virtual void SetDisplays(const std::vector<std::string>& short_names, const std::vector<std::string>& full_names,
                           int selected, bool can_open, const std::string& open_label, const std::string& open_help,
                           ActivateDisplay activate) = 0;
  virtual void SetSelectedDisplay(int index, bool animated) = 0;
  virtual HoveredTab HoveredDisplayTab() const = 0;
};

// The renderer's tab operations; main thread.
class DisplayTabs {
 public:
  void SetTitleView(std::shared_ptr<StreamTitleView> view) { view_ = std::move(view); }
  const std::shared_ptr<StreamTitleView>& title_view() const { return view_; }

  // Names of unequal length are refused: a tab and its tooltip must match.
  bool SetDisplayTabs(const std::vector<std::string>& short_names, const std::vector<std::string>& full_names,
                      int selected, bool can_open, const std::string& open_label, const std::string& open_help,
                      ActivateDisplay activate);
  void SelectDisplayTab(int index);
  HoveredTab HoveredDisplayTab() const;

 private:
  std::shared_ptr<StreamTitleView> view_;
};

}  // namespace brennvale
