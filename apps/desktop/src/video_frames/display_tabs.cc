/*
 * Passes the renderer's tab calls on to the title view, if one is set.
 */
#include "video_frames/display_tabs.h"

#include <utility>

namespace brennvale {

bool DisplayTabs::SetDisplayTabs(const std::vector<std::string>& short_names,
                                 const std::vector<std::string>& full_names, int selected, bool can_open,
                                 const std::string& open_label, const std::string& open_help,
                                 ActivateDisplay activate) {
  // False means that the view was not called and its tabs are unchanged.
  if (!view_ || short_names.size() != full_names.size()) return false;
  view_->SetDisplays(short_names, full_names, selected, can_open, open_label, open_help, std::move(activate));
  return true;
}

void DisplayTabs::SelectDisplayTab(int index) {
  if (view_) view_->SetSelectedDisplay(index, true);
}

// Without a view the answer is x -1, y 0 and index -1, the index also used outside the tabs.
HoveredTab DisplayTabs::HoveredDisplayTab() const { return view_ ? view_->HoveredDisplayTab() : HoveredTab{}; }

}  // namespace brennvale
