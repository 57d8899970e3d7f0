// The home page and its dialogs on the real main window root, driven as the
// application drives them: the device list's ID shown in the ID colour (not
// the placeholder's), the password dialog honouring its handler's answer
// with real keys and clicks, and its input as wide as the card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/main_window/device_list.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using namespace std::chrono_literals;
using testing::ClickAt;
using testing::FindColour;
using testing::PumpUntil;
using testing::TypeText;

constexpr int kWidth = 900, kHeight = 580;
constexpr testing::PixelProbe kPanel{225, 300, 0xf5f6f8, "main panel"};
// The local desktop card at (568, 146): its ID text and the password row's
// change button.
constexpr int kIdLeft = 588, kIdTop = 216, kIdRight = 818, kIdBottom = 262;
constexpr int kChangeButtonX = 819, kChangeButtonY = 311;
constexpr uint32_t kIdColour = 0x111827, kPlaceholderColour = 0x64748b, kFocusBlue = 0x2563eb, kErrorRed = 0xb42318;

// Writes the grab where BV_UI_SCREENSHOT_DIR names; a note for the failure text.
std::string Saved(const Image& shot, const std::string& name) {
  const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
  if (!dir) return {};
  const std::string path = std::string(dir) + "/" + name + ".png";
  return testing::WritePng(shot, path) ? " (see " + path + ")" : std::string();
}

class FixedSource : public DeviceListSource {
 public:
  std::string LocalDeviceId() override { return id; }
  std::string LocalPassword() override { return "Ab12cd"; }
  std::string LanPassword() override { return {}; }
  bool PasswordChangePending() override { return false; }
  Signalling SignalState() override { return {true, true, true, 1}; }
  int32_t VersionCheckState() override { return 0; }
  bool HasActiveSessions() override { return false; }
  std::optional<std::string> TakeNotice() override { return std::nullopt; }
  const std::vector<runtime::RecentRecord>& Records() override { return records; }
  uint64_t RecordsRevision() override { return 1; }
  bool Online(const std::string&) override { return false; }
  bool InSession(const std::string&) override { return false; }
  std::string Alias(const runtime::RecentRecord& r) override { return r.host_name; }
  bool SavePreviews() override { return false; }
  bool LoadPreview(const runtime::RecentRecord&, int32_t, int32_t, runtime::PreviewPixels*) override { return false; }
  std::vector<std::string> GroupNames() override { return {}; }
  std::vector<std::pair<std::string, std::string>> Memberships() override { return {}; }
  int32_t Language() override { return 1; }
  std::string AppVersion() override { return "1.0.0"; }

  std::string id;
  std::vector<runtime::RecentRecord> records;
};

class HomePageWiringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    main_ = MainWindow::create();
    hub_ = MainWindow::create();
    ASSERT_TRUE(main_ && hub_);
    hub_->set_larvion_mode(true);
    main_->global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
    main_->global<GalleryStrings>().set_language(1);
    ASSERT_TRUE(testing::ShowAtOrigin(*main_, kPanel));
  }
  static void TearDownTestSuite() {
    main_.reset();
    hub_.reset();
    testing::PumpFor(20ms);
  }
  void TearDown() override { testing::MovePointer(kWidth - 2, kHeight - 2); }

  static inline std::shared_ptr<MainWindow> main_;
  static inline std::shared_ptr<MainWindow> hub_;
};

TEST_F(HomePageWiringTest, TheSignedInIdIsShownInTheIdColourNotThePlaceholders) {
  FixedSource source;
  auto model = std::make_shared<VectorModel<RecentConnection>>();
  main_->set_recent_connections(model);
  DeviceListSync list(source, *main_, *hub_, model);
  // Each row: the runtime's ID, the colour the ID area shows it in.
  for (const auto& [id, colour, absent] : std::vector<std::tuple<std::string, uint32_t, uint32_t>>{
           {"", kPlaceholderColour, kIdColour}, {"987654321", kIdColour, kPlaceholderColour}}) {
    SCOPED_TRACE(id);
    source.id = id;
    list.Sync(std::chrono::steady_clock::now());
    EXPECT_EQ(main_->get_local_device_id_text(), id.empty() ? "" : "987 654 321");
    Image shot;
    ASSERT_TRUE(PumpUntil([&] {
      shot = testing::GrabScreen(kWidth, kHeight);
      return FindColour(shot, kIdLeft, kIdTop, kIdRight, kIdBottom, colour, 10, 4).found();
    })) << "no text in " << std::hex << colour << Saved(shot, "home_page_id");
    EXPECT_FALSE(FindColour(shot, kIdLeft, kIdTop, kIdRight, kIdBottom, absent, 10, 4).found());
  }
}

TEST_F(HomePageWiringTest, InIpModeTheIdRowShowsAndCopiesTheLanAddress) {
  std::vector<std::string> copied;
  main_->on_copy_text_without_sync([&](const SharedString& text) {
    copied.push_back(text);
    return true;
  });
  bool id_copied = false;
  main_->on_copy_local_id([&] { return id_copied = true; });
  main_->set_local_device_id_text("");
  main_->set_lan_address_text("10.0.0.5:52888");
  main_->set_ip_connection_mode(true);
  Image shot;
  ASSERT_TRUE(PumpUntil([&] {
    shot = testing::GrabScreen(kWidth, kHeight);
    return FindColour(shot, kIdLeft, kIdTop, kIdRight, kIdBottom, kIdColour, 10, 4).found();
  })) << "no address in the ID's colour" << Saved(shot, "home_page_lan_address");
  // The copy button right of the row.
  ASSERT_TRUE(ClickAt(843, 239));
  ASSERT_TRUE(PumpUntil([&] { return !copied.empty(); }));
  EXPECT_EQ(copied, std::vector<std::string>{"10.0.0.5:52888"});
  EXPECT_FALSE(id_copied);
  // Back in ID mode the row shows the placeholder again.
  main_->set_ip_connection_mode(false);
  main_->set_lan_address_text("");
  EXPECT_TRUE(PumpUntil([&] {
    shot = testing::GrabScreen(kWidth, kHeight);
    return FindColour(shot, kIdLeft, kIdTop, kIdRight, kIdBottom, kPlaceholderColour, 10, 4).found() &&
           !FindColour(shot, kIdLeft, kIdTop, kIdRight, kIdBottom, kIdColour, 10, 4).found();
  })) << Saved(shot, "home_page_id_mode");
}

TEST_F(HomePageWiringTest, TheConnectCardsTitleStandsLeftOfTheIdField) {
  // The card at (236, 62): its title text, then the ID field's border.
  main_->global<GalleryStrings>().set_language(1);
  Image shot;
  testing::Box title, field;
  ASSERT_TRUE(PumpUntil([&] {
    shot = testing::GrabScreen(kWidth, kHeight);
    title = FindColour(shot, 250, 80, 430, 112, kIdColour, 24, 2);
    field = FindColour(shot, 330, 76, 600, 116, 0xcbd5e1, 6, 1);
    return title.found() && field.found();
  })) << Saved(shot, "home_page_connect_card");
  EXPECT_LT(title.right, field.left) << "the title ends before the field begins" << Saved(shot, "home_page_connect_card");
}

TEST_F(HomePageWiringTest, EveryEditOfTheConnectFieldPutsTheCursorAtTheEnd) {
  main_->on_format_device_id([](const SharedString& text) { return text; });
  // Each row: the mode and what is typed first. Then Home, "1" and "9": the
  // "9" lands at the end, not after the "1", in either mode.
  struct Row {
    bool ip_mode;
    std::string typed, result;
  };
  for (const Row& row : {Row{true, "10.0.0.5", "110.0.0.59"}, Row{false, "1234", "112349"}}) {
    SCOPED_TRACE(row.typed);
    main_->set_ip_connection_mode(row.ip_mode);
    main_->set_remote_id_input_text("");
    // The ID field of the connect card at (236, 62).
    ASSERT_TRUE(ClickAt(470, 96));
    ASSERT_TRUE(TypeText(row.typed));
    ASSERT_TRUE(PumpUntil([&] { return std::string(main_->get_remote_id_input_text()) == row.typed; }))
        << main_->get_remote_id_input_text();
    ASSERT_TRUE(testing::PressKey("Home"));
    ASSERT_TRUE(TypeText("1"));
    ASSERT_TRUE(PumpUntil([&] { return main_->get_remote_id_input_text().size() == row.typed.size() + 1; }));
    ASSERT_TRUE(TypeText("9"));
    EXPECT_TRUE(PumpUntil([&] { return std::string(main_->get_remote_id_input_text()) == row.result; }))
        << main_->get_remote_id_input_text();
  }
  main_->set_ip_connection_mode(false);
  main_->set_remote_id_input_text("");
}

TEST_F(HomePageWiringTest, ThePasswordDialogStaysOpenWithItsReasonWhileTheHandlerRefuses) {
  std::vector<std::string> asked;
  bool answer = false;
  main_->on_change_password([&](const SharedString& text) {
    asked.push_back(text);
    return answer;
  });
  main_->set_change_password_error_text("");
  main_->set_local_password("Ab12cd");
  ASSERT_TRUE(ClickAt(kChangeButtonX, kChangeButtonY));
  ASSERT_TRUE(PumpUntil([] { return main_->get_change_password_dialog_open(); }));
  // The input takes the focus by itself and spans the card's inner width:
  // its focus border stands near the card's right edge (320 px card at 290).
  Image shot;
  ASSERT_TRUE(PumpUntil([&] {
    shot = testing::GrabScreen(kWidth, kHeight);
    return FindColour(shot, 560, 220, 600, 320, kFocusBlue, 24, 6).found();
  })) << "the input's right edge is near the card's";
  ASSERT_TRUE(TypeText("Xy34zw"));
  ASSERT_TRUE(PumpUntil([] { return main_->get_change_password_input() == "Xy34zw"; }));

  // Each row: the handler's answer, its own reason, what the dialog does.
  struct Row {
    bool answer;
    std::string reason;
    bool stays_open;
  };
  for (const Row& row : {Row{false, "LAN password service not ready", true}, Row{true, "", false}}) {
    SCOPED_TRACE(row.answer);
    answer = row.answer;
    main_->set_change_password_error_text(row.reason);
    const size_t before = asked.size();
    // OK: the left one of the two buttons, the card's bottom row.
    shot = testing::GrabScreen(kWidth, kHeight);
    const testing::Box card = FindColour(shot, 290, 150, 610, 450, 0xffffff, 0, 300);
    ASSERT_TRUE(card.found()) << Saved(shot, "home_page_password_dialog");
    ASSERT_TRUE(ClickAt(290 + 24 + 60, card.bottom - 24 - 17));
    ASSERT_TRUE(PumpUntil([&] { return asked.size() == before + 1; }));
    EXPECT_EQ(asked.back(), "Xy34zw");
    ASSERT_TRUE(PumpUntil([&] { return main_->get_change_password_dialog_open() == row.stays_open; }));
    if (row.stays_open) {
      EXPECT_TRUE(main_->get_change_password_error_shown());
      // The error line below the input, in its red (the input's own error
      // border is a lighter red).
      EXPECT_TRUE(PumpUntil([&] {
        shot = testing::GrabScreen(kWidth, kHeight);
        return FindColour(shot, 300, card.top + 92, 600, card.top + 122, kErrorRed, 30, 2).found();
      })) << "the error line is drawn" << Saved(shot, "home_page_password_refused");
    }
  }
  EXPECT_EQ(main_->get_change_password_input(), "") << "an accepted password is not kept";
}

}  // namespace
}  // namespace brennvale::ui
