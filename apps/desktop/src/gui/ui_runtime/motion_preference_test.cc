// The reduced-motion layer: the decision from the desktop's setting, the
// GSettings source, and its delivery into every live window's Motion global.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "gui/ui/widget_gallery_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "gui/ui_runtime/motion_preference.h"
#include "platform/linux/reduced_motion.h"

namespace brennvale::ui {
namespace {

// Change alters the value at once but only marks the report as pending; the handler runs at the
// next DeliverChanges. Several changes before one delivery therefore give a single call.
class FakeSetting : public platform::AnimationSetting {
 public:
  explicit FakeSetting(std::optional<bool> enabled) : enabled_(enabled) {}
  std::optional<bool> AnimationsEnabled() override { return enabled_; }
  void DeliverChanges() override {
    if (pending_ && on_change_) on_change_();
    pending_ = false;
  }
  void Change(std::optional<bool> enabled) {
    enabled_ = enabled;
    pending_ = true;
  }

 private:
  std::optional<bool> enabled_;
  bool pending_ = false;
};

// An absent setting counts the same as animations switched on: both give false, and only an
// explicit false gives true.
TEST(ReducedMotionTest, OnlyAnimationsSwitchedOffAskForReducedMotion) {
  const struct {
    std::optional<bool> animations_enabled;
    bool reduced;
  } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    FakeSetting setting(c.animations_enabled);
    EXPECT_EQ(platform::ReducedMotionRequested(setting), c.reduced)
        << (c.animations_enabled ? (*c.animations_enabled ? "on" : "off") : "absent");
  }
}

class MotionPreferenceTest : public ::testing::Test {
 protected:
  // The choice is global to the process and outlives the setting it came from, so both calls are
  // needed to keep it from reaching the next test.
  void TearDown() override {
    FollowSystemMotionSetting(nullptr);
    SetReducedMotion(false);
  }
  static bool Reduced(const WidgetGalleryWindow& w) { return w.global<Motion>().get_reduced_motion(); }
  MemoryBackendFactory factory_;
};

TEST_F(MotionPreferenceTest, WindowsTakeTheSettingAtCreationAndFollowItsChanges) {
  auto owned = std::make_unique<FakeSetting>(false);
  // Ownership moves to the motion layer below, which keeps the object until TearDown, so this
  // pointer stays usable for the whole test.
  FakeSetting* setting = owned.get();
  auto before = WidgetGalleryWindow::create(factory_);
  FollowSystemMotionSetting(std::move(owned));
  // Animations are off from the start, so following the setting writes true at once into a window
  // that already existed; the next window gets it as it is created.
  EXPECT_TRUE(Reduced(*before));
  auto after = WidgetGalleryWindow::create(factory_);
  EXPECT_TRUE(Reduced(*after));

  setting->Change(true);
  EXPECT_TRUE(Reduced(*before)) << "a change applies when it is delivered";
  DeliverSystemMotionChanges();
  EXPECT_FALSE(Reduced(*before));
  EXPECT_FALSE(Reduced(*after));

  before.reset();  // a destroyed window is no longer written
  setting->Change(false);
  DeliverSystemMotionChanges();
  EXPECT_TRUE(Reduced(*after));
  EXPECT_TRUE(ReducedMotion());
}

// A private schema directory and the in-memory settings backend, set before
// GLib reads either for the first time in this process.
struct SchemaDir {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("bv_motion_schemas_" + std::to_string(getpid()));
  ~SchemaDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Both statics are set up on the first call only, and later calls reuse the result. The directory
// object lives until the process exits, so the compiled schemas stay on disk for every test that
// needs them.
void UseTestSchemas() {
  static const SchemaDir schemas;
  static const bool ready = [] {
    const auto& dir = schemas.path;
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the compiler reads it.
    std::ofstream(dir / "org.brennvale.test.motion.gschema.xml") << R"(<schemalist>
  <schema id="org.brennvale.test.motion" path="/org/brennvale/test/motion/">
    <key name="enable-animations" type="b"><default>true</default></key>
    <key name="animation-speed" type="d"><default>1.0</default></key>
  </schema>
</schemalist>
)";
    const std::string cmd = "glib-compile-schemas " + dir.string();
    if (std::system(cmd.c_str()) != 0) return false;
    setenv("GSETTINGS_SCHEMA_DIR", dir.c_str(), 1);
    // With the memory backend, writes stay inside this process and the user's own desktop settings
    // are not touched.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    return true;
  }();
  ASSERT_TRUE(ready) << "glib-compile-schemas failed";
}

TEST(GSettingsAnimationSettingTest, MissingSchemaOrKeyMeansNoSetting) {
  UseTestSchemas();
  const struct {
    const char* schema;
    const char* key;
  } cases[] = {{"org.brennvale.test.absent", "enable-animations"},
               {"org.brennvale.test.motion", "no-such-key"},
               {"org.brennvale.test.motion", "animation-speed"}};  // not a boolean
  for (const auto& c : cases) {
    // g_settings_new ends the process when a schema is missing, so the source has to look up the
    // schema and key before opening them; these cases would otherwise crash, not fail.
    EXPECT_EQ(platform::GSettingsAnimationSetting(c.schema, c.key)->AnimationsEnabled(), std::nullopt)
        << c.schema << " " << c.key;
  }
}

TEST(GSettingsAnimationSettingTest, ReadsTheKeyAndDeliversItsChanges) {
  UseTestSchemas();
  auto setting = platform::GSettingsAnimationSetting("org.brennvale.test.motion", "enable-animations");
  int changes = 0;
  setting->SetChangeHandler([&] { ++changes; });
  EXPECT_EQ(setting->AnimationsEnabled(), true);
  EXPECT_FALSE(platform::ReducedMotionRequested(*setting));

  // A second object on the same schema plays the desktop changing the key. The setting under test
  // reads the new value at once, while its handler waits for DeliverChanges.
  GSettings* writer = g_settings_new("org.brennvale.test.motion");
  ASSERT_TRUE(g_settings_set_boolean(writer, "enable-animations", FALSE));
  EXPECT_EQ(setting->AnimationsEnabled(), false);
  EXPECT_TRUE(platform::ReducedMotionRequested(*setting));
  EXPECT_EQ(changes, 0) << "changes are handed over only by DeliverChanges";
  setting->DeliverChanges();
  EXPECT_EQ(changes, 1);
  // Nothing has changed since the last delivery, so the handler must not run a second time.
  setting->DeliverChanges();
  EXPECT_EQ(changes, 1);
  // The memory backend is shared by the whole process, so the key goes back to its default of true
  // for tests that run later.
  g_settings_reset(writer, "enable-animations");
  g_object_unref(writer);
}

}  // namespace
}  // namespace brennvale::ui
