#pragma once

// What the whole-text checks of the application's windows share: the
// widest values the program takes, and a survey of a window in each of the
// twelve languages (gui/ui_runtime/testing/text_fit_survey.h).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gui/application/gui_application.h"
#include "gui/main_window/password_change.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/text_fit_survey.h"

namespace brennvale::testing {

// The widest LAN endpoints a listener is shown under: a full IPv4 and a
// full IPv6 address with the highest port.
inline constexpr const char* kIpv4Endpoint = "255.255.255.255:65535";
inline constexpr const char* kIpv6Endpoint = "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:65535";
// A self-hosted server's host, which the offline error names.
inline constexpr const char* kServerHost = "signal.brennvale.example.org";

// The widest text of `length` characters of `alphabet` at a font.
inline std::string Widest(ui::TextMeasureWindow& measure, std::string_view alphabet, size_t length, float size,
                          int weight, float spacing = 0) {
  measure.set_font_size(size);
  measure.set_font_weight(weight);
  measure.set_letter_spacing(spacing);
  char widest = alphabet.front();
  float most = -1;
  for (char c : alphabet) {
    measure.set_text(std::string(1, c));
    if (const float w = measure.get_natural_width(); w > most) most = w, widest = c;
  }
  return std::string(length, widest);
}

struct WidestValues {
  // The password's widest characters at its length, as the home page draws it.
  std::string password;
  // A nine-digit ID of the widest digit, as the home page draws it.
  std::string id;
  // A host name's 64 characters (HOST_NAME_MAX), of the widest letter.
  std::string name;
};

inline WidestValues MeasureWidestValues(ui::TextMeasureWindow& measure) {
  WidestValues v;
  v.password = Widest(measure, PasswordChange::kAlphabet, 6, 16, 600, 1.2f);
  const std::string digits = Widest(measure, "0123456789", 3, 30, 700, 1);
  v.id = digits + " " + digits + " " + digits;
  v.name = Widest(measure, PasswordChange::kAlphabet, 64, 13, 600);
  return v;
}

// What each whole-text suite sets up first: the Node runtime, and the
// widest values measured by `measure_`, which stays for the suite's own
// measures until the suite ends.
class WholeTextsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    measure_ = ui::TextMeasureWindow::create();
    ASSERT_NE(measure_, nullptr);
    widest_ = MeasureWidestValues(*measure_);
  }
  static void TearDownTestSuite() { measure_.reset(); }

  static inline std::shared_ptr<ui::TextMeasureWindow> measure_;
  static inline WidestValues widest_;
};

// Surveys a window at the screen's origin in each language: `fill(language)`
// words and fills it as the application would. The cuts no reviewed entry
// allows, one per line headed by `state` and the language; the picture of
// each language where one was found goes to $BV_UI_SCREENSHOT_DIR as
// `shot`_<language>.png. Where `line_area` is
// given, only the texts that start inside the box it finds are surveyed.
template <typename Fill>
std::string SurveyInEveryLanguage(ui::ComponentBackend& window, int width, int height, const std::string& state,
                                  const std::string& shot, std::span<const ui::testing::ReviewedCut> reviewed,
                                  Fill fill, std::function<ui::testing::Box(const ui::Image&)> line_area = {}) {
  ui::testing::TextFitSurvey survey(window, width, height);
  if (line_area) survey.LimitTo(std::move(line_area));
  const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
  std::string found;
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    fill(language);
    const std::string code(GuiApplication::LanguageOptions()[language].code);
    const std::string here = survey.Unreviewed(state + " in " + code, reviewed);
    found += here;
    if (survey.blind()) break;
    // Pictures of what was found only: one of every passing survey cost a
    // sixth of the run.
    if (dir && !here.empty())
      ui::testing::WritePng(survey.picture(), std::string(dir) + "/" + shot + "_" + code + ".png");
  }
  return found;
}

}  // namespace brennvale::testing
