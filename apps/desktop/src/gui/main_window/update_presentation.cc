#include "gui/main_window/update_presentation.h"

#include "i18n/translation.h"

namespace brennvale {

UpdatePresentation PresentUpdate(int32_t state, int32_t progress, bool retry_available, const std::string& error,
                                 int32_t language) {
  UpdatePresentation shown;
  shown.retry_available = retry_available;
  shown.in_progress = state == 1 || state == 2;
  shown.failed = state == 4;
  if (shown.in_progress) {
    shown.status_text = LocalizeText("update_preparing", language);
    if (state == 1) {
      // Appended piece by piece: g++ 12 -O3 reports a false -Wrestrict on " " + std::to_string(...).
      shown.status_text += ' ';
      shown.status_text += std::to_string(progress);
      shown.status_text += '%';
    }
  } else if (shown.failed) {
    shown.status_text =
        LocalizeText(retry_available ? "update_install_failed" : "update_install_failed_manual", language) + "\n" +
        error;
  }
  return shown;
}

}  // namespace brennvale
