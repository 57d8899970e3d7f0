// The built program's device groups as a person edits them from both of its
// windows: a controller installation in Simplified Chinese puts two devices
// on the gallery's wall in two groups with the add-device form, then renames
// and deletes the groups from the home page's group filter and from the
// gallery's group dialog. Each change shows in the other window at once
// (the gallery's group picker, the home page's filter), a name too long or
// reserved is refused with its text, the devices stay on the wall
// ungrouped, and the workspace file the program leaves holds the result.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "tests/program/testing/boxed_program.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/gallery_window.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::ScreenElement;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kFirstId[] = "111222333";
constexpr char kSecondId[] = "444555666";
constexpr char kAllDevices[] = "全部设备";
constexpr char kRenameGroup[] = "重命名分组";
constexpr char kDeleteGroup[] = "删除分组";
constexpr char kEditGroups[] = "修改分组";
constexpr char kConfirm[] = "确认";
constexpr char kTooLong[] = "分组名称过长";
constexpr char kReserved[] = "不能使用系统保留分组名称";
// The edit-groups glyph of a hovered tile's toolbar, as a screen reader reads it.
constexpr char kEditGroupsGlyph[] = "\xEF\x80\xAC";
// The add-device form's card and its first field, as the markup places them.

class GalleryGroupsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
  }
  void TearDown() override {
    box_.Stop();
    signalling_.Stop();
  }

  void StartController() {
    InstallationBox::Options options;
    options.shared = {signalling_.pki->dir()};
    options.instance = "BvGroupEdits";
    options.screen_reader = true;
    ASSERT_EQ(
        testing::StartBoxedProgram(controller_, box_, server_->LocalhostUrl(), kLanguageSimplifiedChinese, options),
        "");
    setenv("DISPLAY", box_.display().c_str(), 1);
  }

  // What a screen reader finds in one window: the elements after its frame,
  // up to the next frame (the windows overlap on the screen).
  std::vector<ScreenElement> ElementsOf(const ShownWindow& window) {
    std::vector<ScreenElement> found;
    bool inside = false;
    for (const ScreenElement& e : testing::ScreenElementsOf(box_, BV_ATSPI_LABELS)) {
      if (e.role == "frame") {
        inside = e.width == window.width && e.height == window.height;
      } else if (inside) {
        found.push_back(e);
      }
    }
    return found;
  }
  bool Find(const ShownWindow& window, const std::string& name, ScreenElement* found = nullptr,
            const std::string& role = "") {
    ScreenElement ignored;
    return testing::FindScreenElement(ElementsOf(window), role, name, found ? found : &ignored);
  }
  bool Shows(const ShownWindow& window, const std::string& name) { return Find(window, name); }
  std::string Dump(const ShownWindow& window) { return testing::ScreenElementsText(ElementsOf(window)); }
  std::string Dumps() { return "main:\n" + Dump(main_) + "gallery:\n" + Dump(gallery_); }
  bool Wait(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return controller_.WaitWhileTicking(done, limit);
  }
  // Clicks `what` in `window` until `done` holds.
  bool ClickUntil(const ShownWindow& window, const std::string& what, const std::function<bool()>& done,
                  const std::string& role = "") {
    return Wait([&] {
      if (done()) return true;
      ScreenElement e;
      if (Find(window, what, &e, role)) ui::testing::ClickAt(e.cx(), e.cy());
      return false;
    });
  }
  static void Shot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(ui::testing::WritePng(
          ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight),
          std::string(dir) + "/" + name + ".png"));
    }
  }

  void OpenGallery() { ASSERT_EQ(testing::OpenGalleryWindow(controller_, main_, &gallery_), ""); }

  // "添加", "通过设备 ID 添加", and the form filled in and submitted.
  void AddDevice(const std::string& id, const std::string& group) {
    const std::string added = testing::AddDevice(
        gallery_, {.target = id, .password = "pw", .group = group},
        [&](const std::string& name, ScreenElement* found) { return Find(gallery_, name, found); },
        [&](const std::function<bool()>& done) { return Wait(done); });
    ASSERT_EQ(added, "") << Dumps() << controller_.Log();
    ASSERT_TRUE(Wait([&] { return FindTile(id, nullptr); })) << Dumps() << controller_.Log();
  }

  bool FindTile(const std::string& id, ScreenElement* found) {
    const std::string id_line = "ID: " + id;
    for (const ScreenElement& e : ElementsOf(gallery_)) {
      if (e.role == "push button" && e.name.find(id_line) != std::string::npos) {
        if (found) *found = e;
        return true;
      }
    }
    return false;
  }

  // The gallery's group picker and the names its open list offers.
  bool GalleryPicker(ScreenElement* picker) { return ComboBox(gallery_, picker); }
  // A window's one combo box, named by the text it shows.
  bool ComboBox(const ShownWindow& window, ScreenElement* combo) {
    const std::vector<ScreenElement> elements = ElementsOf(window);
    for (const ScreenElement& e : elements) {
      if (e.role != "combo box") continue;
      *combo = e;
      combo->name.clear();
      for (const ScreenElement& text : elements) {
        if (text.role == "label" && text.x >= e.x && text.y >= e.y && text.x < e.x + e.width &&
            text.y < e.y + e.height && !text.name.empty()) {
          combo->name = text.name;
          break;
        }
      }
      return true;
    }
    return false;
  }
  // The gallery's wall: `count` tiles, each of them in `group` unless that
  // is empty (all devices). The picker's box shows its text to the eye only.
  bool GalleryShows(const std::string& group, int count) {
    const std::vector<ScreenElement> elements = ElementsOf(gallery_);
    ScreenElement counted;
    if (!testing::FindScreenElement(elements, "label", std::to_string(count) + " 台设备", &counted)) return false;
    int tiles = 0;
    for (const ScreenElement& e : elements) {
      if (e.role != "push button" || e.name.find("ID: ") == std::string::npos) continue;
      ++tiles;
      if (!group.empty() && e.name.find(" " + group + " ") == std::string::npos) return false;
    }
    return tiles == count;
  }
  // Without a window manager, the window acted on goes on top first.
  void Raise(const ShownWindow& window) { ui::testing::RunXdotool({"windowraise", window.id}); }
  // Whether the gallery's open picker list offers `name`; Escape closes it.
  bool GalleryOffers(const std::string& name) {
    Raise(gallery_);
    ScreenElement picker;
    if (!GalleryPicker(&picker)) return false;
    bool offered = false;
    EXPECT_TRUE(Wait([&] {
      for (const ScreenElement& e : ElementsOf(gallery_)) {
        if (e.y > picker.y + picker.height && e.name == kAllDevices) return true;
      }
      ui::testing::ClickAt(picker.cx(), picker.cy());
      return false;
    })) << Dumps();
    for (const ScreenElement& e : ElementsOf(gallery_)) {
      offered = offered || (e.y > picker.y + picker.height && e.name == name);
    }
    ui::testing::FocusWindowUnderPointer();
    ui::testing::PressKey("Escape");
    EXPECT_TRUE(Wait([&] {
      for (const ScreenElement& e : ElementsOf(gallery_)) {
        if (e.y > picker.y + picker.height && e.name == kAllDevices) return false;
      }
      return true;
    })) << Dumps();
    return offered;
  }
  // Chooses a group in the gallery's picker.
  void ChooseInGallery(const std::string& name) {
    Raise(gallery_);
    ScreenElement picker, row;
    ASSERT_TRUE(GalleryPicker(&picker)) << Dumps();
    ASSERT_TRUE(Wait([&] {
      for (const ScreenElement& e : ElementsOf(gallery_)) {
        if (e.y > picker.y + picker.height && e.name == name) {
          row = e;
          return true;
        }
      }
      ui::testing::ClickAt(picker.cx(), picker.cy());
      return false;
    })) << Dumps();
    ASSERT_TRUE(ui::testing::ClickAt(row.cx(), row.cy()));
    ASSERT_TRUE(Wait([&] { return GalleryShows(name, 1); })) << Dumps();
  }

  // The home page's group filter, closed: the text it shows.
  bool HomeFilter(ScreenElement* filter) { return ComboBox(main_, filter); }
  // Opens the home page's filter list until `name` (a row, or a row's
  // button) shows, and returns it.
  bool OpenHomeFilterAt(const std::string& name, ScreenElement* found) {
    Raise(main_);
    return Wait([&] {
      if (Find(main_, name, found)) return true;
      ScreenElement filter;
      if (HomeFilter(&filter)) ui::testing::ClickAt(filter.cx(), filter.cy());
      return false;
    });
  }
  // Whether the home page's open filter list offers `name`; the list is
  // closed again on its first row, all devices.
  bool HomeOffers(const std::string& name) {
    ScreenElement filter, all;
    Raise(main_);
    const auto all_row = [&] {
      for (const ScreenElement& e : ElementsOf(main_)) {
        if (e.role == "list item" && e.name == kAllDevices) {
          all = e;
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(Wait([&] {
      if (all_row()) return true;
      if (HomeFilter(&filter)) ui::testing::ClickAt(filter.cx(), filter.cy());
      return false;
    })) << Dumps();
    ScreenElement row;
    const bool offered = testing::FindScreenElement(ElementsOf(main_), "list item", name, &row);
    EXPECT_TRUE(ClickUntil(main_, kAllDevices, [&] { return !all_row(); }, "list item")) << Dumps();
    return offered;
  }
  void ChooseOnHome(const std::string& name) {
    ScreenElement row, filter;
    ASSERT_TRUE(OpenHomeFilterAt(name, &row)) << Dumps();
    ASSERT_TRUE(ui::testing::ClickAt(row.cx(), row.cy()));
    ASSERT_TRUE(Wait([&] { return HomeFilter(&filter) && filter.name == name; })) << Dumps();
  }

  // Types into the focused field of a rename card, replacing its text, and
  // submits with Return.
  static void Retype(const std::string& text) {
    ui::testing::PressKey("ctrl+a");
    ui::testing::PressKey("BackSpace");
    ui::testing::TypeText(text);
    ui::testing::PressKey("Return");
  }
  // The rename card is open in `window` on `old_name`: a 65-character name
  // and a reserved one are refused with their texts, the card staying open
  // on the old name; then `new_name` is taken and the card closes.
  void RenameInCard(const ShownWindow& window, const std::string& old_name, const std::string& new_name) {
    const std::string title = std::string(kRenameGroup) + " · " + old_name;
    ASSERT_TRUE(Wait([&] { return Shows(window, title); })) << Dumps();
    ui::testing::FocusWindowUnderPointer();
    Retype(std::string(65, 'x'));
    ASSERT_TRUE(Wait([&] { return Shows(window, kTooLong); })) << Dumps();
    Shot("group_name_too_long");
    Retype("Ungrouped");
    ASSERT_TRUE(Wait([&] { return Shows(window, kReserved) && !Shows(window, kTooLong); })) << Dumps();
    ASSERT_TRUE(Shows(window, title));
    Retype(new_name);
    ASSERT_TRUE(Wait([&] { return !Shows(window, title); })) << Dumps();
  }
  // Confirms the group deletion card open in `window`.
  void ConfirmDeletion(const ShownWindow& window, const std::string& name) {
    const std::string title = std::string(kDeleteGroup) + " · " + name;
    ScreenElement card, ok;
    ASSERT_TRUE(Wait([&] { return Find(window, title, &card); })) << Dumps();
    for (const ScreenElement& e : ElementsOf(window)) {
      if (e.role == "push button" && e.y > card.y && e.name == kConfirm) ok = e;
    }
    ASSERT_GT(ok.width, 0) << Dumps();
    ASSERT_TRUE(ClickUntil(window, kConfirm, [&] { return !Shows(window, title); }, "push button")) << Dumps();
  }

  // The gallery's edit-groups dialog, from the hovered toolbar of `id`'s tile.
  void OpenGalleryGroupDialog(const std::string& id) {
    Raise(gallery_);
    ASSERT_TRUE(Wait([&] {
      if (Shows(gallery_, kEditGroups)) return true;
      ScreenElement tile, glyph;
      if (!FindTile(id, &tile)) return false;
      ui::testing::RunXdotool({"mousemove", std::to_string(tile.cx()), std::to_string(tile.cy())});
      for (const ScreenElement& e : ElementsOf(gallery_)) {
        if (e.name == kEditGroupsGlyph && e.x >= tile.x && e.y >= tile.y && e.x < tile.x + tile.width &&
            e.y < tile.y + tile.height) {
          ui::testing::ClickAt(e.cx(), e.cy());
          break;
        }
      }
      return false;
    })) << Dumps();
  }

  // The workspace file's members, key to group.
  std::vector<std::pair<std::string, std::string>> SavedMembers(std::string* files) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(controller_.home())) {
      if (entry.path().filename() != "larvion.json") continue;
      const std::string text = ProgramSession::ReadFile(entry.path());
      *files += entry.path().string() + ": " + text + "\n";
      const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
      if (!root.is_object() || !root.contains("members")) continue;
      for (const nlohmann::json& member : root["members"]) {
        members.emplace_back(member.value("id", ""), member.value("group", ""));
      }
    }
    return members;
  }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession controller_;
  InstallationBox box_;
  ShownWindow main_, gallery_;
};

TEST_F(GalleryGroupsProgramTest, RenamesAndDeletionsFromEitherWindowShowInBothAndAreSaved) {
  ASSERT_NO_FATAL_FAILURE(StartController());
  ASSERT_EQ(controller_.WaitForMainWindow(&main_), "");
  ASSERT_EQ(controller_.WaitForConnectPage(main_), "");
  ASSERT_NO_FATAL_FAILURE(OpenGallery());
  ASSERT_NO_FATAL_FAILURE(AddDevice(kFirstId, "Lab"));
  ASSERT_NO_FATAL_FAILURE(AddDevice(kSecondId, "Ops"));
  std::string files;
  ASSERT_TRUE(Wait([&] {
    files.clear();
    const auto members = SavedMembers(&files);
    return members == std::vector<std::pair<std::string, std::string>>{{kFirstId, "Lab"}, {kSecondId, "Ops"}};
  })) << files;

  // Home page: the filter on "Lab"; the gallery shows "Lab" too.
  ASSERT_NO_FATAL_FAILURE(ChooseOnHome("Lab"));
  ASSERT_NO_FATAL_FAILURE(ChooseInGallery("Lab"));
  Shot("groups_before_rename");

  // Renamed from the home page's filter: the filter and the gallery's chosen
  // group follow, the gallery offers the new name only.
  ScreenElement rename;
  ASSERT_TRUE(OpenHomeFilterAt(std::string(kRenameGroup) + " Lab", &rename)) << Dumps();
  ASSERT_TRUE(ui::testing::ClickAt(rename.cx(), rename.cy()));
  ASSERT_NO_FATAL_FAILURE(RenameInCard(main_, "Lab", "Bench"));
  ScreenElement filter;
  EXPECT_TRUE(Wait([&] { return HomeFilter(&filter) && filter.name == "Bench"; })) << Dumps();
  EXPECT_TRUE(Wait([&] { return GalleryShows("Bench", 1); })) << Dumps();
  EXPECT_TRUE(GalleryOffers("Bench"));
  EXPECT_FALSE(GalleryOffers("Lab"));

  // Renamed from the gallery's group dialog: the home page's filter, on it,
  // shows the new name.
  ASSERT_NO_FATAL_FAILURE(ChooseOnHome("Ops"));
  ASSERT_NO_FATAL_FAILURE(OpenGalleryGroupDialog(kFirstId));
  ASSERT_TRUE(ClickUntil(gallery_, std::string(kRenameGroup) + " Ops",
                         [&] { return Shows(gallery_, std::string(kRenameGroup) + " · Ops"); }))
      << Dumps();
  ASSERT_NO_FATAL_FAILURE(RenameInCard(gallery_, "Ops", "Field"));
  EXPECT_TRUE(Wait([&] { return HomeFilter(&filter) && filter.name == "Field"; })) << Dumps();
  EXPECT_TRUE(Wait([&] { return Shows(gallery_, std::string(kRenameGroup) + " Field"); })) << Dumps();
  Shot("groups_renamed");

  // Deleted from the gallery's group dialog: the home page's filter falls
  // back to all devices.
  ASSERT_TRUE(ClickUntil(gallery_, std::string(kDeleteGroup) + " Field",
                         [&] { return Shows(gallery_, std::string(kDeleteGroup) + " · Field"); }))
      << Dumps();
  ASSERT_NO_FATAL_FAILURE(ConfirmDeletion(gallery_, "Field"));
  EXPECT_TRUE(Wait([&] { return HomeFilter(&filter) && filter.name == kAllDevices; })) << Dumps();
  EXPECT_FALSE(Shows(gallery_, std::string(kRenameGroup) + " Field")) << Dumps();
  EXPECT_TRUE(HomeOffers("Bench"));
  EXPECT_FALSE(HomeOffers("Field"));
  Raise(gallery_);
  ASSERT_TRUE(ClickUntil(gallery_, "取消", [&] { return !Shows(gallery_, kEditGroups); })) << Dumps();

  // Deleted from the home page's filter while the gallery shows it: the
  // gallery falls back to all devices, the filter goes with the last group.
  ASSERT_NO_FATAL_FAILURE(ChooseOnHome("Bench"));
  ASSERT_NO_FATAL_FAILURE(ChooseInGallery("Bench"));
  ScreenElement del;
  ASSERT_TRUE(OpenHomeFilterAt(std::string(kDeleteGroup) + " Bench", &del)) << Dumps();
  ASSERT_TRUE(ui::testing::ClickAt(del.cx(), del.cy()));
  ASSERT_NO_FATAL_FAILURE(ConfirmDeletion(main_, "Bench"));
  EXPECT_TRUE(Wait([&] { return GalleryShows("", 2); })) << Dumps();
  EXPECT_TRUE(Wait([&] { return !HomeFilter(&filter); })) << Dumps();
  EXPECT_FALSE(GalleryOffers("Bench"));
  // Both devices stay on the wall.
  EXPECT_TRUE(Wait([&] { return FindTile(kFirstId, nullptr) && FindTile(kSecondId, nullptr); })) << Dumps();
  Shot("groups_deleted");

  ASSERT_TRUE(box_.Send("quit"));
  ASSERT_TRUE(box_.WaitForLine("program_exit ", 30s)) << box_.Output();
  EXPECT_TRUE(box_.WaitForLine("program_exit 0", 1s)) << box_.Output() << controller_.Err();
  files.clear();
  const auto members = SavedMembers(&files);
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{kFirstId, ""}, {kSecondId, ""}})) << files;
  EXPECT_EQ(files.find("Bench"), std::string::npos) << files;
  EXPECT_EQ(files.find("Field"), std::string::npos) << files;
}

}  // namespace
}  // namespace brennvale
