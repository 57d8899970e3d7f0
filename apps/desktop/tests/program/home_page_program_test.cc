// Two installations of the built program as two people have them (each in
// a mount namespace of its own with its own home, Xvfb and session bus with
// gnome-keyring, both on our signalling server), the host without a stored
// identity. The host's user reads the ID and password off the home page,
// copies both (read back with xclip on the host's display) and the
// controller's user types them into the connect page; the host ends the
// session from its controllers panel. Then the password is changed by hand,
// drawn at random and changed once more while the server withholds its
// reply (a fault switch of the server: the change is made, the answer
// lost): each time the page shows the new password, the old one is refused
// at the controller's prompt and the new one gets in. A restart of the host
// in the same home keeps its ID and password. The settings page is filled
// from config.ini, saved and applied as a user does it, and says so when
// config.ini cannot be written; pointed at a second server, an installation
// shows that server's history.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_center/config_center.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/translation.h"
#include "testing/desktop_services.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"
#include "updates/maintenance_status.h"
#include "updates/testing/https_test_server.h"
#include "updates/testing/test_release_key.h"
#include "updates/update_envelope.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr int kHostWidth = 1280, kHostHeight = 720;
// The host's home page, relative to its main window: the local desktop
// card's ID text and buttons (card at 568, 146).
constexpr int kIdLeft = 588, kIdTop = 216, kIdRight = 818, kIdBottom = 262;
constexpr int kCopyIdX = 843, kCopyIdY = 239;
constexpr int kEyeX = 765, kRefreshX = 792, kChangeX = 819, kCopyPasswordX = 846, kPasswordRowY = 311;
// The password's value box in its row.
constexpr int kPasswordLeft = 656, kPasswordTop = 290, kPasswordWidth = 86, kPasswordHeight = 42;
constexpr uint32_t kIdColour = 0x111827, kPlaceholderColour = 0x64748b, kErrorText = 0xdc2626;
constexpr uint32_t kAmberPill = 0xfef3c7, kDanger = 0xd92d20, kNoticeButton = 0x2563eb, kGranted = 0x22c55e,
                   kOnline = 0x22c55e, kOffline = 0xcbd5e1;

// What another application pastes from the X clipboard of `display`;
// "<failed>" when nothing answered.
std::string Paste(const std::string& display, const std::string& target = "") {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
  brennvale::testing::ChildProcess reader;
  brennvale::testing::ChildProcess::Options options;
  options.stdout_fd = out[1];
  options.stderr_fd = out[1];
  options.env = {"DISPLAY=" + display};
  std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  const bool started = reader.Start(argv, options);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; started && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  const int status = started ? reader.Wait(5s) : -2;
  return status == 0 ? text : "<failed " + std::to_string(status) + ">" + text;
}

// Keeps `shot` in $BV_UI_SCREENSHOT_DIR when set; says where.
std::string SaveShot(const ui::Image& shot, const std::string& name) {
  const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
  if (!dir) return "";
  ui::testing::WritePng(shot, std::string(dir) + "/" + name);
  return " (" + std::string(dir) + "/" + name + ")";
}

class HomePageProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    // The typed and the random change are answered; the third is made but
    // its reply is lost.
    signalling_.server_args = {"--fault-withhold-password-change-replies-after=2"};
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
  }
  void TearDown() override {
    other_box_.Stop();
    controller_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
  }

  // The box of one installation in `session`'s home, its configuration
  // written for the server.
  InstallationBox::Options BoxOptions(ProgramSession& session, const std::string& instance, int height) {
    EXPECT_EQ(session.WriteConfig(server_->LocalhostUrl()), "");
    InstallationBox::Options options;
    options.home = session.home().string();
    // BV_PROGRAM_UNDER_TEST runs another build of the program (a Release
    // build, for the idle figures).
    const char* program = std::getenv("BV_PROGRAM_UNDER_TEST");
    options.program = program && *program ? program : BRENNVALE_EXE;
    options.shared = {signalling_.pki->dir()};
    options.shared.insert(options.shared.end(), box_shared_.begin(), box_shared_.end());
    options.env = box_env_;
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    return options;
  }
  void StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& instance, int height,
                         bool screen_reader = false, bool keyring = true, bool xtest = true) {
    InstallationBox::Options options = BoxOptions(session, instance, height);
    options.screen_reader = screen_reader;
    options.keyring = keyring;
    options.xtest = xtest;
    ASSERT_EQ(box.Start(options), "");
    session.AdoptProgram(box.program_pid());
  }
  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }
  // What the next boxes see besides the server's files, and their
  // environment.
  std::vector<std::string> box_shared_, box_env_;

  // The host without a stored identity, its main window shown and the ID
  // the server assigned to its first login; the host's display in use.
  void StartHostSignedIn(ShownWindow* host_main, std::string* id, bool keyring = true) {
    ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "BvPageHost", kHostHeight, true, keyring));
    UseDisplay(host_box_);
    ASSERT_EQ(host_.WaitForMainWindow(host_main), "");
    ASSERT_TRUE(host_.WaitWhileTicking([&] { return !(*id = AssignedId()).empty(); }, 40s)) << server_->Output();
  }

  // The first ID the server logged in, other than `other_than`.
  std::string AssignedId(const std::string& other_than = "") const {
    const std::string output = server_->Output();
    static constexpr std::string_view kUser = "User ", kLoggedIn = " logged in on connection";
    for (size_t at = output.find(kUser); at != std::string::npos; at = output.find(kUser, at + 1)) {
      const std::string id = output.substr(at + kUser.size(), 9);
      if (id.size() == 9 && id != other_than && id.find_first_not_of("0123456789") == std::string::npos &&
          output.compare(at + kUser.size() + 9, kLoggedIn.size(), kLoggedIn) == 0)
        return id;
    }
    return std::string();
  }

  // Clicks a host page button and reads back what it copied.
  std::string CopyFromHostPage(const ShownWindow& main, int x, int y, const std::string& unlike = "") {
    std::string copied;
    host_.WaitWhileTicking([&] {
      ui::testing::ClickAt(main.x + x, main.y + y);
      copied = Paste(host_box_.display());
      return copied.rfind("<failed", 0) != 0 && !copied.empty() && copied != unlike;
    }, 30s);
    return copied;
  }

  // The host's page password, once it is no longer `old`.
  std::string PagePassword(const ShownWindow& main, const std::string& old = "") {
    return CopyFromHostPage(main, kCopyPasswordX, kPasswordRowY, old);
  }

  // Types a new password into the host's change dialog and confirms it.
  void ChangePasswordOnHost(const ShownWindow& main, const std::string& password) {
    ASSERT_TRUE(ui::testing::ClickAt(main.x + kChangeX, main.y + kPasswordRowY));
    ui::testing::Box card;
    ASSERT_TRUE(host_.WaitWhileTicking([&] {
      const ui::Image shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
      card = ui::testing::FindColour(shot, main.x + 280, main.y + 150, main.x + 620, main.y + 450, 0xffffff, 0, 300);
      return card.found() && card.right - card.left >= 300;
    }, 20s)) << "no password dialog";
    // The input took the focus when the dialog opened.
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::TypeText(password));
    ASSERT_TRUE(ui::testing::ClickAt(card.left + 24 + 60, card.bottom - 24 - 17));
  }

  // How often the server has seen `line`.
  size_t ServerSaid(const std::string& line) const {
    return testing::CountOf(server_->Output(), line);
  }

  // How often the host's log has `line`.
  size_t HostLogged(const std::string& line) const {
    return testing::CountOf(host_.Log(), line);
  }
  static constexpr char kRejectedLine[] =
      "Reject controller: trusted device verification required; reason=public_key_not_trusted";

  // How often the controller's log has `line`.
  size_t ControllerLogged(const std::string& line) const {
    const std::string log = acting_->Log();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  // Types `password` into the controller's prompt once its card has settled
  // (it grows when an error line appears) and presses Return; again if the
  // program did not take it.
  // `refused` is the server's count of wrong passwords just before.
  std::string SubmitPassword(const std::string& password, size_t* refused, bool remember = false) {
    const ShownWindow& main = *acting_main_;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ui::testing::Box card, last;
      const bool settled = acting_->WaitWhileTicking([&] {
        const bool found =
            acting_->FindPromptCard(ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight),
                                       main, &card);
        const bool same = found && last.found() && card.left == last.left && card.top == last.top &&
                          card.right == last.right && card.bottom == last.bottom;
        last = card;
        return same;
      }, 60s);
      if (!settled) {
        return "no password prompt" + SaveShot(ui::testing::GrabScreen(ProgramSession::kScreenWidth,
                                                                      ProgramSession::kScreenHeight),
                                               "controller_no_prompt.png");
      }
      const size_t submitted = ControllerLogged("Submitting connection password");
      *refused = ServerSaid("gave a wrong password");
      if (remember && attempt == 0) {
        Element box;
        if (!WaitForElement("", "Remember password", &box, 10s, true)) return "no remember box: " + ElementDump(true);
        if (!ui::testing::ClickAt(box.cx(), box.cy())) return "ticking remember";
      }
      if (ProgramSession::EnterPassword(main, card, password) != "") return "typing the password";
      if (acting_->WaitWhileTicking([&] { return ControllerLogged("Submitting connection password") > submitted; },
                                       5s))
        return "";
    }
    return "the prompt did not take \"" + password + "\"";
  }

  // The controller's user types the host's ID into the connect page and
  // gives the prompt each of `passwords` in turn: all but the last must be
  // refused with the prompt's wrong-password text, the last must open a
  // stream window. Empty when it went so; what did not otherwise.
  // With `untrusted` the last one must instead end in the notice that the
  // host does not trust this device yet, which the user then confirms.
  std::string ControllerTries(const std::string& id, const std::vector<std::string>& passwords,
                              bool remember = false, bool untrusted = false) {
    UseDisplay(*acting_box_);
    const ShownWindow& main = *acting_main_;
    if (!acting_->WaitWhileTicking([&] { return acting_->WindowsOf().size() == 1; }, 20s))
      return "a stream window is still open";
    if (std::string error = acting_->WaitForConnectPage(main); !error.empty()) {
      return "no connect page" + SaveShot(ui::testing::GrabScreen(ProgramSession::kScreenWidth,
                                                                 ProgramSession::kScreenHeight),
                                          "controller_no_connect_page.png");
    }
    // The field keeps the last ID typed: the user selects it and types over.
    if (!ui::testing::ClickAt(main.x + ProgramSession::kIdFieldX, main.y + ProgramSession::kIdFieldY) ||
        !ui::testing::FocusWindowUnderPointer() || !ui::testing::PressKey("ctrl+a") || !ui::testing::TypeText(id) ||
        !ui::testing::PressKey("Return"))
      return "typing the ID";
    for (size_t i = 0; i < passwords.size(); ++i) {
      size_t refused_before = 0;
      if (std::string error = SubmitPassword(passwords[i], &refused_before, remember && i + 1 == passwords.size());
          !error.empty())
        return error;
      if (i + 1 < passwords.size()) {
        ui::Image shot;
        const bool shown = acting_->WaitWhileTicking([&] {
          if (ServerSaid("gave a wrong password") <= refused_before) return false;
          shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
          ui::testing::Box now;
          return acting_->FindPromptCard(shot, main, &now) &&
                 ui::testing::FindColour(shot, now.left, now.top, now.right + 1, now.bottom + 1, kErrorText, 24, 3)
                     .found();
        }, 30s);
        if (!shown) return "\"" + passwords[i] + "\" was not refused with the prompt's text" +
                           SaveShot(shot, "controller_not_refused.png");
        if (acting_->WindowsOf().size() != 1) return "\"" + passwords[i] + "\" opened a stream window";
        continue;
      }
      if (untrusted) {
        const std::string notice = LocalizeText("trust_pairing_required", kLanguageEnglish);
        Element shown, ok;
        if (!WaitForElement("", notice, &shown, 40s, true))
          return "\"" + passwords[i] + "\" got no untrusted-device notice: " + ElementDump(true);
        if (!acting_->WaitWhileTicking([&] { return acting_->WindowsOf().size() == 1; }, 20s))
          return "the refused session kept its stream window";
        if (!WaitForElement("", LocalizeText("ok", kLanguageEnglish), &ok, 10s, true) || !ui::testing::ClickAt(ok.cx(), ok.cy()))
          return "no OK on the notice: " + ElementDump(true);
        if (!acting_->WaitWhileTicking([&] {
              for (const Element& e : ElementsOf(*acting_box_)) {
                if (e.name == notice) return false;
              }
              return true;
            }, 10s))
          return "the notice stays";
        continue;
      }
      ShownWindow stream;
      if (!acting_->WaitWhileTicking([&] {
            for (const ShownWindow& w : acting_->WindowsOf()) {
              if (w.id != main.id) stream = w;
            }
            return !stream.id.empty();
          }, 40s)) {
        return "\"" + passwords[i] + "\" opened no stream window" +
               SaveShot(ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight),
                        "controller_no_stream.png");
      }
      stream_ = stream;
    }
    return "";
  }

  // The frame number of the host's probe in the acting controller's stream
  // window, -1 while it shows none.
  int ReadFrame() {
    for (const ShownWindow& w : acting_->WindowsOf()) {
      if (w.id == stream_.id) stream_ = w;
    }
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    const testing::ProbePicture picture = testing::FindProbePicture(
        shot, stream_.x, stream_.y, stream_.x + stream_.width, stream_.y + stream_.height, kHostWidth, kHostHeight);
    return testing::ReadProbeFrame(shot, picture);
  }
  // The acting controller sees the host's desktop live.
  bool SeesHostLive() {
    UseDisplay(*acting_box_);
    int first = -1, later = -1;
    return acting_->WaitWhileTicking([&] { return (first = ReadFrame()) >= 0; }, 40s) &&
           acting_->WaitWhileTicking([&] { return (later = ReadFrame()) > first; }, 30s);
  }

  // The host's user shows the page's password; a controller, read by a
  // screen reader, starts, gets in to `id` with it and closes its stream
  // window again.
  void ControllerGetsInWithThePagePassword(const ShownWindow& host_main, const std::string& id, bool remember,
                                           std::string* password) {
    ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kEyeX, host_main.y + kPasswordRowY));
    *password = PagePassword(host_main);
    ASSERT_EQ(password->size(), 6u) << *password << host_.Log();
    ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "BvPageController",
                                              ProgramSession::kScreenHeight, true));
    UseDisplay(controller_box_);
    ASSERT_EQ(controller_.WaitForMainWindow(&controller_main_), "");
    ASSERT_EQ(ControllerTries(id, {*password}, remember), "") << controller_.Log() << host_.Log();
    ASSERT_NO_FATAL_FAILURE(CloseStream());
  }

  // Closes the controller's stream window; both sides end the session.
  void CloseStream() {
    UseDisplay(*acting_box_);
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream_.id)));
    EXPECT_TRUE(acting_->WaitWhileTicking([&] { return acting_->WindowsOf().size() == 1; }, 20s))
        << "controller:\n" << acting_->Log() << "\nhost:\n" << host_.Log();
  }


  // What a screen reader sees of the host's windows, with each element's
  // place on the screen.
  using Element = testing::ScreenElement;
  std::vector<Element> HostElements() { return ElementsOf(host_box_); }
  static std::vector<Element> ElementsOf(InstallationBox& box) { return testing::ScreenElementsOf(box, BV_ATSPI_LABELS); }
  // The first shown element of `role` (any when empty) named `name`, once
  // there is one.
  bool WaitForElement(const std::string& role, const std::string& name, Element* found,
                      std::chrono::seconds limit = 20s, bool controller = false) {
    return (controller ? *acting_ : host_).WaitWhileTicking(
        [&] { return testing::FindScreenElement(ElementsOf(controller ? *acting_box_ : host_box_), role, name, found); },
        limit);
  }
  // Scrolls the host's settings page until the label `text` shows above its
  // buttons (`save` is one of them).
  bool ScrollSettingsTo(const std::string& text, const Element& save, Element* row) {
    return host_.WaitWhileTicking([&] {
      if (testing::FindScreenElement(HostElements(), "label", text, row) && row->y + row->height < save.y - 16)
        return true;
      ui::testing::TurnWheel(save.x - 100, save.y - 150, 2);
      return false;
    }, 20s);
  }
  std::string ElementDump(bool controller = false) {
    return testing::ScreenElementsText(ElementsOf(controller ? *acting_box_ : host_box_));
  }

  // The text a Chinese source shows in English.
  static std::string English(const char* source) { return LookupTranslation(source, kLanguageEnglish); }

  // The element named `name` of `box`'s settings page, scrolled into `main`.
  bool ScrollToElement(ProgramSession& session, InstallationBox& box, const ShownWindow& main,
                       const std::string& name, Element* found) {
    return testing::ScrollToScreenElement(session, box, BV_ATSPI_LABELS, main, name, found);
  }

  // Opens the about page (the glyph right of the sidebar's Settings entry)
  // of the host, or of the acting controller, and gives its Check for
  // updates button.
  void OpenAboutPage(const ShownWindow& main, Element* check, bool controller = false) {
    Element settings;
    ASSERT_TRUE(WaitForElement("label", "Settings", &settings, 20s, controller)) << ElementDump(controller);
    ASSERT_TRUE(ui::testing::ClickAt(main.x + 189, settings.cy()));
    ASSERT_TRUE(WaitForElement("push button", LocalizeText("check_for_updates", kLanguageEnglish), check, 20s,
                               controller))
        << ElementDump(controller);
  }

  // A switch of the host's screen at `at` shows its on colour.
  static bool SwitchShownOn(const Element& at) {
    const ui::Image shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    return ui::testing::FindColour(shot, at.x, at.y, at.x + at.width, at.y + at.height, kGranted, 8, 20).found();
  }

  // Opens the settings page of `box` unless it is open.
  void OpenSettings(ProgramSession& session, InstallationBox& box) {
    if (!Named(box, "Save", "push button").empty()) return;
    Element entry;
    ASSERT_TRUE(session.WaitWhileTicking([&] {
      for (const Element& e : ElementsOf(box)) {
        if (e.role == "label" && e.name == "Settings") entry = e;
      }
      return entry.width > 0;
    }, 30s));
    ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));
    ASSERT_TRUE(session.WaitWhileTicking([&] { return !Named(box, "Save", "push button").empty(); }, 20s))
        << ElementsText(box);
  }

  // Leaves the settings page of `box` without saving.
  void CancelSettings(ProgramSession& session, InstallationBox& box) {
    Element cancel;
    ASSERT_TRUE(session.WaitWhileTicking([&] {
      for (const Element& e : Named(box, LocalizeText("cancel", kLanguageEnglish), "push button")) cancel = e;
      return cancel.width > 0;
    }, 10s)) << ElementsText(box);
    ASSERT_TRUE(ui::testing::ClickAt(cancel.cx(), cancel.cy()));
    ASSERT_TRUE(session.WaitWhileTicking([&] { return Named(box, "Save", "push button").empty(); }, 10s))
        << ElementsText(box);
  }

  // Opens the trusted-devices panel from the settings page of `box`.
  void OpenTrustPanel(ProgramSession& session, InstallationBox& box, const ShownWindow& main) {
    UseDisplay(box);
    ASSERT_NO_FATAL_FAILURE(OpenSettings(session, box));
    Element manage;
    ASSERT_TRUE(ScrollToElement(session, box, main, English("管理可信设备"), &manage)) << ElementsText(box);
    ASSERT_TRUE(ui::testing::ClickAt(manage.cx(), manage.cy()));
    ASSERT_TRUE(session.WaitWhileTicking([&] { return !Named(box, English("添加可信设备")).empty(); }, 20s))
        << ElementsText(box);
  }
  void CloseTrustPanel(ProgramSession& session, InstallationBox& box) {
    const std::string close = LocalizeText("message_close", kLanguageEnglish);
    Element button;
    ASSERT_TRUE(session.WaitWhileTicking([&] {
      for (const Element& e : ElementsOf(box)) {
        if (e.role == "push button" && e.name == close) button = e;
      }
      return button.width > 0;
    }, 10s)) << ElementsText(box);
    ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
    ASSERT_TRUE(session.WaitWhileTicking([&] { return Named(box, English("添加可信设备")).empty(); }, 10s))
        << ElementsText(box);
  }

  // Switches the host's "trusted devices only" row to `on` and saves the page.
  void SaveTrustedDevicesOnly(const ShownWindow& main, bool on) {
    UseDisplay(host_box_);
    ASSERT_NO_FATAL_FAILURE(OpenSettings(host_, host_box_));
    Element row;
    ASSERT_TRUE(ScrollToElement(host_, host_box_, main, English("仅允许可信设备控制"), &row)) << ElementDump();
    const Element page_switch{"switch", "", row.x + row.width, row.y + 7, 40, 22};
    const auto switch_on = [&] { return SwitchShownOn(page_switch); };
    if (switch_on() != on) {
      ASSERT_TRUE(ui::testing::ClickAt(page_switch.cx(), page_switch.cy()));
    }
    ASSERT_TRUE(host_.WaitWhileTicking([&] { return switch_on() == on; }, 10s))
        << SaveShot(ui::testing::GrabScreen(kHostWidth, kHostHeight), "trusted_only_switch.png");
    Element save;
    ASSERT_TRUE(ScrollToElement(host_, host_box_, main, "Save", &save)) << ElementDump();
    ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
    const std::filesystem::path config_path = host_.home() / ".cache" / "Tolvaren" / "config.ini";
    EXPECT_TRUE(host_.WaitWhileTicking([&] {
      ConfigCenter config(config_path);
      config.Load();
      return config.IsTrustedDevicesOnly() == on;
    }, 20s)) << "not stored: " << host_.Log();
    EXPECT_TRUE(host_.WaitWhileTicking([&] {
      for (const Element& e : HostElements()) {
        if (e.role == "push button" && e.name == "Save") return false;
      }
      return true;
    }, 10s)) << "the page stays open: " << ElementDump();
  }

  // The shown elements of `box` whose name is `name`.
  static std::vector<Element> Named(InstallationBox& box, const std::string& name, const std::string& role = "") {
    std::vector<Element> found;
    for (const Element& e : ElementsOf(box)) {
      if (e.name == name && (role.empty() || e.role == role)) found.push_back(e);
    }
    return found;
  }
  static std::string ElementsText(InstallationBox& box) { return testing::ScreenElementsText(ElementsOf(box)); }
  void Act(ProgramSession& session, InstallationBox& box, ShownWindow& main) {
    acting_ = &session;
    acting_box_ = &box;
    acting_main_ = &main;
  }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_, controller_, other_;
  InstallationBox host_box_, controller_box_, other_box_;
  ShownWindow controller_main_, other_main_, stream_;
  // The controller the helpers above act on.
  ProgramSession* acting_ = &controller_;
  InstallationBox* acting_box_ = &controller_box_;
  ShownWindow* acting_main_ = &controller_main_;
};

TEST_F(HomePageProgramTest, TheHostsPageGivesItsIdAndPasswordAndEveryChangeOfItReachesTheController) {
  // The host signs in without an identity: the server assigns one (the
  // first login it sees; the controller starts after it), and the page
  // shows it in the ID's colour, not the placeholder's.
  ShownWindow host_main;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartHostSignedIn(&host_main, &id));
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "BvPageController",
                                            ProgramSession::kScreenHeight));
  UseDisplay(host_box_);
  ui::Image shot;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    return ui::testing::FindColour(shot, host_main.x + kIdLeft, host_main.y + kIdTop, host_main.x + kIdRight,
                                   host_main.y + kIdBottom, kIdColour, 12, 3)
        .found();
  }, 30s)) << host_.Log();
  EXPECT_FALSE(ui::testing::FindColour(shot, host_main.x + kIdLeft, host_main.y + kIdTop, host_main.x + kIdRight,
                                       host_main.y + kIdBottom, kPlaceholderColour, 6, 3)
                   .found())
      << "the placeholder is gone";
  SaveShot(shot, "home_page_host.png");
  // A screen reader reads it in groups of three.
  const std::string spaced = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
  std::vector<std::string> labels;
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    labels = host_box_.Run(std::string("/usr/bin/python3 ") + BV_ATSPI_LABELS).lines;
    for (const std::string& line : labels) {
      if (line.size() > spaced.size() && line.compare(line.size() - spaced.size() - 1, std::string::npos,
                                                      "\t" + spaced) == 0)
        return true;
    }
    return false;
  }, 30s)) << ::testing::PrintToString(labels);

  // Both copy buttons: the ID is the one the server assigned, the password
  // is marked for clipboard histories not to keep.
  EXPECT_EQ(CopyFromHostPage(host_main, kCopyIdX, kCopyIdY), id) << host_.Log() << host_.Err();
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kEyeX, host_main.y + kPasswordRowY));
  const std::string password = PagePassword(host_main);
  ASSERT_EQ(password.size(), 6u) << password << host_.Log();
  EXPECT_EQ(Paste(host_box_.display(), "x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(Paste(host_box_.display(), "TARGETS").find("UTF8_STRING"), std::string::npos);

  // The controller gets in with them and sees the host's desktop live.
  UseDisplay(controller_box_);
  ASSERT_EQ(controller_.WaitForMainWindow(&controller_main_), "");
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();
  ASSERT_EQ(ControllerTries(id, {password}), "") << controller_.Log();
  EXPECT_TRUE(SeesHostLive()) << controller_.Log();

  // The host's controllers panel lists the controller; its disconnect ends
  // the session on both sides.
  ASSERT_TRUE(host_box_.Send("probe_off"));
  ASSERT_TRUE(host_box_.WaitForLine("probe off", 10s));
  UseDisplay(host_box_);
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    return ui::testing::FindColour(shot, host_main.x + 236, host_main.y + 17, host_main.x + 460, host_main.y + 47,
                                   kAmberPill, 4, 10)
        .found();
  }, 20s)) << "no controlled-status pill" << SaveShot(shot, "home_page_no_pill.png");
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + 250, host_main.y + 32));
  ui::testing::Box disconnect;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    disconnect = ui::testing::FindColour(shot, host_main.x + 236, host_main.y + 53, host_main.x + 461,
                                         host_main.y + 300, kDanger, 6, 8);
    return disconnect.found();
  }, 20s)) << "no controllers panel";
  ASSERT_TRUE(ui::testing::ClickAt(disconnect.cx(), disconnect.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return host_.Log().find("Remote controller left") != std::string::npos; },
                                     20s))
      << host_.Log();
  UseDisplay(controller_box_);
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return controller_.WindowsOf().size() == 1; }, 20s))
      << controller_.Log();

  // A password typed into the change dialog: the page shows it, the old one
  // is refused and the new one gets in.
  UseDisplay(host_box_);
  ASSERT_NO_FATAL_FAILURE(ChangePasswordOnHost(host_main, "Bv7x2Q"));
  EXPECT_EQ(PagePassword(host_main, password), "Bv7x2Q") << host_.Log();
  ASSERT_EQ(ControllerTries(id, {password, "Bv7x2Q"}), "") << controller_.Log() << server_->Output();
  ASSERT_NO_FATAL_FAILURE(CloseStream());

  // A random one from the refresh button.
  UseDisplay(host_box_);
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kRefreshX, host_main.y + kPasswordRowY));
  const std::string random = PagePassword(host_main, "Bv7x2Q");
  ASSERT_EQ(random.size(), 6u) << random;
  ASSERT_EQ(ControllerTries(id, {"Bv7x2Q", random}), "") << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());

  // A change whose reply is lost: after 10 s the page says the outcome is
  // unknown, and the next login settles it as made.
  UseDisplay(host_box_);
  const auto changed_at = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ChangePasswordOnHost(host_main, "Zq9Lm3"));
  ui::testing::Box notice;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    notice = ui::testing::FindColour(shot, host_main.x + 300, host_main.y + 150, host_main.x + 600,
                                     host_main.y + 450, kNoticeButton, 6, 30);
    return notice.found() && host_.Log().find("Password change outcome is unknown") != std::string::npos;
  }, 40s)) << host_.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - changed_at, 10s) << "the notice waits for the time-out";
  ASSERT_TRUE(ui::testing::ClickAt(notice.cx(), notice.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    return host_.Log().find("Recovered password change with pending credential") != std::string::npos;
  }, 40s)) << host_.Log();
  EXPECT_EQ(PagePassword(host_main, random), "Zq9Lm3");
  ASSERT_EQ(ControllerTries(id, {random, "Zq9Lm3"}), "") << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());

  // The host quits and starts again in the same home: same ID and password.
  UseDisplay(host_box_);
  const pid_t restarted = host_box_.Restart();
  ASSERT_GT(restarted, 0) << host_box_.Output();
  host_.AdoptProgram(restarted);
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    // Both after the second start's first line.
    const std::string log = host_.Log();
    const size_t begun = log.rfind("Logger initialized");
    const size_t looping = log.rfind("Entering the main loop");
    const size_t connected = log.rfind("Connected to signal server");
    return begun != std::string::npos && begun > 0 && looping != std::string::npos && looping > begun &&
           connected != std::string::npos && connected > begun;
  }, 40s)) << host_box_.Output() << host_.Log().substr(host_.Log().size() > 6000 ? host_.Log().size() - 6000 : 0)
           << host_.Err();
  EXPECT_EQ(CopyFromHostPage(host_main, kCopyIdX, kCopyIdY), id);
  EXPECT_EQ(PagePassword(host_main), "Zq9Lm3");

  // Figures of the run: what the controller's recent list holds in decoded
  // previews (the host's, kept when its last session closed), and the CPU
  // both programs take idling on their home pages for 10 s.
  std::string held;
  controller_.WaitWhileTicking([&] {
    const std::string log = controller_.Log();
    const size_t at = log.rfind("Recent device previews held: ");
    if (at == std::string::npos) return false;
    held = log.substr(at + 29, log.find('\n', at) - at - 29);
    return held.rfind("0 ", 0) != 0;
  }, 20s);
  RecordProperty("controller_preview_cache", held);
  const auto cpu_seconds = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
  };
  const pid_t host_pid = restarted, controller_pid = controller_box_.program_pid();
  const double host_before = cpu_seconds(host_pid), controller_before = cpu_seconds(controller_pid);
  const auto idle_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);  // the idle span measured, not a wait for an effect
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
  const double host_idle = 100 * (cpu_seconds(host_pid) - host_before) / span;
  const double controller_idle = 100 * (cpu_seconds(controller_pid) - controller_before) / span;
  RecordProperty("host_idle_cpu_percent", std::to_string(host_idle));
  RecordProperty("controller_idle_cpu_percent", std::to_string(controller_idle));
  std::printf("figures: controller previews held %s; idle CPU on the home page: host %.1f %%, controller %.1f %%\n",
              held.c_str(), host_idle, controller_idle);

  for (InstallationBox* box : {&controller_box_, &host_box_}) EXPECT_TRUE(box->Send("quit"));
}

// Six of the widest letters a password may hold, set with the page's
// change button, are shown whole on the host's page once the eye shows
// them: the screen ends in the last letter, not in an ellipsis, and a
// screen reader reads the whole password in the value's box.
TEST_F(HomePageProgramTest, TheWidestPasswordIsShownWholeOnTheHostsPage) {
  constexpr char kWidest[] = "mWmWmW";
  ShownWindow host_main;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartHostSignedIn(&host_main, &id));
  const std::string drawn = PagePassword(host_main);
  ASSERT_EQ(drawn.size(), 6u) << drawn << host_.Log();
  ASSERT_NO_FATAL_FAILURE(ChangePasswordOnHost(host_main, kWidest));
  ASSERT_EQ(PagePassword(host_main, drawn), kWidest) << host_.Log();
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kEyeX, host_main.y + kPasswordRowY));

  // The value's box on the card, and the ink of the text in it: in clear,
  // it stands as tall as the capitals, which the masking dots do not.
  const int left = host_main.x + kPasswordLeft, top = host_main.y + kPasswordTop;
  const int right = left + kPasswordWidth, bottom = top + kPasswordHeight;
  ui::Image shot;
  ui::testing::Box ink;
  std::string end;
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    ink = ui::testing::FindColour(shot, left, top, right, bottom, kIdColour, 60, 1);
    end = ui::testing::TextEndProblem(shot, left, top, right, bottom, 0xffffff);
    return ink.found() && ink.bottom - ink.top >= 7 && end.empty();
  }, 20s)) << (end.empty() ? "the password is not shown in clear" : end)
           << SaveShot(shot, "home_page_widest_password.png");
  EXPECT_GT(ink.right - ink.left, kPasswordWidth / 2) << "six letters, not fewer";

  Element value;
  ASSERT_TRUE(WaitForElement("", kWidest, &value)) << ElementDump();
  EXPECT_NEAR(value.x, left, 2) << ElementDump();
  EXPECT_NEAR(value.y, top, 2) << ElementDump();
  EXPECT_NEAR(value.width, kPasswordWidth, 2) << ElementDump();
}

TEST_F(HomePageProgramTest, WithoutASecretServiceTheHostLetsAControllerInKeepsNothingAndGoesOfflineInItsList) {
  // No Secret Service on the host's bus: the server's ID works for the run,
  // one line and one notice say why, and no file in its home holds the
  // password. The controller (with a keyring) remembers the password at the
  // prompt; its recent card shows the host online, then offline, takes an
  // alias and is removed with everything it kept.
  ShownWindow host_main;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartHostSignedIn(&host_main, &id, /*keyring=*/false));
  std::vector<std::string> labels;
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    labels = host_box_.Run(std::string("/usr/bin/python3 ") + BV_ATSPI_LABELS).lines;
    for (const std::string& line : labels) {
      if (line.find("Secret Service") != std::string::npos) return true;
    }
    return false;
  }, 30s)) << "no notice read by a screen reader: " << ::testing::PrintToString(labels);
  ui::Image shot;
  ui::testing::Box notice;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    notice = ui::testing::FindColour(shot, host_main.x + 300, host_main.y + 150, host_main.x + 600,
                                     host_main.y + 450, kNoticeButton, 6, 30);
    return notice.found();
  }, 20s)) << "no notice" << SaveShot(shot, "home_page_no_keyring_notice.png");
  ASSERT_TRUE(ui::testing::ClickAt(notice.cx(), notice.cy()));

  EXPECT_EQ(CopyFromHostPage(host_main, kCopyIdX, kCopyIdY), id) << host_.Log();
  std::string password;
  ASSERT_NO_FATAL_FAILURE(ControllerGetsInWithThePagePassword(host_main, id, true, &password));

  // The controller's recent list shows the host online (the dot beside its
  // name, right of its preview), and offline once it quits.
  UseDisplay(controller_box_);
  const ShownWindow& main = controller_main_;
  const int card_left = main.x + 392, card_top = main.y + 205, card_right = main.x + 532, card_bottom = main.y + 316;
  ui::testing::Box dot;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    dot = ui::testing::FindColour(shot, card_left, card_top, card_right, card_bottom, kOnline, 16, 4);
    return dot.found();
  }, 30s)) << "the host is not shown online" << SaveShot(shot, "recent_not_online.png");
  ASSERT_TRUE(host_box_.Send("quit"));
  ASSERT_TRUE(host_box_.WaitForLine("program_exit ", 30s)) << host_box_.Output();
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    return !ui::testing::FindColour(shot, card_left, card_top, card_right, card_bottom, kOnline, 16, 4).found() &&
           ui::testing::FindColour(shot, dot.left - 4, dot.top - 4, dot.right + 5, dot.bottom + 5, kOffline, 8, 4)
               .found();
  }, 60s)) << "the host is not shown offline";
  SaveShot(shot, "recent_offline.png");
  // The card keeps a record, a preview and, remembered at the prompt, the
  // password in the controller's saved-passwords item.
  std::filesystem::path record;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(controller_.home() / ".cache" / "Tolvaren"))
    if (entry.path().filename() == id + ".json") record = entry.path();
  ASSERT_FALSE(record.empty()) << "no record of the host";
  std::filesystem::path preview = record;
  preview.replace_extension(".png");
  // The preview file may land a moment after the record.
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return std::filesystem::exists(preview); }, 10s)) << preview;
  std::string hex;
  for (unsigned char c : password) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  // The box runs words, not a shell: the lookup goes through a script.
  const std::filesystem::path lookup = controller_.home() / "saved_passwords.sh";
  std::ofstream(lookup) << "exec secret-tool lookup service 'Tolvaren Saved Passwords' account Tolvaren/v1\n";
  const auto saved_passwords = [&] {
    std::string text;
    for (const std::string& line : controller_box_.Run("/bin/sh " + lookup.string()).lines) text += line;
    return text;
  };
  EXPECT_NE(saved_passwords().find(hex), std::string::npos) << saved_passwords();
  // Which of the controller's files (its logs aside) hold `text`.
  const auto files_holding = [&](const std::string& text) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             controller_.home(), std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::filesystem::directory_entry& entry = *it;
      if (!entry.is_regular_file(error) || entry.path().extension() == ".log" || entry.path().extension() == ".err")
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) files.push_back(entry.path().string());
    }
    return files;
  };

  // An alias from the card's menu: the card shows it and the record keeps it.
  const auto open_card_menu = [&](const std::string& item) {
    Element more, chosen;
    ASSERT_TRUE(WaitForElement("push button", "More actions", &more, 20s, true)) << ElementDump(true);
    ASSERT_TRUE(ui::testing::ClickAt(more.cx(), more.cy()));
    ASSERT_TRUE(WaitForElement("", item, &chosen, 10s, true)) << ElementDump(true);
    ASSERT_TRUE(ui::testing::ClickAt(chosen.cx(), chosen.cy()));
  };
  ASSERT_NO_FATAL_FAILURE(open_card_menu("Rename"));
  // The field lies under the dialog's note.
  Element note;
  ASSERT_TRUE(WaitForElement("label", "Please input connection name:", &note, 10s, true)) << ElementDump(true);
  const Element field{"entry", "", note.x, note.y + note.height + 14, note.width, 28};
  ASSERT_TRUE(ui::testing::ClickAt(field.cx(), field.cy()));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
  ASSERT_TRUE(ui::testing::TypeText("Office box"));
  ASSERT_TRUE(ui::testing::PressKey("Return"));
  Element alias;
  EXPECT_TRUE(WaitForElement("label", "Office box", &alias, 20s, true)) << ElementDump(true);
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return !files_holding("Office box").empty(); }, 10s))
      << "the alias is not kept";

  // Another connection password from the card's menu takes the place of
  // the one kept at the prompt; the dialog closes only when it is kept.
  ASSERT_NO_FATAL_FAILURE(open_card_menu("Edit connection password"));
  Element password_title;
  ASSERT_TRUE(WaitForElement("label", "Office box", &password_title, 10s, true)) << ElementDump(true);
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    size_t labels_named = 0;
    for (const Element& e : ElementsOf(controller_box_)) labels_named += e.name == "Office box";
    return labels_named >= 2;  // the card's and the dialog's
  }, 10s)) << ElementDump(true);
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::TypeText("Qz4kL9"));
  ASSERT_TRUE(ui::testing::PressKey("Return"));
  std::string new_hex;
  for (unsigned char c : std::string("Qz4kL9")) {
    static constexpr char kDigits[] = "0123456789abcdef";
    new_hex += kDigits[c >> 4];
    new_hex += kDigits[c & 15];
  }
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return saved_passwords().find(new_hex) != std::string::npos; },
                                           20s))
      << saved_passwords() << ElementDump(true) << controller_.Log();
  EXPECT_EQ(saved_passwords().find(hex), std::string::npos) << "the old password stays beside the new one";
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    for (const Element& e : ElementsOf(controller_box_)) {
      if (e.name == "Edit connection password") return false;
    }
    return true;
  }, 10s)) << "the dialog stays open: " << ElementDump(true);
  hex = new_hex;

  // Removed from the card's menu: the card, its record, its preview and
  // its saved password are gone.
  ASSERT_NO_FATAL_FAILURE(open_card_menu("Delete record"));
  Element confirm;
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    for (const Element& e : ElementsOf(controller_box_)) {
      if (e.role == "push button" && e.name != "Cancel" && e.name != "More actions" && e.name != "About") confirm = e;
    }
    return confirm.width > 0;
  }, 10s)) << ElementDump(true);
  ASSERT_TRUE(ui::testing::ClickAt(confirm.cx(), confirm.cy()));
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    for (const Element& e : ElementsOf(controller_box_)) {
      if (e.name == "Office box" || e.name == "More actions") return false;
    }
    return !std::filesystem::exists(record) && !std::filesystem::exists(preview);
  }, 20s)) << ElementDump(true) << controller_.Log();
  EXPECT_EQ(saved_passwords().find(hex), std::string::npos) << saved_passwords();
  EXPECT_EQ(files_holding("Office box"), std::vector<std::string>()) << "the alias outlives its card";

  // Said once, however often the program logged in; never the failure the
  // missing store used to give on each login.
  const std::string log = host_.Log();
  size_t told = 0;
  for (size_t at = log.find("kept for this run only"); at != std::string::npos;
       at = log.find("kept for this run only", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << log;
  EXPECT_EQ(log.find("Failed to persist self-hosted identity atomically"), std::string::npos);
  for (InstallationBox* box : {&controller_box_, &host_box_}) EXPECT_TRUE(box->Send("quit"));
  ASSERT_TRUE(host_box_.WaitForLine("program_exit ", 30s)) << host_box_.Output();

  // Nothing in the host's home (configuration, caches, state) holds the
  // password.
  size_t files = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           host_.home(), std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    EXPECT_EQ(text.find(password), std::string::npos) << it->path();
  }
  EXPECT_FALSE(error) << error.message();
  EXPECT_GT(files, 0u) << "the program wrote its configuration";
}

TEST_F(HomePageProgramTest, TheSettingsPageIsFilledFromTheConfigurationSavedAndApplied) {
  // The configuration holds English; the page shows it, the user picks
  // German and switches the virtual display on, saves, and the windows turn
  // German while the home page's own switch for it goes on.
  const std::filesystem::path config_path = host_.home() / ".cache" / "Tolvaren" / "config.ini";
  {
    std::filesystem::create_directories(config_path.parent_path());
    ConfigCenter config(config_path);
    config.Load();
    ASSERT_EQ(config.SetLanguage(1), 0);
    ASSERT_FALSE(config.IsAutoVirtualDisplay());
  }
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "BvPageHost", kHostHeight, true));
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  const std::string virtual_display_en = "Create a virtual display when no monitor is connected";
  Element entry, home_switch;
  ASSERT_TRUE(WaitForElement("toggle button", virtual_display_en, &home_switch, 30s)) << ElementDump();
  const auto switch_on = [](const Element& at) { return SwitchShownOn(at); };
  EXPECT_FALSE(switch_on(home_switch));
  ASSERT_TRUE(WaitForElement("label", "Settings", &entry)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));

  // Filled from config.ini: the language list shows English.
  Element language, shown;
  ASSERT_TRUE(WaitForElement("label", "Language", &language)) << ElementDump();

  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : HostElements()) {
      if (e.role == "combo box" && e.y >= language.y && e.y < language.y + language.height) shown = e;
    }
    return shown.width > 0;
  }, 10s)) << ElementDump();
  Element caption;
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : HostElements()) {
      if (e.role == "label" && e.name == "English" && e.x >= shown.x && e.y == shown.y) return true;
    }
    return false;
  }, 10s)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(shown.cx(), shown.cy()));
  Element german;
  ASSERT_TRUE(WaitForElement("list item", "Deutsch", &german)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(german.cx(), german.cy()));

  // The page's switch sits right of its label.
  Element row;
  ASSERT_TRUE(WaitForElement("label", virtual_display_en, &row)) << ElementDump();
  const Element page_switch{"switch", "", row.x + row.width, row.y + 7, 40, 22};
  EXPECT_FALSE(switch_on(page_switch));
  ASSERT_TRUE(ui::testing::ClickAt(page_switch.cx(), page_switch.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return switch_on(page_switch); }, 10s))
      << SaveShot(ui::testing::GrabScreen(kHostWidth, kHostHeight), "settings_switch_off.png");
  Element save;
  ASSERT_TRUE(WaitForElement("push button", "Save", &save)) << ElementDump();
  // No sound server in this box: the privacy section holds no switch that
  // could not work.
  Element privacy_row, mute_row;
  ASSERT_TRUE(ScrollSettingsTo("Privacy screen on connect", save, &privacy_row)) << ElementDump();
  EXPECT_TRUE(testing::FindScreenElement(HostElements(), "label", "Clipboard sync", &mute_row)) << ElementDump();
  EXPECT_FALSE(testing::FindScreenElement(HostElements(), "label", "Sound on controller only", &mute_row))
      << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));

  // The windows speak German, the page is closed and the home page's switch
  // is on.
  Element heading;
  EXPECT_TRUE(WaitForElement("label", "Letzte Verbindungen", &heading, 30s)) << ElementDump();
  // The local desktop card too, and the card's tagline; the page's title,
  // the password hint, the empty list's hint and the list's switch keep
  // their English words in every language but Chinese.
  for (const char* text : {"Password (optional)", "Virtueller Bildschirm ohne Monitor",
                           "RandR-Monitor, wenn keiner angeschlossen ist", "Remote Desktop",
                           "Auto-LAN-P2P · Cloud-Relay · H.264/AV1", "Connected devices will appear here", "Out",
                           "In"}) {
    Element shown_text;
    EXPECT_TRUE(WaitForElement("label", text, &shown_text, 10s)) << text << "\n" << ElementDump();
  }
  // The settings page's own buttons are gone with it; the home page shows
  // its connect button.
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    bool connect = false;
    for (const Element& e : HostElements()) {
      if (e.role != "push button") continue;
      if (e.name == "Save" || e.name == "Speichern" || e.name == "Cancel" || e.name == "Abbrechen") return false;
      connect = connect || e.name == "Verbinden";
    }
    return connect;
  }, 10s)) << "the page stays open: " << ElementDump();
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : HostElements()) {
      if (e.role == "toggle button" && e.x == home_switch.x && e.y == home_switch.y) return true;
    }
    return false;
  }, 10s)) << ElementDump();
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return switch_on(home_switch); }, 10s))
      << SaveShot(ui::testing::GrabScreen(kHostWidth, kHostHeight), "home_switch_off.png");
  {
    ConfigCenter config(config_path);
    config.Load();
    EXPECT_EQ(config.GetLanguage(), 6);
    EXPECT_TRUE(config.IsAutoVirtualDisplay());
  }

  // A directory where config.ini belongs: the save fails and says why, in
  // German.
  std::filesystem::path kept = config_path;
  kept += ".kept";
  std::filesystem::rename(config_path, kept);
  std::filesystem::create_directory(config_path);
  Element settings_de;
  ASSERT_TRUE(WaitForElement("label", LookupTranslation("设置", 6), &settings_de))
      << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(settings_de.cx(), settings_de.cy()));
  Element save_de;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : HostElements()) {
      if (e.role == "push button" && e.x > entry.x + 200) save_de = e;
    }
    return save_de.width > 0;
  }, 20s)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(save_de.cx(), save_de.cy()));
  Element message;
  EXPECT_TRUE(WaitForElement("", LocalizeText("self_hosted_save_failed", 6), &message, 20s))
      << LocalizeText("self_hosted_save_failed", 6) << "\n" << ElementDump() << host_.Log();
  std::filesystem::remove(config_path);
  std::filesystem::rename(kept, config_path);
  EXPECT_TRUE(host_box_.Send("quit"));
}

// "Start with system", switched on and saved, writes the desktop's
// autostart entry. When the desktop's own session settings then switch that
// entry off, the next visit of the settings page opens the start-at-login
// help over it with the desktop's word. Once the desktop switched it back
// on, the open help shows so by itself, and its Refresh status reads the
// entry again.
TEST_F(HomePageProgramTest, StartWithSystemWritesTheAutostartEntryAndTheHelpShowsWhatTheDesktopChanged) {
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "BvPageHost", kHostHeight, true));
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  const std::filesystem::path entry_path = host_.home() / ".config" / "autostart" / "Brennvale.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry_path));

  ASSERT_NO_FATAL_FAILURE(OpenSettings(host_, host_box_));
  Element row, save;
  ASSERT_TRUE(WaitForElement("push button", "Save", &save)) << ElementDump();
  ASSERT_TRUE(ScrollSettingsTo("Start with system", save, &row)) << ElementDump();
  const Element page_switch{"switch", "", row.x + row.width, row.y + 7, 40, 22};
  ASSERT_TRUE(ui::testing::ClickAt(page_switch.cx(), page_switch.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return SwitchShownOn(page_switch); }, 10s))
      << SaveShot(ui::testing::GrabScreen(kHostWidth, kHostHeight), "autostart_switch.png");
  ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return std::filesystem::exists(entry_path); }, 20s)) << host_.Log();
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return Named(host_box_, "Save", "push button").empty(); }, 10s))
      << ElementDump();
  const auto entry_text = [&] {
    std::ifstream in(entry_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string written = entry_text();
  EXPECT_NE(written.find("--autostart"), std::string::npos) << written;
  EXPECT_NE(written.find("X-GNOME-Autostart-enabled=true"), std::string::npos) << written;

  // The desktop's session settings switch the entry off, as GNOME's do.
  const auto rewrite = [&](const std::string& from, const std::string& to) {
    std::string text = entry_text();
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    std::ofstream(entry_path, std::ios::trunc) << text;
  };
  ASSERT_NO_FATAL_FAILURE(rewrite("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"));

  const std::string title(ui::testing::kEnglishGalleryTexts[124]), refresh(ui::testing::kEnglishGalleryTexts[129]);
  const std::string disabled(ui::testing::kEnglishGalleryTexts[60]), enabled(ui::testing::kEnglishGalleryTexts[59]);
  ASSERT_NO_FATAL_FAILURE(OpenSettings(host_, host_box_));
  Element help, status;
  ASSERT_TRUE(WaitForElement("label", title, &help, 20s)) << ElementDump() << host_.Log();
  EXPECT_TRUE(WaitForElement("label", disabled, &status, 10s)) << ElementDump();
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : HostElements()) {
      if (e.name.rfind("Desktop settings → Startup Applications", 0) == 0) return true;
    }
    return false;
  }, 10s)) << ElementDump();
  SaveShot(ui::testing::GrabScreen(kHostWidth, kHostHeight), "autostart_help.png");

  // Switched back on there: the open help follows, and Refresh status reads it too.
  ASSERT_NO_FATAL_FAILURE(rewrite("X-GNOME-Autostart-enabled=false", "X-GNOME-Autostart-enabled=true"));
  EXPECT_TRUE(WaitForElement("label", enabled, &status, 10s)) << "without a Refresh\n" << ElementDump();
  Element button;
  ASSERT_TRUE(WaitForElement("push button", refresh, &button, 10s)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
  EXPECT_TRUE(WaitForElement("label", enabled, &status, 10s)) << ElementDump();
  ASSERT_TRUE(WaitForElement("push button", LocalizeText("ok", kLanguageEnglish), &button, 10s)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(button.cx(), button.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return Named(host_box_, title).empty(); }, 10s)) << ElementDump();

  // Agreeing again, the next visit opens no help.
  ASSERT_NO_FATAL_FAILURE(CancelSettings(host_, host_box_));
  ASSERT_NO_FATAL_FAILURE(OpenSettings(host_, host_box_));
  ASSERT_TRUE(WaitForElement("push button", "Save", &save, 10s)) << ElementDump();
  EXPECT_TRUE(Named(host_box_, title).empty()) << ElementDump();
  EXPECT_EQ(host_.Log().find("Start at login is on"), std::string::npos) << host_.Log();
  EXPECT_TRUE(host_box_.Send("quit"));
}

// Where a sound server runs that can take other applications' sound off the
// speakers, the host's settings page offers "Sound on controller only"; the
// person switches it on and saves, and the configuration keeps it. (Without
// one, as in the test above, the row is left out.)
TEST_F(HomePageProgramTest, WithASoundServerTheSettingsPageOffersSoundOnTheControllerOnly) {
  testing::PulseAudioServer pulse;
  std::string error;
  ASSERT_TRUE(pulse.Start(&error)) << error;
  box_shared_ = {pulse.directory().string()};
  box_env_ = {"PULSE_SERVER=" + pulse.server()};
  const std::filesystem::path config_path = host_.home() / ".cache" / "Tolvaren" / "config.ini";
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "BvPageHost", kHostHeight, true));
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  Element entry, save;
  ASSERT_TRUE(WaitForElement("label", "Settings", &entry, 30s)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));
  ASSERT_TRUE(WaitForElement("push button", "Save", &save)) << ElementDump();

  // The row sits in the privacy section, below the page's fold.
  Element row;
  ASSERT_TRUE(ScrollSettingsTo("Sound on controller only", save, &row)) << ElementDump() << host_.Log();
  const auto switch_on = [](const Element& at) { return SwitchShownOn(at); };
  const Element page_switch{"switch", "", row.x + row.width, row.y + 7, 40, 22};
  EXPECT_FALSE(switch_on(page_switch));
  ASSERT_TRUE(ui::testing::ClickAt(page_switch.cx(), page_switch.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return switch_on(page_switch); }, 10s))
      << SaveShot(ui::testing::GrabScreen(kHostWidth, kHostHeight), "mute_switch_off.png");
  ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    ConfigCenter config(config_path);
    config.Load();
    return config.IsMuteLocalAudio();
  }, 20s)) << host_.Log();
  EXPECT_TRUE(host_box_.Send("quit"));
}

// A controller that has been in a host is pointed at a second self-hosted
// server on its settings page (the server dialog, then Save): it signs in
// there under its own ID, which that server binds to it, and its recent
// list is that server's, empty. Pointed back, the host is in its list again.
TEST_F(HomePageProgramTest, ASecondSelfHostedServerHasItsOwnHistoryAndTheFirstKeepsItsOne) {
  ShownWindow host_main;
  std::string host_id;
  ASSERT_NO_FATAL_FAILURE(StartHostSignedIn(&host_main, &host_id));
  std::string password;
  ASSERT_NO_FATAL_FAILURE(ControllerGetsInWithThePagePassword(host_main, host_id, false, &password));
  UseDisplay(controller_box_);
  const ShownWindow& main = controller_main_;
  const std::string controller_id = AssignedId(host_id);
  ASSERT_EQ(controller_id.size(), 9u) << server_->Output();

  // The host's card in the recent list, as a screen reader reads it.
  const auto host_listed = [&] {
    for (const Element& e : ElementsOf(controller_box_)) {
      if (e.name.find(host_id.substr(0, 3)) != std::string::npos &&
          e.name.find(host_id.substr(6, 3)) != std::string::npos && e.y > main.y + 150)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(controller_.WaitWhileTicking(host_listed, 30s)) << ElementDump(true);

  testing::SignalServerOptions second_options;
  second_options.cert_path = signalling_.pki->valid().cert_path;
  second_options.key_path = signalling_.pki->valid().key_path;
  testing::SignalServerProcess second(second_options);
  std::string error;
  ASSERT_TRUE(second.Start(&error)) << error;

  // Settings, the server row's Edit, host and port typed over, OK, Save.
  const auto point_at = [&](const std::string& host, int port) {
    Element entry, edit, field, ok, save;
    ASSERT_TRUE(WaitForElement("label", "Settings", &entry, 20s, true)) << ElementDump(true);
    ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));
    // The server row is further down the page.
    const std::string edit_text(ui::testing::kEnglishGalleryTexts[118]);
    ASSERT_TRUE(controller_.WaitWhileTicking([&] {
      for (const Element& e : ElementsOf(controller_box_)) {
        if (e.role == "push button" && e.name == edit_text) edit = e;
      }
      if (edit.width > 0 && edit.y > main.y + 120 && edit.y + edit.height < main.y + main.height - 110) return true;
      ui::testing::TurnWheel(main.x + main.width / 2, main.y + main.height / 2, 3);
      edit = Element{};
      return false;
    }, 30s)) << ElementDump(true);
    ASSERT_TRUE(ui::testing::ClickAt(edit.cx(), edit.cy()));
    for (const auto& [label, text] : {std::pair<const char*, std::string>{"Server host", host},
                                      std::pair<const char*, std::string>{"Signal port", std::to_string(port)}}) {
      ASSERT_TRUE(WaitForElement("label", label, &field, 20s, true)) << ElementDump(true);
      // The field lies below its label.
      ASSERT_TRUE(ui::testing::ClickAt(field.cx(), field.y + 39));
      ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
      ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
      ASSERT_TRUE(ui::testing::TypeText(text));
    }
    ASSERT_TRUE(WaitForElement("push button", "Confirm", &ok, 20s, true)) << ElementDump(true);
    ASSERT_TRUE(ui::testing::ClickAt(ok.cx(), ok.cy()));
    ASSERT_TRUE(controller_.WaitWhileTicking([&] {
      for (const Element& e : ElementsOf(controller_box_)) {
        if (e.role == "label" && e.name == "Server host") return false;
      }
      return true;
    }, 10s)) << "the server dialog stays open: " << ElementDump(true);
    ASSERT_TRUE(WaitForElement("push button", "Save", &save, 20s, true)) << ElementDump(true);
    ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
  };
  const std::string login = "User " + controller_id + " logged in on connection";

  ASSERT_NO_FATAL_FAILURE(point_at("localhost", second.port()));
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return second.Output().find(login) != std::string::npos; }, 40s))
      << second.Output() << controller_.Log();
  EXPECT_NE(second.Output().find("Device " + controller_id + " bound to its device key"), std::string::npos)
      << second.Output();
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return !host_listed(); }, 20s))
      << "the first server's history is still shown: " << ElementDump(true);
  {
    ConfigCenter config(controller_.home() / ".cache" / "Tolvaren" / "config.ini");
    config.Load();
    EXPECT_EQ(config.GetSignalServerPort(), second.port());
    EXPECT_TRUE(config.IsSelfHostedEnabled());
  }

  // Back on the first server, its history again.
  const size_t logins = ServerSaid(login);
  ASSERT_NO_FATAL_FAILURE(point_at("localhost", server_->port()));
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return ServerSaid(login) > logins; }, 40s))
      << server_->Output() << controller_.Log();
  EXPECT_TRUE(controller_.WaitWhileTicking(host_listed, 30s)) << ElementDump(true);
  second.Stop();
}

TEST_F(HomePageProgramTest, WithTrustedDevicesOnlyTheHostAdmitsWhomItsPanelTrusts) {
  // A host and two controllers. The first controller's pairing text, copied
  // from its panel, is pasted into the host's panel; with trusted devices
  // only on, the other controller is refused and told so, the paired one
  // gets in. The other one, trusted from the host's panel while connected,
  // gets in too, until the panel removes it.
  ShownWindow host_main;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartHostSignedIn(&host_main, &id));
  EXPECT_EQ(CopyFromHostPage(host_main, kCopyIdX, kCopyIdY), id) << host_.Log();
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kEyeX, host_main.y + kPasswordRowY));
  const std::string password = PagePassword(host_main);
  ASSERT_EQ(password.size(), 6u) << password << host_.Log();
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "BvPageController",
                                            ProgramSession::kScreenHeight, true));
  ASSERT_NO_FATAL_FAILURE(StartInstallation(other_, other_box_, "BvPageOther", ProgramSession::kScreenHeight, true));
  UseDisplay(controller_box_);
  ASSERT_EQ(controller_.WaitForMainWindow(&controller_main_), "");
  UseDisplay(other_box_);
  ASSERT_EQ(other_.WaitForMainWindow(&other_main_), "");

  // The paired controller copies its pairing text from its own panel, once
  // it has an ID to put in it.
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Connected to signal server") != std::string::npos;
  }, 40s)) << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(OpenTrustPanel(controller_, controller_box_, controller_main_));
  Element copy;
  ASSERT_TRUE(WaitForElement("push button", English("复制配对信息"), &copy, 10s, true));
  ASSERT_TRUE(ui::testing::ClickAt(copy.cx(), copy.cy()));
  Element copied;
  EXPECT_TRUE(WaitForElement("", English("配对信息已复制。"), &copied, 10s, true)) << ElementDump(true);
  std::string pairing;
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    pairing = Paste(controller_box_.display());
    return pairing.rfind("{", 0) == 0;
  }, 10s)) << pairing;
  const nlohmann::json code = nlohmann::json::parse(pairing, nullptr, false);
  ASSERT_TRUE(code.is_object()) << pairing;
  EXPECT_EQ(code.value("type", ""), "brennvale-pairing") << pairing;
  std::string paired_id = code.value("device_id", "");
  if (paired_id.rfind("C-", 0) == 0) paired_id.erase(0, 2);
  ASSERT_EQ(paired_id.size(), 9u) << pairing;
  EXPECT_NE(paired_id, id);
  ASSERT_NO_FATAL_FAILURE(CloseTrustPanel(controller_, controller_box_));
  ASSERT_NO_FATAL_FAILURE(CancelSettings(controller_, controller_box_));

  // The host's user pastes it into the panel's field and adds it.
  ASSERT_NO_FATAL_FAILURE(OpenTrustPanel(host_, host_box_, host_main));
  Element add;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : Named(host_box_, English("添加"), "push button")) {
      if (e.x > host_main.x + 200) add = e;
    }
    return add.width > 0;
  }, 10s)) << ElementDump();
  {
    // What the user copied lands on the host's clipboard (xclip serves it
    // until the paste is done).
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    brennvale::testing::ChildProcess owner;
    brennvale::testing::ChildProcess::Options options;
    options.stdin_fd = in[0];
    options.env = {"DISPLAY=" + host_box_.display()};
    ASSERT_TRUE(owner.Start({"xclip", "-quiet", "-selection", "clipboard", "-i"}, options));
    close(in[0]);
    ASSERT_EQ(write(in[1], pairing.data(), pairing.size()), ssize_t(pairing.size()));
    close(in[1]);
    ASSERT_TRUE(host_.WaitWhileTicking([&] { return Paste(host_box_.display()) == pairing; }, 10s));
    // The field sits left of the button.
    ASSERT_TRUE(ui::testing::ClickAt(add.x - 60, add.cy()));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::PressKey("ctrl+v"));
    // The field has it once the program asked the clipboard's owner.
    ASSERT_TRUE(ui::testing::ClickAt(add.cx(), add.cy()));
    Element added;
    EXPECT_TRUE(WaitForElement("", English("已加入可信设备。"), &added, 10s)) << ElementDump();
    owner.Stop();
  }
  Element row;
  EXPECT_TRUE(WaitForElement("", "ID: " + paired_id, &row, 10s)) << ElementDump();
  ASSERT_NO_FATAL_FAILURE(CloseTrustPanel(host_, host_box_));
  ASSERT_NO_FATAL_FAILURE(SaveTrustedDevicesOnly(host_main, true));

  // An unpaired controller gets the host's password right and is refused;
  // the paired one gets in and sees the desktop.
  Act(other_, other_box_, other_main_);
  const size_t rejected_before = HostLogged(kRejectedLine);
  ASSERT_EQ(ControllerTries(id, {password}, false, true), "") << other_.Log() << host_.Log();
  EXPECT_GT(HostLogged(kRejectedLine), rejected_before) << host_.Log();
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();
  Act(controller_, controller_box_, controller_main_);
  ASSERT_EQ(ControllerTries(id, {password}), "") << controller_.Log() << host_.Log();
  EXPECT_TRUE(SeesHostLive()) << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());
  ASSERT_TRUE(host_box_.Send("probe_off"));
  ASSERT_TRUE(host_box_.WaitForLine("probe off", 10s));

  // With the setting off the other one gets in; the host's panel offers it
  // and the user trusts it.
  ASSERT_NO_FATAL_FAILURE(SaveTrustedDevicesOnly(host_main, false));
  Act(other_, other_box_, other_main_);
  ASSERT_EQ(ControllerTries(id, {password}), "") << other_.Log() << host_.Log();
  ASSERT_NO_FATAL_FAILURE(OpenTrustPanel(host_, host_box_, host_main));
  Element trust;
  ASSERT_TRUE(WaitForElement("push button", English("信任此设备"), &trust, 20s)) << ElementDump() << host_.Log();
  std::string other_id;
  for (const Element& e : HostElements()) {
    if (e.name.rfind("ID: ", 0) == 0 && e.name != "ID: " + paired_id) other_id = e.name.substr(4);
  }
  ASSERT_EQ(other_id.size(), 9u) << ElementDump();
  // The offer sits low in the panel's list: the user scrolls it into the
  // list's view (which ends 362 px below the panel's close button).
  Element close;
  ASSERT_TRUE(WaitForElement("push button", LocalizeText("message_close", kLanguageEnglish), &close, 10s));
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : Named(host_box_, English("信任此设备"), "push button")) trust = e;
    if (trust.y + trust.height <= close.y + 360) return true;
    ui::testing::TurnWheel(close.x - 200, close.y + 200, 3);
    return false;
  }, 20s)) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(trust.cx(), trust.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    return Named(host_box_, English("信任此设备")).empty() &&
           Named(host_box_, English("移除信任"), "push button").size() == 2;
  }, 10s)) << ElementDump();
  ASSERT_NO_FATAL_FAILURE(CloseTrustPanel(host_, host_box_));
  ASSERT_NO_FATAL_FAILURE(CloseStream());

  // With the setting on again it is admitted as the paired one is.
  ASSERT_NO_FATAL_FAILURE(SaveTrustedDevicesOnly(host_main, true));
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();
  ASSERT_EQ(ControllerTries(id, {password}), "") << other_.Log() << host_.Log();
  EXPECT_TRUE(SeesHostLive()) << other_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());
  ASSERT_TRUE(host_box_.Send("probe_off"));
  ASSERT_TRUE(host_box_.WaitForLine("probe off", 10s));

  // Removed from the panel (the button in its row), it is refused again.
  ASSERT_NO_FATAL_FAILURE(OpenTrustPanel(host_, host_box_, host_main));
  Element other_row, remove;
  ASSERT_TRUE(WaitForElement("", "ID: " + other_id, &other_row, 10s)) << ElementDump();
  for (const Element& e : Named(host_box_, English("移除信任"), "push button")) {
    if (e.y <= other_row.y + other_row.height && e.y + e.height >= other_row.y - 20) remove = e;
  }
  ASSERT_GT(remove.width, 0) << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(remove.cx(), remove.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    return Named(host_box_, "ID: " + other_id).empty() && !Named(host_box_, "ID: " + paired_id).empty();
  }, 10s)) << ElementDump();
  ASSERT_NO_FATAL_FAILURE(CloseTrustPanel(host_, host_box_));
  const size_t rejected_again = HostLogged(kRejectedLine);
  ASSERT_EQ(ControllerTries(id, {password}, false, true), "") << other_.Log() << host_.Log();
  EXPECT_GT(HostLogged(kRejectedLine), rejected_again) << host_.Log();
  for (InstallationBox* box : {&other_box_, &controller_box_, &host_box_}) EXPECT_TRUE(box->Send("quit"));
}

TEST_F(HomePageProgramTest, TheAboutPageShowsWhatTheVersionServerSays) {
  // A version server of the test's own on loopback, its certificate from
  // the test CA that SSL_CERT_FILE makes the program trust, named to the
  // program by BRENNVALE_UPDATE_HOST. Each press of the about page's check
  // shows what it answered: checking (while it holds the answer back), up
  // to date, failed, a certificate the program must refuse (a redirect to a
  // second server whose CA it does not know), and a newer version, which
  // brings up the new-version notice.
  std::mutex mutex;
  std::string body;
  int status = 200;
  std::atomic<bool> hold{false};
  updater::testing::HttpsTestServer server(signalling_.pki->valid().cert_path, signalling_.pki->valid().key_path);
  updater::testing::HttpsTestServer stranger(signalling_.pki->unknown_ca().cert_path,
                                             signalling_.pki->unknown_ca().key_path);
  stranger.server().Get("/version.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"latest_version":"v99.0.0"})", "application/json");
  });
  ASSERT_TRUE(stranger.Start());
  server.server().Get("/version.json", [&](const httplib::Request&, httplib::Response& response) {
    testing::WaitUntil(20s, [&] { return !hold.load(); }, 20ms);
    std::lock_guard lock(mutex);
    response.status = status;
    if (status == 302) {
      response.set_header("Location", "https://localhost:" + std::to_string(stranger.port()) + "/version.json");
    } else {
      response.set_content(body, "application/json");
    }
  });
  ASSERT_TRUE(server.Start());
  const auto answer = [&](int code, const std::string& text) {
    std::lock_guard lock(mutex);
    status = code;
    body = text;
  };

  InstallationBox::Options options = BoxOptions(host_, "BvPageHost", kHostHeight);
  options.screen_reader = true;
  options.env = {"BRENNVALE_UPDATE_HOST=localhost:" + std::to_string(server.port())};
  ASSERT_EQ(host_box_.Start(options), "");
  host_.AdoptProgram(host_box_.program_pid());
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");

  Element check;
  ASSERT_NO_FATAL_FAILURE(OpenAboutPage(host_main, &check));
  const auto press_and_read = [&](const std::string& shown) {
    Element found;
    ASSERT_TRUE(ui::testing::ClickAt(check.cx(), check.cy()));
    EXPECT_TRUE(host_.WaitWhileTicking([&] {
      for (const Element& e : HostElements()) {
        if (e.name.find(shown) != std::string::npos) return true;
      }
      return false;
    }, 30s)) << shown << "\n" << ElementDump() << host_.Log();
  };

  hold = true;
  answer(200, R"({"latest_version":"v0.0.1","releaseDate":"2020-01-01"})");
  ASSERT_NO_FATAL_FAILURE(press_and_read(LocalizeText("checking_for_updates", kLanguageEnglish)));
  hold = false;
  Element up_to_date;
  EXPECT_TRUE(WaitForElement("", LocalizeText("up_to_date", kLanguageEnglish), &up_to_date, 30s)) << ElementDump();

  answer(500, "");
  ASSERT_NO_FATAL_FAILURE(press_and_read(LocalizeText("update_check_failed", kLanguageEnglish)));

  // The note names the host the check asked.
  answer(302, "");
  ASSERT_NO_FATAL_FAILURE(
      press_and_read("localhost · " + LocalizeText("update_check_certificate_error", kLanguageEnglish)));

  // A newer version: the notice names it, and the about page offers it.
  answer(200, R"({"latest_version":"v99.0.0","releaseName":"Spring release","releaseDate":"2027-03-01"})");
  ASSERT_NO_FATAL_FAILURE(press_and_read("v99.0.0"));
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    for (const Element& e : HostElements()) {
      if (e.name == LocalizeText("manual_download", kLanguageEnglish)) return true;
    }
    return false;
  }, 10s)) << ElementDump();
  EXPECT_NE(host_.Log().find("Fetched version.json: latest_version=99.0.0"), std::string::npos) << host_.Log();
  EXPECT_TRUE(host_box_.Send("quit"));
}

// A controller whose version server offers a newer release than the
// host runs (both are this build) recommends the host's update in the
// stream window once it connects, over the host's dimmed picture; "Got it"
// takes the recommendation away for that session, and the picture plays.
TEST_F(HomePageProgramTest, TheStreamWindowRecommendsUpdatingAHostOlderThanTheOfferedRelease) {
  updater::testing::HttpsTestServer server(signalling_.pki->valid().cert_path, signalling_.pki->valid().key_path);
  server.server().Get("/version.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"latest_version":"v99.0.0","releaseDate":"2027-03-01"})", "application/json");
  });
  ASSERT_TRUE(server.Start());

  ShownWindow host_main;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartHostSignedIn(&host_main, &id));
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kEyeX, host_main.y + kPasswordRowY));
  const std::string password = PagePassword(host_main);
  ASSERT_EQ(password.size(), 6u) << password << host_.Log();
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();

  InstallationBox::Options options = BoxOptions(controller_, "BvPageController", ProgramSession::kScreenHeight);
  options.screen_reader = true;
  options.env = {"BRENNVALE_UPDATE_HOST=localhost:" + std::to_string(server.port())};
  ASSERT_EQ(controller_box_.Start(options), "");
  controller_.AdoptProgram(controller_box_.program_pid());
  UseDisplay(controller_box_);
  ASSERT_EQ(controller_.WaitForMainWindow(&controller_main_), "");
  // The controller's user checks for updates on the about page (the glyph
  // right of the sidebar's Settings entry); the newer release is known.
  Element check;
  ASSERT_NO_FATAL_FAILURE(OpenAboutPage(controller_main_, &check, true));
  ASSERT_TRUE(ui::testing::ClickAt(check.cx(), check.cy()));
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Fetched version.json: latest_version=99.0.0") != std::string::npos;
  }, 30s)) << controller_.Log();
  // The new-version notice it brings up is put away.
  Element cancel;
  const std::string cancel_text = LocalizeText("cancel", kLanguageEnglish);
  ASSERT_TRUE(WaitForElement("push button", cancel_text, &cancel, 20s, true)) << ElementDump(true);
  ASSERT_TRUE(ui::testing::ClickAt(cancel.cx(), cancel.cy()));
  ASSERT_TRUE(controller_.WaitWhileTicking([&] { return Named(controller_box_, cancel_text).empty(); }, 10s))
      << ElementDump(true);
  // And the about page under it, with its OK.
  Element ok;
  ASSERT_TRUE(WaitForElement("push button", LocalizeText("ok", kLanguageEnglish), &ok, 10s, true)) << ElementDump(true);
  ASSERT_TRUE(ui::testing::ClickAt(ok.cx(), ok.cy()));
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return Named(controller_box_, LocalizeText("check_for_updates", kLanguageEnglish)).empty();
  }, 10s)) << ElementDump(true);

  ASSERT_EQ(ControllerTries(id, {password}), "") << controller_.Log() << host_.Log();
  const std::string title = LocalizeText("remote_update_title", kLanguageEnglish);
  Element shown, got_it;
  EXPECT_TRUE(WaitForElement("", title, &shown, 20s, true)) << ElementDump(true) << controller_.Log();
  // Under the card's scrim the host's picture shows, dimmed: the probe's
  // grey under #0C162C at 32 %, left of the card.
  ui::Image shot;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    return ui::testing::FindColour(shot, stream_.x + 40, stream_.y + stream_.height / 2, stream_.x + 360,
                                   stream_.y + stream_.height / 2 + 60, 0x5B5E65, 10, 64)
        .found();
  }, 20s)) << "no dimmed picture under the card" << SaveShot(shot, "remote_update_no_picture.png");
  SaveShot(shot, "remote_update_recommended.png");
  ASSERT_TRUE(WaitForElement("", LocalizeText("remote_update_dismiss", kLanguageEnglish), &got_it, 10s, true))
      << ElementDump(true);
  // The toolkit places the stream window's elements at its own origin; the
  // window is where the X server put it.
  ASSERT_TRUE(ui::testing::ClickAt(stream_.x + got_it.cx(), stream_.y + got_it.cy()));
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return Named(controller_box_, title).empty(); }, 10s))
      << ElementDump(true);
  EXPECT_TRUE(SeesHostLive()) << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());
  for (InstallationBox* box : {&controller_box_, &host_box_}) EXPECT_TRUE(box->Send("quit"));
}

TEST_F(HomePageProgramTest, TheOfferedVersionsReleaseNotesShowTheirLinkAndOnlyTheWebsiteLinkOpensTheBrowser) {
  // A version server of the test's own offers a newer version with release
  // notes; the browser is a stand-in xdg-open on the program's PATH that
  // records the one argument it is handed. The new-version notice lists the
  // notes' kept lines with the notes' address drawn as a link, which opens
  // nothing; the notice's website link opens exactly its address.
  const std::filesystem::path bin = host_.home() / "bin";
  const std::filesystem::path urls = host_.home() / "opened-urls";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << urls.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const auto opened = [&] {
    std::ifstream in(urls);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  updater::testing::HttpsTestServer server(signalling_.pki->valid().cert_path, signalling_.pki->valid().key_path);
  server.server().Get("/version.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(nlohmann::json{{"latest_version", "v99.0.0"},
                                        {"releaseDate", "2027-03-01"},
                                        {"releaseNotes",
                                         "## Brennvale 99\r\n- **Faster** start-up\r\n\r\n"
                                         "- Details: https://brennvale.app/releases/99.0.0.\r\n"}}
                             .dump(),
                         "application/json");
  });
  ASSERT_TRUE(server.Start());
  InstallationBox::Options options = BoxOptions(host_, "BvNotesHost", kHostHeight);
  options.screen_reader = true;
  options.env = {"BRENNVALE_UPDATE_HOST=localhost:" + std::to_string(server.port()),
                 "PATH=" + bin.string() + ":" + std::getenv("PATH")};
  ASSERT_EQ(host_box_.Start(options), "");
  host_.AdoptProgram(host_box_.program_pid());
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  Element check;
  ASSERT_NO_FATAL_FAILURE(OpenAboutPage(host_main, &check));
  ASSERT_TRUE(ui::testing::ClickAt(check.cx(), check.cy()));
  // The offer brings up the notice with the notes, each kept line read
  // whole, once, its link with it.
  Element details;
  ASSERT_TRUE(WaitForElement("", "• Details: https://brennvale.app/releases/99.0.0.", &details, 30s))
      << ElementDump() << host_.Log();
  const std::vector<Element> elements = HostElements();
  Element kept;
  EXPECT_TRUE(testing::FindScreenElement(elements, "", "• Faster start-up", &kept)) << ElementDump();
  Element piece;
  EXPECT_FALSE(testing::FindScreenElement(elements, "", "https://brennvale.app/releases/99.0.0", &piece))
      << "the link is read within its line, not again alone";
  Element heading;
  EXPECT_FALSE(testing::FindScreenElement(elements, "", "## Brennvale 99", &heading)) << "headings are dropped";
  // The link is drawn blue after the line's text, on the same line.
  ui::Image shot;
  ui::testing::Box link;
  ASSERT_TRUE(host_.WaitWhileTicking(
      [&] {
        shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
        link = ui::testing::FindColour(shot, details.x, details.y, details.x + details.width, details.y + details.height,
                                       0x0000FF, 40, 1);
        return link.found();
      },
      10s))
      << SaveShot(shot, "release_notes_link.png");
  const ui::testing::Box text = ui::testing::FindColour(shot, details.x, details.y, link.left, details.y + details.height,
                                                        0x111827, 40, 1);
  ASSERT_TRUE(text.found()) << SaveShot(shot, "release_notes_link.png");
  EXPECT_LT(std::abs(text.bottom - link.bottom), 4) << SaveShot(shot, "release_notes_link.png");
  ASSERT_TRUE(ui::testing::ClickAt(link.cx(), link.cy()));
  Element website;
  ASSERT_TRUE(WaitForElement("", LocalizeText("access_website", kLanguageEnglish) + "https://brennvale.app", &website))
      << ElementDump();
  ASSERT_TRUE(ui::testing::ClickAt(website.cx(), website.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return !opened().empty(); }, 20s)) << host_.Log();
  // Opened again, so that an address the note's click had opened before
  // the site's would be among the first two.
  ASSERT_TRUE(ui::testing::ClickAt(website.cx(), website.cy()));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return opened().size() >= 2; }, 20s)) << host_.Log();
  EXPECT_EQ(opened(), (std::vector<std::string>{"1 https://brennvale.app", "1 https://brennvale.app"}));
  EXPECT_TRUE(host_box_.Send("quit"));
}

TEST_F(HomePageProgramTest, AnOfferedUpdateIsDownloadedRetriedAndHandedToTheUpdateHelper) {
  // The program installed where it updates itself, an update helper beside
  // it (a stand-in of the test's that follows the hand-over files of its
  // work folder and records them in the home), and a version server of the
  // test's own that offers a newer version, signed with the test build's
  // release key, and serves its package. The new-version notice shows the
  // download's progress while the server holds the package at half way; a
  // package whose bytes differ from the signed hash fails with a retry
  // offered; the retry hands the package to the helper, the notice says it
  // prepares while the helper gets ready, and the program quits once the
  // helper is ready to install. Started again, it says how the helper ended.
#ifndef BV_TEST_UPDATE_KEY
  GTEST_SKIP() << "this build was given a release key of its own: the test cannot sign for it";
#else
  using nlohmann::json;
  updater::testing::TestKey key(BV_TEST_UPDATE_KEY);
  ASSERT_TRUE(key.valid()) << BV_TEST_UPDATE_KEY;
  std::string package(256 * 1024, '\0');
  std::mt19937 random(7);
  for (char& byte : package) byte = char(random());
  const std::string platform = updater::CurrentPlatform(""), version = "99.0.0";
  const std::string name = updater::ReleaseFileName(platform, version);
  const std::string url = updater::DownloadBaseUrl() + "/" + name;
  const std::string payload = json{{"schema", 1},       {"platform", platform},
                                   {"version", version}, {"filename", name},
                                   {"url", url},         {"sha256", updater::Sha256Hex(package)},
                                   {"size", package.size()}}
                                  .dump();
  const json entry = {{"version", version},
                      {"filename", name},
                      {"url", url},
                      {"update", json::parse(updater::testing::SignedEnvelope(key, payload))}};
  const std::string manifest =
      json{{"latest_version", "v" + version}, {"releaseDate", "2027-03-01"}, {"downloads", {{platform, entry}}}}
          .dump();

  // The first download stops at half way until the test lets it go on, and
  // then sends bytes other than the signed ones; the next is the package.
  std::atomic<int> downloads{0};
  std::atomic<bool> go_on{false};
  updater::testing::HttpsTestServer server(signalling_.pki->valid().cert_path, signalling_.pki->valid().key_path);
  server.server().Get("/version.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(manifest, "application/json");
  });
  server.server().Get("/" + name, [&](const httplib::Request&, httplib::Response& response) {
    const int round = ++downloads;
    response.set_content_provider(
        package.size(), "application/octet-stream",
        [&, round](size_t offset, size_t length, httplib::DataSink& sink) {
          const size_t half = package.size() / 2;
          if (round > 1 || offset < half) {
            const size_t end = round > 1 ? offset + length : std::min(offset + length, half);
            return sink.write(package.data() + offset, end - offset);
          }
          if (!testing::WaitUntil(30s, [&] { return go_on.load(); }, 20ms)) return false;
          std::string other = package.substr(offset, length);
          other[0] = char(other[0] ^ 0x5a);
          return sink.write(other.data(), other.size());
        });
  });
  ASSERT_TRUE(server.Start());

  const std::filesystem::path record = host_.home() / "helper";
  const std::filesystem::path helper = host_.home() / "helper-stand-in.sh";
  {
    std::ofstream script(helper);
    script << "#!/bin/sh\n"
              "# The update helper's stand-in: records what it was handed, says it is\n"
              "# ready once the test lets it, and reports that it installed nothing.\n"
              "[ \"$1\" = --coordinate ] || exit 2\n"
              "work=$2\n"
              "rec=" << record.string() << "\n"
              "cp \"$work/request.json\" \"$rec-request.json\"\n"
              "sha256sum \"$work/" << name << "\" > \"$rec-package.tmp\" && mv \"$rec-package.tmp\" \"$rec-package\"\n"
              "i=0; while [ ! -e \"$rec-go\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
              ": > \"$work/ready\"\n"
              "i=0; while [ ! -e \"$work/commit\" ] && [ ! -e \"$work/cancel\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
              "[ -e \"$work/commit\" ] && cp \"$work/commit\" \"$rec-commit\"\n"
              "printf '{\"success\":false,\"error\":\"The stand-in helper installs nothing\"}' > \"$work/result.json\"\n";
  }
  const auto recorded = [&](const std::string& what) {
    std::ifstream in(record.string() + "-" + what);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  InstallationBox::Options options = BoxOptions(host_, "BvPageHost", kHostHeight);
  options.screen_reader = true;
  options.env = {"BRENNVALE_UPDATE_HOST=localhost:" + std::to_string(server.port())};
  options.program = BRENNVALE_EXE;  // the build whose release key the test holds
  options.install_as = BV_SUPPORTED_INSTALLATION;
  options.helper = helper.string();
  ASSERT_EQ(host_box_.Start(options), "");
  host_.AdoptProgram(host_box_.program_pid());
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");

  const std::string preparing = LocalizeText("update_preparing", kLanguageEnglish);
  const std::string install = LocalizeText("install_update", kLanguageEnglish);
  const auto shows = [&](const std::string& text, bool whole) {
    for (const Element& e : HostElements()) {
      if (whole ? e.name == text : e.name.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The about page's check brings up the new-version notice.
  const auto check_for_updates = [&] {
    Element check;
    ASSERT_NO_FATAL_FAILURE(OpenAboutPage(host_main, &check));
    ASSERT_TRUE(ui::testing::ClickAt(check.cx(), check.cy()));
    ASSERT_TRUE(host_.WaitWhileTicking([&] { return shows("v" + version, false); }, 30s)) << ElementDump()
                                                                                            << host_.Log();
  };
  // The notice's action (the notice lies over the about page, which has
  // one of its own), then Install in the confirmation over the notice.
  const auto install_from_notice = [&](const std::string& action) {
    std::vector<Element> actions;
    ASSERT_TRUE(host_.WaitWhileTicking([&] { return !(actions = Named(host_box_, action, "push button")).empty(); },
                                       20s))
        << ElementDump();
    ASSERT_TRUE(ui::testing::ClickAt(actions.back().cx(), actions.back().cy()));
    ASSERT_TRUE(host_.WaitWhileTicking([&] { return shows(LocalizeText("install_update_confirm", kLanguageEnglish), true); },
                                       20s))
        << ElementDump();
    const std::vector<Element> buttons = Named(host_box_, install, "push button");
    ASSERT_FALSE(buttons.empty()) << ElementDump();
    ASSERT_TRUE(ui::testing::ClickAt(buttons.back().cx(), buttons.back().cy()));
  };

  ASSERT_NO_FATAL_FAILURE(check_for_updates());
  ASSERT_NO_FATAL_FAILURE(install_from_notice(install));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return shows(preparing + " 50%", true); }, 30s)) << ElementDump();
  go_on = true;
  const std::string failed = LocalizeText("update_install_failed", kLanguageEnglish);
  EXPECT_TRUE(host_.WaitWhileTicking(
      [&] { return shows(failed + " Update package verification failed", true); }, 30s))
      << ElementDump() << host_.Log();
  EXPECT_EQ(recorded("request.json"), "") << "no helper started for a package that failed its hash";

  // The retry: the whole package, handed to the helper, which is not ready
  // before the test says so.
  ASSERT_NO_FATAL_FAILURE(install_from_notice(LocalizeText("retry_update", kLanguageEnglish)));
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return shows(preparing, true) && !recorded("package").empty(); }, 30s))
      << ElementDump() << host_.Log();
  EXPECT_EQ(downloads.load(), 2);
  EXPECT_EQ(recorded("package").substr(0, 64), updater::Sha256Hex(package));
  const json request = json::parse(recorded("request.json"), nullptr, false);
  ASSERT_TRUE(request.is_object()) << recorded("request.json");
  EXPECT_EQ(request.value("application", ""), BV_SUPPORTED_INSTALLATION);
  EXPECT_EQ(json::parse(request.value("envelope", "{}")), entry.at("update"));
  std::ofstream(record.string() + "-go").put('\n');
  EXPECT_TRUE(host_box_.WaitForLine("program_exit ", 30s)) << host_box_.Output() << host_.Log();
  EXPECT_TRUE(testing::WaitUntil(20s, [&] { return !recorded("commit").empty(); }, 50ms));
  EXPECT_EQ(recorded("commit"), "install\n");

  // Started again, the notice says how the update ended.
  const pid_t again = host_box_.StartAgain();
  ASSERT_GT(again, 0) << host_box_.Output();
  host_.AdoptProgram(again);
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  ASSERT_NO_FATAL_FAILURE(check_for_updates());
  EXPECT_TRUE(host_.WaitWhileTicking(
      [&] { return shows(failed + " The stand-in helper installs nothing /tmp/brennvale-update-", false); }, 30s))
      << ElementDump() << host_.Log();
  EXPECT_FALSE(Named(host_box_, LocalizeText("retry_update", kLanguageEnglish), "push button").empty())
      << ElementDump();
  EXPECT_TRUE(host_box_.Send("quit"));
#endif
}

TEST_F(HomePageProgramTest, AnXServerWithoutXtestOpensThePermissionsDialogWithAccessibilityMissing) {
  // The host's X server lacks XTEST (it has MIT-SHM): the dialog opens by
  // itself, the accessibility row offers its action and the screen
  // recording row below it shows the granted badge.
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "BvPageHost", kHostHeight, false, true, false));
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  const int left = host_main.x + 240, top = host_main.y + 120, right = host_main.x + 660, bottom = host_main.y + 470;
  ui::Image shot;
  ui::testing::Box action, granted;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    granted = ui::testing::FindColour(shot, left, top, right, bottom, kGranted, 16, 2);
    // Above the first badge: the microphone's row below it has a button of its own.
    action = granted.found() ? ui::testing::FindColour(shot, left, top, right, granted.top, kNoticeButton, 6, 60)
                             : ui::testing::Box{};
    return action.found() && granted.found();
  }, 30s)) << "no permissions dialog with one missing row" << SaveShot(shot, "permissions_no_xtest.png")
           << host_.Log();
  EXPECT_LT(action.bottom, granted.top) << "the missing row is the first one, accessibility";
  EXPECT_FALSE(ui::testing::FindColour(shot, left, top, right, action.bottom + 20, kGranted, 16, 2).found())
      << "no badge in the accessibility row" << SaveShot(shot, "permissions_no_xtest.png");
  EXPECT_FALSE(ui::testing::FindColour(shot, left, granted.top - 20, right, granted.bottom + 20, kNoticeButton, 6, 60)
                   .found())
      << "no action in the screen recording row";
  EXPECT_TRUE(host_box_.Send("quit"));
}

}  // namespace
}  // namespace brennvale
