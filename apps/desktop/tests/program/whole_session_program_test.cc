// One person's whole session with two installations of the built program,
// each in a box of its own (mount namespace, home, Xvfb, session bus with
// an unlocked keyring), both logged in to our signalling server on the
// test's private loopback, the controller's screen under openbox. The host
// starts without an identity: its user reads the ID and the password off
// the home page as a screen reader gives them; the controller's user types
// the ID, is refused for a wrong password and gets in with the one read.
// Then, in the stream window: a click and text typed at 25 keys a second
// reach the host's window exactly; copies made on either side while the
// main window had the keyboard arrive once the stream window is clicked
// again; the file browser copies a file each way; the host's own "Send
// file" window sends one to the controller; another X client destroys the
// stream window and the controller goes on while the host sees its
// controller gone. The host's screen saver is held off while it is
// controlled and works again after. Last, a setting changed on the host's settings
// page is still set after the host's user quits from the status item's
// menu (the host's bus has a panel's StatusNotifierWatcher) and starts it
// again in the same home.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "runtime/testing/file_digest.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/text_pattern.h"
#include "tests/program/testing/box_clipboard.h"
#include "tests/program/testing/file_browser_transfer.h"
#include "tests/program/testing/file_browser_window.h"
#include "tests/program/testing/probe_input.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: they bring Xlib, whose macros clash with names above.
#include "tests/program/testing/outside_client.h"
#include "tests/program/testing/screen_saver_watch.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::ScreenElement;
using ShownWindow = ProgramSession::ShownWindow;
namespace fb = testing::file_browser;

constexpr int kHostWidth = 1280, kHostHeight = 720;
// The prompt's message in its error colour.
constexpr uint32_t kErrorText = 0xdc2626;
// The host's status bar says it is controlled in an amber pill, relative
// to its main window.
constexpr uint32_t kAmberPill = 0xfef3c7;
constexpr int kPillLeft = 236, kPillTop = 17, kPillRight = 460, kPillBottom = 47;
// A settings switch: green when on.
constexpr uint32_t kSwitchOn = 0x22c55e;
constexpr uint64_t kFileSize = 50u << 20;

constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
)";

// 100 characters, shifted and not.
constexpr char kTyped[] =
    "Whole session: typed at 25 keys/s, The Quick Brown Fox (42) jumps; "
    "over [the] lazy dog @home & ~ok?!";
static_assert(sizeof(kTyped) - 1 == 100);

std::string English(const char* key) { return LocalizeText(key, kLanguageEnglish); }

class WholeSessionProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    s_.options.program = BRENNVALE_EXE;
    s_.options.host_width = kHostWidth;
    s_.options.host_height = kHostHeight;
    ASSERT_EQ(s_.signalling.Start(), "");
  }
  void TearDown() override {
    copies_.Clear();
    window_manager_.Stop();
    s_.Stop();
  }

  InstallationBox::Options BoxOptions(ProgramSession& session, const std::string& instance, int height) {
    EXPECT_EQ(session.WriteConfig(s_.signalling.server->LocalhostUrl()), "");
    InstallationBox::Options options;
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.shared = {s_.signalling.pki->dir()};
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    options.screen_reader = true;
    return options;
  }

  static void UseDisplay(const InstallationBox& box) { testing::StreamWindowPair::UseDisplay(box); }
  std::string Logs() {
    return "\n--- controller's log:\n" + s_.controller.Log() + s_.controller.Err() + "\n--- host's log:\n" +
           s_.host.Log() + s_.host.Err();
  }
  // Keeps `shot` in $BV_UI_SCREENSHOT_DIR when set; says where.
  static std::string SaveShot(const ui::Image& shot, const std::string& name) {
    const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
    if (!dir) return "";
    ui::testing::WritePng(shot, std::string(dir) + "/" + name);
    return " (" + std::string(dir) + "/" + name + ")";
  }
  std::string ServerOutput() const { return s_.signalling.server->Output(); }

  // The first ID the server saw log in.
  std::string AssignedId() const {
    const std::string output = ServerOutput();
    static constexpr std::string_view kUser = "User ", kLoggedIn = " logged in on connection";
    for (size_t at = output.find(kUser); at != std::string::npos; at = output.find(kUser, at + 1)) {
      const std::string id = output.substr(at + kUser.size(), 9);
      if (id.size() == 9 && id.find_first_not_of("0123456789") == std::string::npos &&
          output.compare(at + kUser.size() + 9, kLoggedIn.size(), kLoggedIn) == 0)
        return id;
    }
    return {};
  }

  std::vector<ScreenElement> ElementsOf(InstallationBox& box) { return testing::ScreenElementsOf(box, BV_ATSPI_LABELS); }
  bool WaitForElement(ProgramSession& session, InstallationBox& box, const std::string& role, const std::string& name,
                      ScreenElement* found, std::chrono::seconds limit = 20s) {
    return session.WaitWhileTicking([&] { return testing::FindScreenElement(ElementsOf(box), role, name, found); },
                                    limit);
  }
  bool Shown(const ProgramSession& session, const std::string& id) const {
    const std::vector<ShownWindow> windows = session.WindowsOf();
    return std::any_of(windows.begin(), windows.end(), [&](const ShownWindow& w) { return w.id == id; });
  }
  static bool FindBrowser(const ProgramSession& session, const std::vector<std::string>& known, ShownWindow* found) {
    return testing::FindFileBrowser(session, known, found);
  }

  bool Capturing() const {
    const std::string log = s_.controller.Log();
    const size_t start = log.rfind("Start keyboard capturer with native input");
    const size_t stop = log.rfind("Stop keyboard capturer");
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  }
  // The user brings the stream window forward and clicks the picture at
  // (x, y) of the host's screen: the window takes the keyboard.
  void ClickIntoStreamWindow(int x, int y) {
    UseDisplay(s_.controller_box);
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", s_.stream.id}));
    ASSERT_TRUE(s_.controller.WaitWhileTicking([&] { return s_.ReadFrame() >= 0; }, 20s))
        << "the stream window shows no picture" << Logs();
    ASSERT_TRUE(ui::testing::MovePointer(s_.picture.X(x) - 30, s_.picture.Y(y) - 30));
    ASSERT_TRUE(ui::testing::MovePointer(s_.picture.X(x), s_.picture.Y(y)));
    ASSERT_TRUE(ui::testing::ClickAt(s_.picture.X(x), s_.picture.Y(y)));
    ASSERT_TRUE(s_.controller.WaitWhileTicking([&] { return Capturing(); }, 10s))
        << "the stream window did not take the keyboard" << Logs();
  }
  // Then goes to the main window, which takes the keyboard from it.
  void FocusMainWindow() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", s_.main.id}));
    ASSERT_TRUE(s_.controller.WaitWhileTicking([&] { return !Capturing(); }, 10s))
        << "the stream window kept the keyboard" << Logs();
  }

  bool HostControlled(const ShownWindow& host_main) const {
    const ui::Image shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    return ui::testing::FindColour(shot, host_main.x + kPillLeft, host_main.y + kPillTop, host_main.x + kPillRight,
                                   host_main.y + kPillBottom, kAmberPill, 4, 10)
        .found();
  }

  // Ticks the pane's one row named `name` and clicks the transfer button.
  void SendFromPane(ProgramSession& session, const testing::FileBrowserOnScreen& browser, int pane_x,
                    const std::string& name) {
    const auto take_keyboard = [&]() -> std::string {
      if (&session == &s_.controller) {
        // The window manager gave the window the focus; the stream window
        // lets go of the keyboard first.
        return session.WaitWhileTicking([&] { return !Capturing(); }, 10s)
                   ? ""
                   : "the stream window kept the keyboard from the file browser";
      }
      return ui::testing::FocusWindowUnderPointer() ? "" : "focusing the file browser";
    };
    ASSERT_EQ(testing::SendFromPane(session, browser, pane_x, name, take_keyboard, "whole_session"), "") << Logs();
  }
  // The file at `path` is there and whole.
  bool Arrives(ProgramSession& session, const std::filesystem::path& path, const std::string& sha) {
    return testing::FileArrives(session, path, sha);
  }

  // The element named `name` of `box`'s settings page, scrolled into `main`.
  bool ScrollToElement(ProgramSession& session, InstallationBox& box, const ShownWindow& main,
                       const std::string& name, ScreenElement* found) {
    return testing::ScrollToScreenElement(session, box, BV_ATSPI_LABELS, main, name, found);
  }
  // Opens the settings page and shows the row labelled `label`; its switch
  // sits right of the label.
  void ShowSettingsRow(ProgramSession& session, InstallationBox& box, const ShownWindow& main,
                       const std::string& label, ScreenElement* page_switch) {
    ScreenElement entry, row;
    ASSERT_TRUE(WaitForElement(session, box, "label", English("settings"), &entry, 30s))
        << testing::ScreenElementsText(ElementsOf(box));
    ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));
    ASSERT_TRUE(ScrollToElement(session, box, main, label, &row)) << testing::ScreenElementsText(ElementsOf(box));
    *page_switch = ScreenElement{"switch", "", row.x + row.width, row.y + 7, 40, 22};
  }
  static bool SwitchOn(const ScreenElement& at) {
    const ui::Image shot = ui::testing::GrabScreen(kHostWidth, kHostHeight);
    return ui::testing::FindColour(shot, at.x, at.y, at.x + at.width, at.y + at.height, kSwitchOn, 8, 20).found();
  }

  // The box's answer to a click on its status item's menu entry `label`.
  static std::string TrayClick(InstallationBox& box, const std::string& label) {
    return box.Ask("tray_click " + label, {"tray clicked", "tray_failed"});
  }
  // The box's line saying how its program ended, after its `seen`th line.
  static std::string ProgramExit(InstallationBox& box, size_t seen, std::chrono::seconds limit) {
    std::string said;
    box.WaitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = seen; i < lines.size() && said.empty(); ++i) {
        if (lines[i].rfind("program_exit ", 0) == 0) said = lines[i];
      }
      return !said.empty();
    }, limit);
    return said;
  }

  testing::StreamWindowPair s_;
  testing::OpenboxWindowManager window_manager_;
  testing::BoxClipboard copies_;
  const std::string token_ = "bvwhole" + std::to_string(getpid());
};

TEST_F(WholeSessionProgramTest, APersonsWholeSessionWithTwoInstallations) {
  ProgramSession& host = s_.host;
  ProgramSession& controller = s_.controller;
  InstallationBox& host_box = s_.host_box;
  InstallationBox& controller_box = s_.controller_box;

  // The host starts without an identity and logs in; the server assigns one.
  // The host's desktop has a panel that shows status items.
  InstallationBox::Options host_options = BoxOptions(host, "BvWholeHost", kHostHeight);
  host_options.tray = true;
  ASSERT_EQ(host_box.Start(host_options), "");
  host.AdoptProgram(host_box.program_pid(), [&] { return host_box.ProgramExitStatus(); });
  UseDisplay(host_box);
  ShownWindow host_main;
  ASSERT_EQ(host.WaitForMainWindow(&host_main), "");
  std::string assigned;
  ASSERT_TRUE(host.WaitWhileTicking([&] { return !(assigned = AssignedId()).empty(); }, 40s)) << ServerOutput();

  std::string id, password;
  {
    SCOPED_TRACE("step: the ID and the password read off the host's screen");
    // The ID in groups of three, as a screen reader reads it.
    std::vector<ScreenElement> elements;
    ASSERT_TRUE(host.WaitWhileTicking([&] {
      elements = ElementsOf(host_box);
      for (const ScreenElement& e : elements) {
        std::string digits = e.name;
        std::erase(digits, ' ');
        if (e.name.size() == 11 && digits.size() == 9 && digits.find_first_not_of("0123456789") == std::string::npos) {
          id = digits;
          return true;
        }
      }
      return false;
    }, 30s)) << "no ID on the host's home page:\n" << testing::ScreenElementsText(elements);
    EXPECT_EQ(id, assigned) << "the page shows another ID than the server gave";
    // The password's value sits right of its caption; the eye beside it shows it.
    ScreenElement caption, value;
    const auto find_value = [&] {
      elements = ElementsOf(host_box);
      if (!testing::FindScreenElement(elements, "label", English("password"), &caption)) return false;
      for (const ScreenElement& e : elements) {
        if (e.role == "label" && e.x > caption.x && e.x < caption.x + 120 && std::abs(e.cy() - caption.cy()) < 6)
          value = e;
      }
      return value.width > 0;
    };
    ASSERT_TRUE(host.WaitWhileTicking(find_value, 20s)) << testing::ScreenElementsText(elements);
    ASSERT_TRUE(ui::testing::ClickAt(value.x + 109, value.cy()));
    ASSERT_TRUE(host.WaitWhileTicking([&] {
      if (!find_value()) return false;
      password = value.name;
      return password.size() == 6 && password.find("\u2022") == std::string::npos;
    }, 20s)) << "the eye does not show the password: \"" << value.name << "\"\n"
             << testing::ScreenElementsText(elements);
  }

  // The host's user goes on working in a window of their own: the probe
  // client, which shows its frame number and records what it receives.
  ASSERT_TRUE(host_box.Send("probe"));
  ASSERT_TRUE(host_box.WaitForLine("probe ready", 20s)) << host_box.Output();
  ASSERT_EQ(host_box.Run("xset m 1 1").status, 0);

  ASSERT_EQ(controller_box.Start(BoxOptions(controller, "BvWholeController", ProgramSession::kScreenHeight)), "");
  controller.AdoptProgram(controller_box.program_pid(), [&] { return controller_box.ProgramExitStatus(); });
  UseDisplay(controller_box);
  {
    SCOPED_TRACE("step: connect by the ID read, a wrong password refused, the right one let in");
    ASSERT_EQ(controller.WaitForMainWindow(&s_.main), "");
    ASSERT_EQ(controller.RequestConnection(s_.main, id), "");
    ui::testing::Box card;
    ASSERT_EQ(controller.WaitForPromptCard(s_.main, &card), "");
    const size_t refused = testing::CountOf(ServerOutput(), "gave a wrong password");
    const std::string wrong = password == "wrong1" ? "wrong2" : "wrong1";
    ASSERT_EQ(ProgramSession::EnterPassword(s_.main, card, wrong), "");
    ASSERT_TRUE(controller.WaitWhileTicking([&] {
      const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
      return testing::CountOf(ServerOutput(), "gave a wrong password") > refused &&
             controller.FindPromptCard(shot, s_.main, &card) &&
             ui::testing::FindColour(shot, card.left, card.top, card.right + 1, card.bottom + 1, kErrorText, 24, 3)
                 .found();
    }, 30s)) << "the wrong password was not refused on the prompt" << Logs();
    EXPECT_EQ(controller.WindowsOf().size(), 1u) << "a stream window opened for a refused password";
    ASSERT_EQ(ProgramSession::EnterPassword(s_.main, card, password), "");
    ASSERT_EQ(controller.WaitForStreamWindow(s_.main, &s_.stream), "");
    std::string error;
    ASSERT_TRUE(window_manager_.Start(controller_box.display(), kOpenboxConfig, &error)) << error;
    int first = -1, later = -1;
    ASSERT_TRUE(controller.WaitWhileTicking([&] { return (first = s_.ReadFrame()) >= 0; }, 40s))
        << "the stream window shows no picture of the host" << Logs();
    EXPECT_TRUE(controller.WaitWhileTicking([&] { return (later = s_.ReadFrame()) > first; }, 30s))
        << "the host's screen is not live: frame " << first << " then " << later;
  }

  {
    SCOPED_TRACE("step: a click in the stream window reaches the host where it was aimed");
    constexpr int kTargetX = 900, kTargetY = 500;
    const size_t from = host_box.Lines().size();
    ASSERT_NO_FATAL_FAILURE(ClickIntoStreamWindow(kTargetX, kTargetY));
    std::vector<testing::ProbeInput> presses;
    EXPECT_TRUE(host_box.WaitFor([&](const std::vector<std::string>& lines) {
      presses.clear();
      for (const testing::ProbeInput& input : testing::ProbeInputs(lines, from)) {
        if (input.what == "press" || input.what == "release") presses.push_back(input);
      }
      return presses.size() >= 2;
    }, 20s)) << host_box.Output();
    ASSERT_EQ(presses.size(), 2u) << host_box.Output();
    EXPECT_EQ(presses[0].what + " " + std::to_string(presses[0].detail), "press 1");
    EXPECT_EQ(presses[1].what + " " + std::to_string(presses[1].detail), "release 1");
    const double tolerance = 2.0 / s_.picture.scale_x + 2;
    EXPECT_NEAR(presses[0].x, kTargetX, tolerance);
    EXPECT_NEAR(presses[0].y, kTargetY, tolerance);
  }

  {
    SCOPED_TRACE("step: text typed at 25 keys a second reaches the host exactly");
    const size_t from = host_box.Lines().size();
    // 40 ms a key; xdotool's own bound of 5 s is too short for the text.
    ASSERT_EQ(testing::RunCommand({"xdotool", "type", "--delay", "40", kTyped}, nullptr, 30s), 0);
    std::string got;
    EXPECT_TRUE(controller.WaitWhileTicking([&] {
      const std::vector<testing::ProbeInput> inputs = testing::ProbeInputs(host_box.Lines(), from);
      got = testing::ProbeText(inputs);
      return got.size() >= sizeof(kTyped) - 1 && testing::ProbeKeysReleased(inputs);
    }, 30s)) << got << Logs();
    EXPECT_EQ(got, kTyped) << host_box.Output();
  }

  // A copy made on one side while the controller's main window has the
  // keyboard: the controller holds it (its log says so) until the stream
  // window is clicked, then the other side pastes it.
  const auto copy_across = [&](InstallationBox& from, InstallationBox& to, const std::string& waits,
                               const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(FocusMainWindow());
    const size_t before = testing::CountOf(controller.Log(), waits);
    ASSERT_TRUE(copies_.Copy(from, text));
    ASSERT_TRUE(controller.WaitWhileTicking([&] { return testing::CountOf(controller.Log(), waits) > before; }, 30s))
        << "the copy was not held for the stream window" << Logs();
    ASSERT_NO_FATAL_FAILURE(ClickIntoStreamWindow(kHostWidth / 2, kHostHeight / 2));
    std::string pasted;
    EXPECT_TRUE(controller.WaitWhileTicking([&] { return (pasted = testing::PasteOn(to)) == text; }, 30s))
        << "pasted \"" << pasted << "\"" << Logs();
  };
  {
    SCOPED_TRACE("step: a copy on the host while the main window has the keyboard is pasted on the controller");
    const std::string waits = "Clipboard text from " + id + " waits for its stream window";
    ASSERT_NO_FATAL_FAILURE(copy_across(host_box, controller_box, waits, "copied on the host " + token_));
  }
  {
    SCOPED_TRACE("step: a copy on the controller while the main window has the keyboard is pasted on the host");
    const std::string waits = "Clipboard text waits for the stream window of " + id;
    ASSERT_NO_FATAL_FAILURE(copy_across(controller_box, host_box, waits, "copied on the controller " + token_));
    copies_.Clear();
  }

  {
    SCOPED_TRACE("step: the file browser copies a file each way, and a download cancelled halfway leaves nothing");
    const std::string down = token_ + "-down.bin", up = token_ + "-up.bin";
    const std::string down_sha = testing::WriteRandomFile(host.home() / down, kFileSize);
    const std::string up_sha = testing::WriteRandomFile(controller.home() / up, kFileSize);
    ASSERT_FALSE(down_sha.empty());
    ASSERT_FALSE(up_sha.empty());
    UseDisplay(controller_box);
    ASSERT_EQ(s_.ClickFilesButton(), "");
    testing::FileBrowserOnScreen browser;
    browser.screen_width = ProgramSession::kScreenWidth;
    browser.screen_height = ProgramSession::kScreenHeight;
    ASSERT_TRUE(controller.WaitWhileTicking([&] { return FindBrowser(controller, {s_.main.id, s_.stream.id},
                                                                     &browser.window); }, 30s))
        << "no file browser window" << Logs();
    ASSERT_NO_FATAL_FAILURE(SendFromPane(controller, browser, fb::kRemoteX, down));
    EXPECT_TRUE(Arrives(controller, controller.home() / down, down_sha))
        << "the host's file did not arrive whole in the controller's home" << Logs();
    ASSERT_NO_FATAL_FAILURE(SendFromPane(controller, browser, fb::kLocalX, up));
    EXPECT_TRUE(Arrives(controller, host.home() / up, up_sha))
        << "the controller's file did not arrive whole in the host's home" << Logs();

    // A download of 2 GB (sparse on the host) cancelled from its row
    // halfway leaves nothing under its name and no partial file behind. The
    // list now holds three requests, the newest first.
    const std::string big = token_ + "-big.bin";
    std::ofstream(host.home() / big).put('x');
    std::filesystem::resize_file(host.home() / big, 2ull << 30);
    ASSERT_NO_FATAL_FAILURE(SendFromPane(controller, browser, fb::kRemoteX, big));
    ASSERT_TRUE(controller.WaitWhileTicking([&] { return testing::StagedBytes(controller.home()) >= (32ull << 20); },
                                            60s))
        << "the download never got going" << Logs();
    const int full = testing::FileBrowserOnScreen::kFullTaskList;
    const int row0 = browser.window.y + fb::TaskListRowY(full, 0), row1 = browser.window.y + fb::TaskListRowY(full, 1);
    ASSERT_TRUE(ui::testing::ClickAt(browser.window.x + fb::kTaskExpandX, row0 - 8));
    const int cancel_x = browser.window.x + fb::kTaskCancelX;
    EXPECT_TRUE(controller.WaitWhileTicking([&] {
      return browser.DrawnPixels(cancel_x - 24, row1 - 7, cancel_x + 24, row1 + 7) > 8;
    }, 10s)) << "no cancel button on the file's row" << SaveShot(browser.Shot(), "whole_session_cancel.png");
    ASSERT_TRUE(ui::testing::ClickAt(cancel_x, row1));
    EXPECT_TRUE(controller.WaitWhileTicking([&] { return !testing::HasStaging(controller.home()); }, 30s))
        << testing::StagedBytes(controller.home()) << " bytes still staged" << Logs();
    EXPECT_FALSE(std::filesystem::exists(controller.home() / big)) << "the cancel came too late, or left the file";
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(browser.window.id)));
    EXPECT_TRUE(controller.WaitWhileTicking([&] { return !Shown(controller, browser.window.id); }, 20s));
  }

  // The host's user leaves their window for the program's, which says it
  // is controlled.
  ASSERT_TRUE(host_box.Send("probe_off"));
  ASSERT_TRUE(host_box.WaitForLine("probe off", 10s));
  UseDisplay(host_box);
  ASSERT_TRUE(host.WaitWhileTicking([&] { return HostControlled(host_main); }, 20s))
      << "the host's page does not say it is controlled" << Logs();

  {
    SCOPED_TRACE("step: while the host is controlled, its screen saver is held off");
    UseDisplay(host_box);
    testing::ScreenSaverWatch saver;
    ASSERT_TRUE(saver.ok()) << "no screen saver extension on the host's display";
    EXPECT_FALSE(saver.ComesOnWithin(2200ms)) << "a one-second saver came on while the host was controlled" << Logs();
  }

  {
    SCOPED_TRACE("step: the host's own \"Send file\" window sends a file to its controller");
    const std::string sent = token_ + "-sent.bin";
    const std::string sent_sha = testing::WriteRandomFile(host.home() / sent, kFileSize);
    ASSERT_FALSE(sent_sha.empty());
    UseDisplay(host_box);
    ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kPillLeft + 14, host_main.y + (kPillTop + kPillBottom) / 2));
    ScreenElement send;
    ASSERT_TRUE(WaitForElement(host, host_box, "push button", English("server_send_file"), &send))
        << "no \"Send file\" in the controllers panel\n" << testing::ScreenElementsText(ElementsOf(host_box));
    ASSERT_TRUE(ui::testing::ClickAt(send.cx(), send.cy()));
    testing::FileBrowserOnScreen browser;
    browser.screen_width = kHostWidth;
    browser.screen_height = kHostHeight;
    ASSERT_TRUE(host.WaitWhileTicking([&] { return FindBrowser(host, {host_main.id}, &browser.window); }, 30s))
        << "\"Send file\" opened no file browser window on the host" << Logs();
    ASSERT_NO_FATAL_FAILURE(SendFromPane(host, browser, fb::kLocalX, sent));
    EXPECT_TRUE(Arrives(host, controller.home() / sent, sent_sha))
        << "the host's file did not arrive whole in the controller's home" << Logs();
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(browser.window.id)));
    EXPECT_TRUE(host.WaitWhileTicking([&] { return !Shown(host, browser.window.id); }, 20s));
  }

  {
    SCOPED_TRACE("step: another client destroys the stream window; the controller goes on");
    UseDisplay(controller_box);
    ASSERT_TRUE(testing::DestroyFromOutside(s_.stream.id));
    // The stream window goes and the main window stays (the cancelled
    // transfer's notice may still show beside it).
    EXPECT_TRUE(controller.WaitWhileTicking([&] {
      const std::vector<ShownWindow> windows = controller.WindowsOf();
      const auto shown = [&](const std::string& id) {
        return std::any_of(windows.begin(), windows.end(), [&](const ShownWindow& w) { return w.id == id; });
      };
      return shown(s_.main.id) && !shown(s_.stream.id);
    }, 20s)) << "the stream window stays after it was destroyed" << Logs();
    // The program runs on and its main window still answers its screen reader.
    EXPECT_EQ(controller_box.ProgramExitStatus(), -1) << Logs();
    std::vector<ScreenElement> elements;
    const ShownWindow& main = s_.main;
    EXPECT_TRUE(controller.WaitWhileTicking([&] {
      elements = ElementsOf(controller_box);
      return std::any_of(elements.begin(), elements.end(), [&](const ScreenElement& e) {
        return e.name == English("connect") && e.cx() > main.x && e.cx() < main.x + main.width && e.cy() > main.y &&
               e.cy() < main.y + main.height;
      });
    }, 30s)) << testing::ScreenElementsText(elements) << Logs();
    for (const std::string& text : {controller.Log(), controller.Err()}) {
      EXPECT_EQ(text.find("panicked"), std::string::npos) << text;
      EXPECT_EQ(text.find("Fatal signal"), std::string::npos) << text;
    }
    // The host's page no longer says it is controlled.
    UseDisplay(host_box);
    EXPECT_TRUE(host.WaitWhileTicking([&] { return !HostControlled(host_main); }, 30s))
        << "the host still shows a controller" << Logs();
  }

  {
    SCOPED_TRACE("step: with nobody controlling the host, its screen saver comes on again");
    UseDisplay(host_box);
    testing::ScreenSaverWatch saver;
    ASSERT_TRUE(saver.ok());
    EXPECT_TRUE(saver.ComesOnWithin(10s)) << "the host's screen saver stays held off after the session" << Logs();
  }

  {
    SCOPED_TRACE("step: a setting changed on the settings page survives a restart");
    UseDisplay(host_box);
    const std::string label = English("lock_on_disconnect");
    ScreenElement page_switch;
    const auto save_shown = [&] {
      for (const ScreenElement& e : ElementsOf(host_box)) {
        if (e.role == "push button" && e.name == English("save")) return true;
      }
      return false;
    };
    // The page is first left with Escape: the Save of the next visit still
    // counts.
    ASSERT_NO_FATAL_FAILURE(ShowSettingsRow(host, host_box, host_main, label, &page_switch));
    // No window manager on the host's display: the window the person
    // clicked in takes the keyboard as it would under one.
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::RunXdotool({"key", "Escape"}));
    ASSERT_TRUE(host.WaitWhileTicking([&] { return !save_shown(); }, 20s)) << "Escape left the settings page open";
    ASSERT_NO_FATAL_FAILURE(ShowSettingsRow(host, host_box, host_main, label, &page_switch));
    ASSERT_FALSE(SwitchOn(page_switch)) << "\"" << label << "\" is on from the start";
    ASSERT_TRUE(ui::testing::ClickAt(page_switch.cx(), page_switch.cy()));
    ASSERT_TRUE(host.WaitWhileTicking([&] { return SwitchOn(page_switch); }, 10s)) << "the switch did not go on";
    ScreenElement save;
    ASSERT_TRUE(ScrollToElement(host, host_box, host_main, English("save"), &save))
        << testing::ScreenElementsText(ElementsOf(host_box));
    ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
    ASSERT_TRUE(host.WaitWhileTicking([&] { return !save_shown(); }, 20s)) << "the settings page stays open after Save";

    // The host's user quits from the status item's menu and starts the
    // program again in the same home.
    const size_t before_exit = host_box.Lines().size();
    std::string answer;
    ASSERT_TRUE(host.WaitWhileTicking([&] { return (answer = TrayClick(host_box, English("exit_program"))) ==
                                                   "tray clicked"; }, 30s))
        << "no Exit in the host's status item: " << answer << Logs();
    const std::string ended = ProgramExit(host_box, before_exit, 60s);
    ASSERT_EQ(ended, "program_exit 0") << "the host did not quit cleanly\n" << host_box.Output() << Logs();
    const pid_t restarted = host_box.StartAgain();
    ASSERT_GT(restarted, 0) << host_box.Output();
    host.AdoptProgram(restarted, [&] { return host_box.ProgramExitStatus(); });
    ASSERT_EQ(host.WaitForMainWindow(&host_main), "");
    ASSERT_NO_FATAL_FAILURE(ShowSettingsRow(host, host_box, host_main, label, &page_switch));
    EXPECT_TRUE(host.WaitWhileTicking([&] { return SwitchOn(page_switch); }, 10s))
        << "\"" << label << "\" is off again after the restart";
  }

  // Both programs end cleanly.
  for (InstallationBox* box : {&controller_box, &host_box}) {
    const size_t seen = box->Lines().size();
    ASSERT_TRUE(box->Send("quit"));
    EXPECT_EQ(ProgramExit(*box, seen, 30s), "program_exit 0") << box->Output();
  }
}

}  // namespace
}  // namespace brennvale
