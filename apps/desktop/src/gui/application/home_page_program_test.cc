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
// in the same home keeps its ID and password.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gui/application/testing/desktop_probe_pattern.h"
#include "gui/application/testing/installation_box.h"
#include "gui/application/testing/private_signalling.h"
#include "gui/application/testing/program_session.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/wait_until.h"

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
constexpr uint32_t kIdColour = 0x111827, kPlaceholderColour = 0x64748b, kErrorText = 0xdc2626;
constexpr uint32_t kAmberPill = 0xfef3c7, kDanger = 0xd92d20, kNoticeButton = 0x2563eb;

// What another application pastes from the X clipboard of `display`;
// "<failed>" when nothing answered.
std::string Paste(const std::string& display, const std::string& target = "") {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
  brennvale::testing::ChildProcess reader;
  brennvale::testing::ChildProcess::Options options;
  options.stdout_fd = out[1];
  options.env = {"DISPLAY=" + display};
  std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  const bool started = reader.Start(argv, options);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; started && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  return started && reader.Wait(5s) == 0 ? text : "<failed>";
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
    controller_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
  }

  void StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& instance, int height) {
    ASSERT_EQ(session.WriteConfig(server_->LocalhostUrl()), "");
    InstallationBox::Options options;
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.shared = {signalling_.pki->dir()};
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    ASSERT_EQ(box.Start(options), "");
    session.AdoptProgram(box.program_pid());
  }
  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  // The ID the server assigned to the host's first login.
  std::string AssignedId() const {
    static const std::regex kLogin("User ([0-9]{9}) logged in on connection");
    const std::string output = server_->Output();
    std::smatch match;
    return std::regex_search(output, match, kLogin) ? match[1].str() : std::string();
  }

  // Clicks a host page button and reads back what it copied.
  std::string CopyFromHostPage(const ShownWindow& main, int x, int y, const std::string& unlike = "") {
    std::string copied;
    host_.WaitWhileTicking([&] {
      ui::testing::ClickAt(main.x + x, main.y + y);
      copied = Paste(host_box_.display());
      return copied != "<failed>" && !copied.empty() && copied != unlike;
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

  // The controller types the host's ID and gives `password`; true when a
  // stream window opened, false when the prompt showed its error text.
  bool ControllerConnects(const std::string& id, const std::string& password) {
    UseDisplay(controller_box_);
    if (controller_.RequestConnection(controller_main_, id) != "") return false;
    ui::testing::Box card;
    if (controller_.WaitForPromptCard(controller_main_, &card) != "") return false;
    if (ProgramSession::EnterPassword(controller_main_, card, password) != "") return false;
    bool refused = false;
    ShownWindow stream;
    controller_.WaitWhileTicking([&] {
      for (const ShownWindow& w : controller_.WindowsOf()) {
        if (w.id != controller_main_.id) stream = w;
      }
      if (!stream.id.empty()) return true;
      const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
      ui::testing::Box now;
      refused = controller_.FindPromptCard(shot, controller_main_, &now) &&
                ui::testing::FindColour(shot, now.left, now.top, now.right + 1, now.bottom + 1, kErrorText, 24, 3)
                    .found();
      return refused;
    }, 60s);
    if (refused) {
      // The prompt goes: the next connection starts afresh.
      ui::testing::PressKey("Escape");
      controller_.WaitWhileTicking([&] { return controller_.ConnectPageShown(controller_main_); }, 10s);
      return false;
    }
    if (stream.id.empty()) return false;
    stream_ = stream;
    return true;
  }

  // Closes the controller's stream window; both sides end the session.
  void CloseStream() {
    UseDisplay(controller_box_);
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream_.id)));
    EXPECT_TRUE(controller_.WaitWhileTicking([&] { return controller_.WindowsOf().size() == 1; }, 20s));
  }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_, controller_;
  InstallationBox host_box_, controller_box_;
  ShownWindow controller_main_, stream_;
};

TEST_F(HomePageProgramTest, TheHostsPageGivesItsIdAndPasswordAndEveryChangeOfItReachesTheController) {
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "BvPageHost", kHostHeight));
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "BvPageController",
                                            ProgramSession::kScreenHeight));

  // The host signs in without an identity: the server assigns one, and the
  // page shows it in the ID's colour, not the placeholder's.
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  std::string id;
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return !(id = AssignedId()).empty(); }, 40s)) << server_->Output();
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
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) ui::testing::WritePng(shot, std::string(dir) + "/home_page_host.png");

  // Both copy buttons: the ID is the one the server assigned, the password
  // is marked for clipboard histories not to keep.
  EXPECT_EQ(CopyFromHostPage(host_main, kCopyIdX, kCopyIdY), id);
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kEyeX, host_main.y + kPasswordRowY));
  const std::string password = PagePassword(host_main);
  ASSERT_EQ(password.size(), 6u) << password;
  EXPECT_EQ(Paste(host_box_.display(), "x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(Paste(host_box_.display(), "TARGETS").find("UTF8_STRING"), std::string::npos);

  // The controller gets in with them and sees the host's desktop live.
  UseDisplay(controller_box_);
  ASSERT_EQ(controller_.WaitForMainWindow(&controller_main_), "");
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();
  ASSERT_TRUE(ControllerConnects(id, password)) << controller_.Log();
  int first = -1, later = -1;
  const auto read_frame = [&] {
    for (const ShownWindow& w : controller_.WindowsOf()) {
      if (w.id == stream_.id) stream_ = w;
    }
    shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    const testing::ProbePicture picture = testing::FindProbePicture(
        shot, stream_.x, stream_.y, stream_.x + stream_.width, stream_.y + stream_.height, kHostWidth, kHostHeight);
    return testing::ReadProbeFrame(shot, picture);
  };
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return (first = read_frame()) >= 0; }, 40s)) << controller_.Log();
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return (later = read_frame()) > first; }, 30s))
      << first << " then " << later;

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
  }, 20s)) << "no controlled-status pill";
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
  EXPECT_FALSE(ControllerConnects(id, password)) << "the old password is refused";
  ASSERT_TRUE(ControllerConnects(id, "Bv7x2Q")) << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());

  // A random one from the refresh button.
  UseDisplay(host_box_);
  ASSERT_TRUE(ui::testing::ClickAt(host_main.x + kRefreshX, host_main.y + kPasswordRowY));
  const std::string random = PagePassword(host_main, "Bv7x2Q");
  ASSERT_EQ(random.size(), 6u) << random;
  ASSERT_TRUE(ControllerConnects(id, random)) << controller_.Log();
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
  EXPECT_FALSE(ControllerConnects(id, random));
  ASSERT_TRUE(ControllerConnects(id, "Zq9Lm3")) << controller_.Log();
  ASSERT_NO_FATAL_FAILURE(CloseStream());

  // The host quits and starts again in the same home: same ID and password.
  UseDisplay(host_box_);
  const pid_t restarted = host_box_.Restart();
  ASSERT_GT(restarted, 0) << host_box_.Output();
  host_.AdoptProgram(restarted);
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    const std::string log = host_.Log();
    const size_t started = log.rfind("Entering the main loop");
    const size_t connected = log.rfind("Connected to signal server");
    return started != std::string::npos && connected != std::string::npos && connected > started;
  }, 40s));
  EXPECT_EQ(CopyFromHostPage(host_main, kCopyIdX, kCopyIdY), id);
  EXPECT_EQ(PagePassword(host_main), "Zq9Lm3");

  for (InstallationBox* box : {&controller_box_, &host_box_}) EXPECT_TRUE(box->Send("quit"));
}

}  // namespace
}  // namespace brennvale
