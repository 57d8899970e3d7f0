// The main windows' web-page and virtual microphone actions and the
// new-version dialog's release notes, on both instances of the real main
// window root under Xvfb, with real clicks. The system browser is a
// stand-in xdg-open on PATH that records the one argument it gets; the
// virtual microphone's set-up program is a stand-in that records its run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/web_page_actions.h"
#include "gui/main_window/release_note_paragraphs.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using namespace ui::testing::dialog_tests;
using ui::testing::ClickAt;
using ui::Image;
using ui::testing::PixelAt;

// Size in pixels of each screen grab, and the bounds of the searches that cover the whole picture.
// TearDown parks the pointer just inside the far corner, at (898, 578).
constexpr int kWidth = 900, kHeight = 580;
// This pixel must show the panel's colour before a test starts. SetUp waits for it, so a dialog
// left drawn over the home page fails there and not halfway through a test.
constexpr ui::testing::PixelProbe kPanel{225, 300, 0xF5F6F8, "main panel"};
constexpr uint32_t kNoteLink = 0x0000FF;
constexpr char kDownloadPage[] = "https://brennvale.app/download/1.8.0";
// The sample has CRLF line ends, a heading, a blank line, a rule and an address followed by a full
// stop. The dialog test expects two blocks from it, the second with a gap before it.
constexpr char kReleaseNotes[] =
    "## Brennvale 1.8.0\r\n"
    "- **Faster** start-up\r\n"
    "\r\n"
    "---\r\n"
    "- Details: https://brennvale.app/releases/1.8.0.\r\n";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A closing newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none, so
// the size of the result is the number of runs logged.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The temporary stream closes at the end of its statement, so the script is complete on disk
// before it is made executable. The permissions are replaced, not added to: the owner alone may
// read, write and run it.
void WriteProgram(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class WebPageActionsNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir("bv-web-actions");
    const std::filesystem::path bin = temp_->Path() / "bin";
    std::filesystem::create_directories(bin);
    // Each address the browser is handed, after how many arguments came.
    WriteProgram(bin / "xdg-open", "printf '%s %s\\n' \"$#\" \"$1\" >> '" + UrlLog().string() + "'\n");
    WriteProgram(temp_->Path() / "setup_virtual_microphone.sh",
                 "printf 'ran %s\\n' \"$#\" >> '" + SetupLog().string() + "'\n");
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    main_ = ui::MainWindow::create();
    hub_ = ui::MainWindow::create();
    ASSERT_TRUE(main_ && hub_);
    // The second instance is not shown. Tests drive it by invoking its callbacks, which is enough
    // to prove that both instances are bound to the same actions.
    hub_->set_larvion_mode(true);
    ASSERT_TRUE(ui::testing::ShowAtOrigin(*main_, kPanel));
  }
  // The static pointers would otherwise hold the windows until the process exits. The short pump
  // lets the event loop finish what their release left pending before the directory is deleted.
  static void TearDownTestSuite() {
    main_.reset();
    hub_.reset();
    PumpFor(milliseconds(20));
    delete temp_;
  }
  static std::filesystem::path UrlLog() { return temp_->Path() / "urls.log"; }
  static std::filesystem::path SetupLog() { return temp_->Path() / "setup.log"; }

  void SetUp() override {
    // WaitForUrls counts lines from the start of the log, so leftovers would satisfy it too early.
    // Removing a file that is not there is no error. config.ini is not removed, so a value one
    // test stored is loaded by the next.
    std::filesystem::remove(UrlLog());
    std::filesystem::remove(SetupLog());
    config_ = std::make_unique<ConfigCenter>(temp_->Path() / "config.ini");
    config_->Load();
    // open_url stays empty, which selects SDL_OpenURL and with it the xdg-open found on PATH.
    WebPageEnvironment env;
    // The member is read at each call, so a test can name a download page after the actions have
    // been built. While it is empty, the website action falls back to the product's site.
    env.download_page = [this]() -> std::optional<std::string> { return download_page_; };
    env.microphone_setup = temp_->Path() / "setup_virtual_microphone.sh";
    env.microphone_setup_done = [this](bool ok) { setup_results_.push_back(ok); };
    env.language = [] { return 1; };
    actions_ = std::make_unique<WebPageActions>(*main_, config_.get(), "1.8.0", std::move(env));
    for (const auto& window : {main_, hub_}) actions_->Bind(*window);
    main_->on_update_requested([] {
      // What the application does when it can install the offered update.
      main_->set_update_confirm_visible(true);
    });
    // This handler and the next capture the fixture, and each test has a fixture of its own while
    // the window stays. They are therefore set again here every time.
    main_->on_confirm_update([this] {
      ++confirms_;
      main_->set_update_confirm_visible(false);
    });
    // The handler counts and closes nothing, so when the dialog test sees the prompt disappear
    // after Later, the window has closed it by itself.
    main_->on_cancel_update([this] { ++cancels_; });
    ASSERT_EQ(WaitForPixels({kPanel}), "") << "the home page, with nothing over it";
  }
  void TearDown() override {
    // Clears the flags that open dialogs, as the next SetUp expects a bare home page. The pointer
    // is moved away so that no hover colour from the last click disturbs the next test's pixels.
    main_->set_update_prompt_requested(false);
    main_->set_update_prompt_open(false);
    main_->set_update_confirm_visible(false);
    main_->set_permissions_attention_needed(false);
    MovePointer(kWidth - 2, kHeight - 2);
    // Must happen here: the environment's callbacks use download_page_ and setup_results_, which
    // are declared after actions_ and so would be destroyed before it.
    actions_.reset();
  }

  // Waits for `count` addresses and gives them sorted: the stand-in
  // browsers run side by side.
  static std::vector<std::string> WaitForUrls(size_t count) {
    std::vector<std::string> urls;
    // The result of the wait is ignored on purpose. After 30 seconds the lines found so far are
    // returned, and the caller's comparison shows which are missing. Surplus lines are returned as
    // well and fail an exact comparison. The count is the total since the log was removed, not the
    // number of new lines.
    PumpUntil([&] {
      urls = Lines(ReadFile(UrlLog()));
      return urls.size() >= count;
    }, std::chrono::seconds(30));
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  static Image Shot() { return ui::testing::GrabScreen(kWidth, kHeight); }

  static inline testing::TempDir* temp_ = nullptr;
  static inline std::shared_ptr<ui::MainWindow> main_;
  static inline std::shared_ptr<ui::MainWindow> hub_;
  std::unique_ptr<ConfigCenter> config_;
  std::unique_ptr<WebPageActions> actions_;
  std::optional<std::string> download_page_;
  std::vector<bool> setup_results_;
  int confirms_ = 0;
  int cancels_ = 0;
};

// Each log line holds the argument count and the first argument, so an address split into several
// would not begin with "1 ". Refused links are invoked before the accepted ones, which gives a
// wrongly opened one time to appear in the log.
TEST_F(WebPageActionsNodeTest, TheWebButtonsOpenOnlyTheirFixedAddressesAndCheckedLinks) {
  main_->invoke_open_home_page();
  main_->invoke_open_website();
  hub_->invoke_open_issue_tracker();
  main_->invoke_open_afdian_page();
  hub_->invoke_open_github_sponsors_page();
  main_->invoke_open_kofi_page();
  // Refused: a blank, a quotation mark, no host, a host ending in '@', no
  // web scheme, and a secure link whose scheme is not lower-case https.
  main_->invoke_open_link("https://brennvale.app/a b");
  main_->invoke_open_link("https://brennvale.app/\"$(touch x)\"");
  main_->invoke_open_link("https:///etc/passwd");
  main_->invoke_open_link("https://user@/x");
  main_->invoke_open_link("file:///etc/passwd");
  main_->invoke_open_link("--help");
  main_->invoke_open_secure_url("HTTPS://brennvale.app/s");
  main_->invoke_open_secure_url("http://brennvale.app/s");
  main_->invoke_open_link("https://");
  // Accepted, each as the browser's only argument. The https-only opener
  // asks for nothing but its lower-case scheme: the bare scheme opens.
  main_->invoke_open_link("HTTPS://brennvale.app/Links?a=1&b=2");
  hub_->invoke_open_secure_url("https://brennvale.app/secure");
  main_->invoke_open_secure_url("https://");
  // Nine lines are expected. The product's site is there twice, because the home page and the
  // website lead to the same address while no download page is known.
  std::vector<std::string> expected = {
      "1 " + std::string(kProductSiteUrl),      "1 " + std::string(kProductSiteUrl),
      "1 " + std::string(kIssueTrackerUrl),     "1 " + std::string(kAfdianUrl),
      "1 " + std::string(kGithubSponsorsUrl),   "1 " + std::string(kKofiUrl),
      "1 HTTPS://brennvale.app/Links?a=1&b=2", "1 https://brennvale.app/secure",
      "1 https://",
  };
  // The browsers finish in no fixed order, so both sides are sorted. The order is by byte, which
  // puts the upper-case "1 HTTPS" line first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(WaitForUrls(expected.size()), expected);
  // With version information the website is its download page.
  std::filesystem::remove(UrlLog());
  download_page_ = kDownloadPage;
  hub_->invoke_open_website();
  EXPECT_EQ(WaitForUrls(1), std::vector<std::string>{"1 " + std::string(kDownloadPage)});
  EXPECT_EQ(std::string(hub_->get_diagnostics_status_text()), "") << "the browser opened";
}

TEST_F(WebPageActionsNodeTest, ReleaseNotesDialogShowsTheNotesWithLinksThatOpenNothingAndConfirmsOrCancels) {
  // The length leaves out the literal's terminating zero, which is not part of the notes.
  main_->set_release_note_blocks(std::make_shared<ui::VectorModel<ui::ReleaseNoteBlock>>(
      ReleaseNoteParagraphs(kReleaseNotes, sizeof(kReleaseNotes) - 1)));
  main_->set_latest_version_text("v1.8.0");
  main_->set_update_status_text("");
  main_->set_update_in_progress(false);
  main_->set_update_failed(false);
  main_->set_update_downloaded(true);
  main_->set_update_prompt_requested(true);
  main_->set_update_prompt_open(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_update_prompt_visible(); }));
  // The dialog's white panel over the dimmed window, and the note link in it.
  Image shot;
  Box panel, link;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    // The link is looked for inside the panel just found. Until both are drawn an empty Box makes
    // the poll go on, and shot keeps the picture that the later searches use.
    panel = FindColour(shot, 0, 0, kWidth, kHeight, kWhite, 0, 300);
    link = panel.found() ? FindColour(shot, panel.left, panel.top, panel.right, panel.bottom, kNoteLink, 60, 1) : Box{};
    return panel.found() && link.found();
  })) << "the release notes' link run";
  SaveShot(shot, "web_actions_release_notes.png");
  // The right edge is the last pixel inside the panel, hence the added one: edges 210 and 689 give
  // a width of 480.
  EXPECT_NEAR(panel.right - panel.left + 1, 480, 3);
  // The two kept lines: dark text above the link, the heading and rule gone.
  const Box text = FindColour(shot, panel.left, panel.top + 90, panel.right, link.top, 0x111827, 40, 1);
  ASSERT_TRUE(text.found());
  ASSERT_EQ(main_->get_release_note_blocks().size(), 2u);
  EXPECT_TRUE(main_->get_release_note_blocks()[1].gap_before);
  // The note link is drawn as one and opens nothing; the website link opens
  // its address. The site is opened twice, so that a note's address opened
  // by the click before it would be among the first two.
  ASSERT_TRUE(ClickAt(link.cx(), link.cy()));
  // The search is held to the right half of the panel, 24 to 74 pixels below its top, so that a
  // button in the same colour lower down is not taken for the website link.
  const Box site = FindColour(shot, (panel.left + panel.right) / 2, panel.top + 24, panel.right, panel.top + 74, kPrimary,
                              40, 1);
  ASSERT_TRUE(site.found());
  ASSERT_TRUE(ClickAt(site.cx(), site.cy()));
  ASSERT_EQ(WaitForUrls(1).size(), 1u);
  ASSERT_TRUE(ClickAt(site.cx(), site.cy()));
  EXPECT_EQ(WaitForUrls(2), (std::vector<std::string>{"1 https://brennvale.app", "1 https://brennvale.app"}));
  // The update button asks for the confirmation; Install confirms it.
  const Box update = FindColour(shot, panel.left, panel.bottom - 60, panel.right, panel.bottom, kPrimary, 3, 20);
  ASSERT_TRUE(update.found());
  ASSERT_TRUE(ClickAt(update.cx(), update.cy()));
  ASSERT_TRUE(PumpUntil([] { return main_->get_update_confirm_visible(); }));
  Box install;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    const Box card = FindColour(shot, 0, 0, kWidth, kHeight, kWhite, 0, 300);
    install = card.found() ? FindColour(shot, card.left, card.bottom - 70, card.right, card.bottom, kPrimary, 3, 20) : Box{};
    // Until the confirmation is drawn, the same search finds the prompt's own update button. A
    // match counts once it lies more than 2 pixels higher or has another horizontal centre.
    return install.found() && (install.cy() < update.cy() - 2 || install.cx() != update.cx());
  })) << "the confirmation's Install button";
  SaveShot(shot, "web_actions_update_confirm.png");
  ASSERT_TRUE(ClickAt(install.cx(), install.cy()));
  ASSERT_TRUE(PumpUntil([&] { return confirms_ == 1; }));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_update_confirm_visible(); }));
  EXPECT_EQ(cancels_, 0);
  // Later cancels the update and closes the dialog.
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    // The click on Later is placed from the update button's earlier position, so the prompt must
    // be back on screen first.
    return FindColour(shot, panel.left, panel.bottom - 60, panel.right, panel.bottom, kPrimary, 3, 20).found();
  }));
  // Steps over the 8 pixel gap and 44 pixels into the button on the left: with update.left at 500
  // the click lands at x 448.
  ASSERT_TRUE(ClickAt(update.left - 8 - 44, update.cy()));
  ASSERT_TRUE(PumpUntil([&] { return cancels_ == 1; }));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_update_prompt_visible(); }));
  EXPECT_EQ(confirms_, 1);
}

TEST_F(WebPageActionsNodeTest, DownloadAfterAFailedUpdateOpensTheDownloadPage) {
  download_page_ = kDownloadPage;
  // An empty model removes the notes the previous dialog test may have left in the shared window.
  main_->set_release_note_blocks(std::make_shared<ui::VectorModel<ui::ReleaseNoteBlock>>());
  main_->set_update_in_progress(false);
  main_->set_update_failed(true);
  main_->set_update_downloaded(true);
  main_->set_update_prompt_requested(true);
  main_->set_update_prompt_open(true);
  Image shot;
  Box panel, update;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    panel = FindColour(shot, 0, 0, kWidth, kHeight, kWhite, 0, 300);
    update = panel.found() ? FindColour(shot, panel.left, panel.bottom - 60, panel.right, panel.bottom, kPrimary, 3, 20)
                           : Box{};
    return update.found();
  }));
  // Download sits left of the update button (at least 110 wide).
  ASSERT_TRUE(ClickAt(update.left - 8 - 55, update.cy()));
  EXPECT_EQ(WaitForUrls(1), std::vector<std::string>{"1 " + std::string(kDownloadPage)});
}

TEST_F(WebPageActionsNodeTest, TheMicrophoneButtonRunsTheSetUpAndOpensItsGuide) {
  main_->set_accessibility_granted(true);
  main_->set_screen_recording_granted(true);
  main_->set_virtual_microphone_row_visible(true);
  main_->set_virtual_microphone_driver_installed(false);
  main_->set_virtual_microphone_installer_available(true);
  main_->set_virtual_microphone_not_loaded(false);
  main_->set_permission_migration_running(false);
  main_->set_permissions_attention_needed(true);
  // The dialog's card and its third row, whose button is the installer's.
  Image shot;
  Box card;
  std::vector<std::pair<int, int>> rows;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    card = FindColour(shot, 0, 0, kWidth, kHeight, kCardGround, 0, 300);
    // The poll runs this body again for each new picture, so rows from an earlier attempt must not
    // add up to three.
    rows.clear();
    if (!card.found()) return false;
    // Walks down one column of the card and collects white runs at least 60 pixels high; start is
    // -1 outside a run. White from y 100 to 169 ends at 170 and is stored as (100, 169). Shorter
    // runs are passed over.
    for (int y = card.top, start = -1; y <= card.bottom; ++y) {
      const bool white = PixelAt(shot, card.left + 33, y) == kWhite;
      if (white && start < 0) start = y;
      if (!white && start >= 0) {
        if (y - start >= 60) rows.emplace_back(start, y - 1);
        start = -1;
      }
    }
    return rows.size() == 3;
  })) << "the permissions dialog's three rows";
  SaveShot(shot, "web_actions_permissions.png");
  // Counts 66 pixels in from the card's outer right edge, which is one past its last pixel: a card
  // ending at 689 is clicked at x 624.
  const int button_x = card.right + 1 - 20 - 16 - 30;
  ASSERT_TRUE(ClickAt(button_x, (rows[2].first + rows[2].second) / 2));
  EXPECT_EQ(WaitForUrls(1), std::vector<std::string>{"1 " + std::string(kVirtualMicrophoneGuideUrl)});
  // The end of the run is noticed in Poll, so pumping events alone would never fill
  // setup_results_.
  ASSERT_TRUE(PumpUntil([&] {
    actions_->Poll();
    return !setup_results_.empty();
  })) << "the set-up run ends and is collected";
  EXPECT_EQ(setup_results_, std::vector<bool>{true});
  EXPECT_EQ(Lines(ReadFile(SetupLog())), std::vector<std::string>{"ran 0"}) << "run once, without arguments";
  // The second button runs it again.
  std::filesystem::remove(UrlLog());
  // The first run has been collected by now. While one is still going no second is started, and
  // the log would then keep a single line.
  hub_->invoke_open_virtual_audio_driver_page();
  EXPECT_EQ(WaitForUrls(1), std::vector<std::string>{"1 " + std::string(kVirtualMicrophoneGuideUrl)});
  ASSERT_TRUE(PumpUntil([&] {
    actions_->Poll();
    return setup_results_.size() == 2;
  }));
  EXPECT_EQ(Lines(ReadFile(SetupLog())).size(), 2u);
}

TEST_F(WebPageActionsNodeTest, AFailingOrMissingSetUpIsReportedAndStillOpensTheGuide) {
  // A set-up program that fails.
  WriteProgram(temp_->Path() / "failing_setup.sh", "exit 3\n");
  WebPageEnvironment env;
  env.microphone_setup = temp_->Path() / "failing_setup.sh";
  env.microphone_setup_done = [this](bool ok) { setup_results_.push_back(ok); };
  // Bound to no window and given no configuration: the set-up is called directly and needs
  // neither.
  WebPageActions failing(*main_, nullptr, "1.8.0", std::move(env));
  // True means that the program started. Its exit status of 3 becomes known later, through Poll,
  // and arrives as false.
  EXPECT_TRUE(failing.SetUpVirtualMicrophone());
  ASSERT_TRUE(PumpUntil([&] {
    failing.Poll();
    return !setup_results_.empty();
  }));
  EXPECT_EQ(setup_results_, std::vector<bool>{false});
  // None at all: nothing runs, the guide still opens.
  WebPageEnvironment none;
  none.microphone_setup = temp_->Path() / "no-such-setup.sh";
  WebPageActions missing(*main_, nullptr, "1.8.0", std::move(none));
  EXPECT_FALSE(missing.SetUpVirtualMicrophone());
  EXPECT_FALSE(missing.microphone_setup_running());
  // One line comes from each of the two instances, as the guide opens whether or not the set-up
  // could be started.
  EXPECT_EQ(WaitForUrls(2), (std::vector<std::string>{"1 " + std::string(kVirtualMicrophoneGuideUrl),
                                                       "1 " + std::string(kVirtualMicrophoneGuideUrl)}));
}

TEST_F(WebPageActionsNodeTest, ABrowserThatCannotOpenIsShownForTheIssueTracker) {
  WebPageEnvironment env;
  std::vector<std::string> asked;
  env.open_url = [&](const std::string& url) {
    asked.push_back(url);
    return false;
  };
  env.language = [] { return 1; };
  WebPageActions actions(*main_, nullptr, "1.8.0", std::move(env));
  actions.Bind(*hub_);
  // Set to true first, so that the false checked below must come from the failed opening.
  hub_->set_diagnostics_export_succeeded(true);
  hub_->invoke_open_issue_tracker();
  EXPECT_EQ(asked, std::vector<std::string>{std::string(kIssueTrackerUrl)});
  EXPECT_FALSE(hub_->get_diagnostics_export_succeeded());
  EXPECT_NE(std::string(hub_->get_diagnostics_status_text()), "");
  EXPECT_EQ(std::string(main_->get_diagnostics_status_text()), "") << "only the raising window";
  // The window is shared, and another test expects this text to be empty after a successful
  // opening.
  hub_->set_diagnostics_status_text("");
  // Gives the window back to the fixture's actions before the local ones, which its callbacks now
  // reach, go out of scope.
  actions_->Bind(*hub_);
}

// The notes of this build are asked for once after an upgrade; a first
// start only records the version, and a shown version is not asked again.
TEST_F(WebPageActionsNodeTest, ANewVersionsReleaseNotesAreAskedForOnceAndShownOnce) {
  // The rows are no configuration, a first start, the same version and an older one. The last
  // keeps "1.7.2" afterwards: asking whether notes are due does not record an upgrade, presenting
  // or closing them does.
  const struct {
    const char* stored;  // null: no configuration
    bool due;
    const char* after;
  } rows[] = {
      {nullptr, false, nullptr},
      {"", false, "1.8.0"},
      {"1.8.0", false, "1.8.0"},
      {"1.7.2", true, "1.7.2"},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored ? row.stored : "no configuration");
    std::unique_ptr<ConfigCenter> config;
    if (row.stored) {
      // Each row with a configuration gets its own file, due0.ini to due2.ini, so nothing recorded
      // for one row is seen by the next.
      config = std::make_unique<ConfigCenter>(temp_->Path() / ("due" + std::to_string(i++) + ".ini"));
      config->Load();
      // The empty row stores nothing, which leaves the configuration as a first start finds it.
      if (*row.stored) {
        ASSERT_EQ(config->SetLastPresentedRelease(row.stored), 0);
      }
    }
    WebPageActions actions(*main_, config.get(), "1.8.0", WebPageEnvironment{});
    EXPECT_EQ(actions.ReleaseNotesDue(), row.due);
    if (config) {
      EXPECT_EQ(config->GetLastPresentedRelease(), row.after);
    }
  }

  main_->set_release_notes_requested(true);
  // The request alone opens nothing. The window first has to report that the notes may show, and
  // PresentReleaseNotes then uses up the request.
  ASSERT_TRUE(PumpUntil([] { return main_->get_release_notes_may_show(); }));
  actions_->PresentReleaseNotes();
  EXPECT_TRUE(main_->get_release_notes_visible());
  EXPECT_FALSE(main_->get_release_notes_requested());
  EXPECT_FALSE(main_->get_release_notes_may_show()) << "one dialog at a time";
  EXPECT_EQ(config_->GetLastPresentedRelease(), "1.8.0");
  EXPECT_FALSE(actions_->ReleaseNotesDue());
  main_->invoke_release_notes_closed();
  ASSERT_TRUE(PumpUntil([] { return !main_->get_release_notes_visible(); }));
}

TEST_F(WebPageActionsNodeTest, ClosingTheReleaseNotesFromEitherWindowRemembersTheVersion) {
  main_->set_release_notes_visible(true);
  hub_->invoke_release_notes_closed();
  EXPECT_FALSE(main_->get_release_notes_visible()) << "the main window's dialog, whichever window asked";
  EXPECT_EQ(config_->GetLastPresentedRelease(), "1.8.0");
  // A second ConfigCenter on the same path has nothing in memory, so the version it returns was
  // read from disk.
  ConfigCenter reread(temp_->Path() / "config.ini");
  reread.Load();
  EXPECT_EQ(reread.GetLastPresentedRelease(), "1.8.0") << "stored";
  main_->set_release_notes_visible(true);
  main_->invoke_release_notes_closed();
  EXPECT_FALSE(main_->get_release_notes_visible());
  EXPECT_EQ(config_->GetLastPresentedRelease(), "1.8.0");
}

}  // namespace
}  // namespace brennvale
