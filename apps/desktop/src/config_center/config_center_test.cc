/*
 * Writes many kinds of config.ini and checks what ConfigCenter makes of them when it opens: the
 * values it holds, the corrections it writes back, the lines it logs and the state it reports. A
 * missing file is filled with defaults, a readable one is completed or corrected for some keys,
 * and an unusable one is left alone while the store runs on restrictive values. Because a load may
 * itself write, tests compare the file after opening the store and not just the text they wrote.
 * The last tests cover replacing the file: permission bits, failed renames and the exact output
 * format.
 */
#include "config_center/config_center.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_center/testing/config_file_fixture.h"
#include "config_center/testing/fake_login_item_control.h"
#include "config_center/testing/unusable_config_files.h"

namespace brennvale {
namespace {

using ConfigLoadTest = ConfigFileFixture;

// The keys of a new file in the order they are written. The comparison goes element by element, so
// a new default has to be added at the matching place. The signal server address and the settings
// kept by device are not listed, as a new file does not contain them.
const std::vector<std::string> kDefaultKeys = {
    "slint_backend", "language", "connection_mode", "enable_ip_direct", "ip_direct_only",
    "desktop_realtime_rate_control", "video_encode_format", "turn_mode",
    "direct_start_bitrate_bps", "relay_start_bitrate_bps", "disable_receiver_padding_probing",
    "enable_turn", "enable_srtp", "enable_self_hosted", "signaling_proxy", "enable_autostart",
    "enable_daemon", "enable_privacy_screen", "privacy_local_unlock_allowed",
    "auto_virtual_display", "macos_immersive_fullscreen", "privacy_black_screen",
    "privacy_display_off", "mute_local_audio", "lock_on_disconnect", "trusted_devices_only",
    "save_remote_previews", "pause_video_when_minimized", "use_remote_cursor",
    "clipboard_sync_enabled", "swap_macos_ctrl_cmd", "mouse_sensitivity_percent",
    "portable_service_prompt_suppressed", "last_presented_release", "file_transfer_save_path"};

TEST_F(ConfigLoadTest, FreshFileGetsTheDefaultsInOrder) {
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetLoadState(), ConfigCenter::LoadState::kFresh);
  const std::string text = ReadConfig();
  // rfind with position 0 matches at the start of the text alone: the file has to begin with the
  // UTF-8 byte-order mark, followed at once by the section line.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF[Settings]\n", 0), 0u) << text;
  EXPECT_EQ(Keys(), kDefaultKeys);
  EXPECT_EQ(FileValue("slint_backend"), "auto");
  // This is the stored code; the getter below turns 10 into index 12.
  EXPECT_EQ(FileValue("language"), "10");
  EXPECT_EQ(FileValue("connection_mode"), "id");
  EXPECT_EQ(FileValue("swap_macos_ctrl_cmd"), "true");
  EXPECT_EQ(FileValue("turn_mode"), "1");
  EXPECT_EQ(FileValue("enable_turn"), "true");
  EXPECT_EQ(FileValue("enable_srtp"), "true");
  EXPECT_EQ(FileValue("direct_start_bitrate_bps"), "2500000");
  EXPECT_EQ(FileValue("relay_start_bitrate_bps"), "1500000");
  EXPECT_EQ(FileValue("mouse_sensitivity_percent"), "100");
  EXPECT_EQ(FileValue("signaling_proxy"), "");
  EXPECT_EQ(config.GetLanguage(), 12);
  EXPECT_TRUE(config.IsSwapMacosCtrlCmd());
  EXPECT_TRUE(config.IsSignalingProxyValid());
  EXPECT_EQ(config.GetDefaultSignalServerPort(), 9099);
  // The test asks for some default host without fixing which one.
  EXPECT_FALSE(config.GetDefaultSignalServerHost().empty());
  EXPECT_TRUE(TempFiles().empty());

  // A load that finds no file reports -1; one that reads it reports 0.
  EXPECT_EQ(config.Load(), 0);
  std::filesystem::remove(path_);
  EXPECT_EQ(config.Load(), -1);
}

// The store does not create the missing parent folders: it logs the failed write and goes on with
// the defaults in memory.
TEST_F(ConfigLoadTest, MissingFolderKeepsDefaultsForTheNextWrite) {
  const std::filesystem::path nested = dir_ / "cache" / "Tolvaren" / "config.ini";
  ConfigCenter config(nested);
  EXPECT_TRUE(Logged("error", "Failed to write configuration: " + nested.string()));
  EXPECT_FALSE(std::filesystem::exists(nested));
  EXPECT_EQ(config.GetLoadState(), ConfigCenter::LoadState::kFresh);

  std::filesystem::create_directories(nested.parent_path());
  // Once the folder exists, the first save writes the full list of defaults together with the one
  // changed value, so nothing is lost by the failed write at the start.
  ASSERT_EQ(config.SetMuteLocalAudio(true), 0);
  // The reading helpers of the fixture work on path_, so it has to point to the nested file from
  // here on.
  path_ = nested;
  std::vector<std::string> expected = kDefaultKeys;
  EXPECT_EQ(Keys(), expected);
  EXPECT_EQ(FileValue("mute_local_audio"), "true");
  EXPECT_EQ(FileValue("swap_macos_ctrl_cmd"), "true");
}

// The answer for a missing key depends on whether there was a file: a new one gets true, while an
// existing one without the key reads false and is not given the key.
TEST_F(ConfigLoadTest, ExistingFileWithoutSwapKeyReadsFalse) {
  WriteConfig("[Settings]\nlanguage = 1\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetLoadState(), ConfigCenter::LoadState::kNormal);
  EXPECT_FALSE(config.IsSwapMacosCtrlCmd());
  EXPECT_EQ(FileValue("swap_macos_ctrl_cmd"), "<absent>");
}

TEST_F(ConfigLoadTest, LegacyKeysAreDeletedAndTheFileCorrected) {
  WriteConfig("[Settings]\nhardware_video_codec = 1\n");
  ConfigCenter config(path_);
  // The old key is gone, and six keys that a load fills in were added, in this order. The other
  // defaults are not written into an existing file.
  EXPECT_EQ(Keys(), (std::vector<std::string>{
                        "video_encode_format", "turn_mode", "enable_srtp",
                        "disable_receiver_padding_probing", "direct_start_bitrate_bps",
                        "relay_start_bitrate_bps"}));
  EXPECT_EQ(FileValue("video_encode_format"), "2");
  EXPECT_EQ(FileValue("turn_mode"), "1");
  EXPECT_EQ(FileValue("enable_srtp"), "true");
  EXPECT_EQ(FileValue("disable_receiver_padding_probing"), "true");
  EXPECT_EQ(FileValue("direct_start_bitrate_bps"), "2500000");
  EXPECT_EQ(FileValue("relay_start_bitrate_bps"), "1500000");
}

TEST_F(ConfigLoadTest, EveryLegacyKeyGoesUnknownKeysStay) {
  const std::vector<std::string> legacy = {
      "hardware_video_codec", "video_quality", "video_frame_rate", "video_adaptation_policy",
      "video_content_type", "screen_content", "enable_desktop_quality_optimization",
      "enable_minimize_to_tray", "silent_autostart", "sponsorship_prompt_dismissed",
      "screen_capture_method", "nvenc_single_pass"};
  std::string body = "[Settings]\n";
  // All legacy keys go into one file, so a single load has to remove the whole set.
  for (const std::string& key : legacy) body += key + " = 1\n";
  // The first of these keys begins with the name of a legacy key, so removal has to compare whole
  // names. It also has a use: GetLastPresentedRelease falls back to it when last_presented_release
  // is missing.
  body += "sponsorship_prompt_dismissed_version = 2.1.0\nsome_future_key = kept\n";
  WriteConfig(body);
  ConfigCenter config(path_);
  for (const std::string& key : legacy) EXPECT_EQ(FileValue(key), "<absent>") << key;
  EXPECT_EQ(FileValue("sponsorship_prompt_dismissed_version"), "2.1.0");
  EXPECT_EQ(FileValue("some_future_key"), "kept");
  EXPECT_EQ(config.GetLastPresentedRelease(), "2.1.0");
  // nvenc_single_pass = 1 was carried over to this key before it was removed, and 1 reads as true.
  EXPECT_EQ(FileValue("desktop_realtime_rate_control"), "true");
}

// The old value has to be read before its key is deleted, or the choice of false would be lost.
TEST_F(ConfigLoadTest, LegacyRateControlIsCarriedOver) {
  WriteConfig("[Settings]\nnvenc_single_pass = false\n");
  ConfigCenter config(path_);
  EXPECT_FALSE(config.IsDesktopRealtimeRateControl());
  EXPECT_EQ(FileValue("nvenc_single_pass"), "<absent>");
  EXPECT_EQ(FileValue("desktop_realtime_rate_control"), "false");
}

// With turn_mode missing, enable_turn = false becomes mode 0, and the derived mode is written to
// the file. A file with neither key gets mode 1.
TEST_F(ConfigLoadTest, TurnModeFallsBackToEnableTurn) {
  WriteConfig("[Settings]\nenable_turn = false\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetTurnMode(), 0);
  EXPECT_EQ(FileValue("turn_mode"), "0");
}

TEST_F(ConfigLoadTest, OutOfRangeTurnModeWarnsWithoutCorrectingTheFile) {
  // The text already has the byte-order mark and all six keys that a load would add, so the one
  // thing left to react to is the mode 7. Any write by the store would show up in the comparison
  // at the end.
  const std::string body =
      "\xEF\xBB\xBF[Settings]\nvideo_encode_format = 2\nturn_mode = 7\nenable_srtp = true\n"
      "direct_start_bitrate_bps = 2500000\nrelay_start_bitrate_bps = 1500000\n"
      "disable_receiver_padding_probing = true\n";
  WriteConfig(body);
  ConfigCenter config(path_);
  // 7 is out of range, so the store works with 1 in memory while the file keeps the 7.
  EXPECT_EQ(config.GetTurnMode(), 1);
  EXPECT_TRUE(Logged("warning", "Invalid TURN mode [7], using auto UDP/TCP"));
  EXPECT_EQ(ReadConfig(), body);
}

// The text in the file, the bitrate the store should use, and whether the stored text should be
// reported as invalid.
struct BitrateRow {
  std::string stored;
  int32_t expected_bps;
  bool reported;
};

// Plain decimal digits from 300000 to 80000000 are accepted, both ends included. Hexadecimal, an
// exponent, a sign, a space inside the number, letters and a number of twenty digits fall back to
// 2500000: "299999" is replaced, while "300000" is kept.
TEST_F(ConfigLoadTest, StartBitrateTable) {
  const BitrateRow rows[] = {
      {"0x2625A0", 2500000, true}, {"2.5e6", 2500000, true},   {"299999", 2500000, true},
      {"80000001", 2500000, true}, {"300000", 300000, false},  {"80000000", 80000000, false},
      {"+300000", 2500000, true},  {"300 000", 2500000, true}, {"-300000", 2500000, true},
      {"abc", 2500000, true},      {"99999999999999999999", 2500000, true},
  };
  for (const BitrateRow& row : rows) {
    SCOPED_TRACE("stored: [" + row.stored + "]");
    WriteConfig("[Settings]\ndirect_start_bitrate_bps = " + row.stored + "\n");
    ConfigCenter config(path_);
    EXPECT_EQ(config.GetDirectStartBitrate(), row.expected_bps);
    // Unlike a turn mode out of range, a bad bitrate is corrected in the file as well.
    EXPECT_EQ(FileValue("direct_start_bitrate_bps"), std::to_string(row.expected_bps));
    const auto reports = config.TakeInvalidStartBitrateReports();
    ASSERT_EQ(reports.size(), row.reported ? 1u : 0u);
    if (row.reported) {
      EXPECT_EQ(reports[0].key, "direct_start_bitrate_bps");
      EXPECT_EQ(reports[0].default_bps, 2500000);
      EXPECT_TRUE(Logged("warning",
                         "Invalid direct_start_bitrate_bps configuration, using 2500000 bps"));
    }
    // Taking the reports empties the list, so the same problem is not handed out twice.
    EXPECT_TRUE(config.TakeInvalidStartBitrateReports().empty());
  }
}

// A report quotes the stored text if it is short and printable. "abc" is passed on, while 25
// characters are too long and the two bytes of an accented letter do not count as printable; those
// reports still carry the key but not the value.
TEST_F(ConfigLoadTest, ReportsKeepOnlyShortPrintableValues) {
  const std::string long_value(25, 'x');
  WriteConfig("[Settings]\ndirect_start_bitrate_bps = abc\nrelay_start_bitrate_bps = " +
              long_value + "\n");
  ConfigCenter first(path_);
  auto reports = first.TakeInvalidStartBitrateReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].value, "abc");
  // Reports come in a fixed order, the direct bitrate before the relay one.
  EXPECT_EQ(reports[1].key, "relay_start_bitrate_bps");
  EXPECT_EQ(reports[1].value, "");
  EXPECT_EQ(reports[1].default_bps, 1500000);

  WriteConfig("[Settings]\ndirect_start_bitrate_bps = 12\xC3\xA9\n");
  ConfigCenter second(path_);
  reports = second.TakeInvalidStartBitrateReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value, "");
}

TEST_F(ConfigLoadTest, LanguageCodes) {
  // Stored code and expected index. Codes 0 and 9 keep their number, while 10, 11 and 12 become
  // 12, 10 and 11. A number outside the range, such as 13 or -1, gives index 1, and text that is
  // no number gives 12, the index a new file starts with.
  const std::pair<std::string, int32_t> rows[] = {
      {"0", 0}, {"9", 9}, {"10", 12}, {"11", 10}, {"12", 11}, {"13", 1}, {"-1", 1}, {"x", 12}};
  for (const auto& [code, index] : rows) {
    SCOPED_TRACE("language = " + code);
    WriteConfig("[Settings]\nlanguage = " + code + "\n");
    ConfigCenter config(path_);
    EXPECT_EQ(config.GetLanguage(), index);
  }
}

TEST_F(ConfigLoadTest, ValuesReadFromAnExistingFile) {
  WriteConfig(
      "[Settings]\nslint_backend = winit-software\nconnection_mode = ip\nenable_ip_direct = "
      "true\nip_direct_only = true\nvideo_encode_format = 3\nturn_mode = 2\n"
      "enable_self_hosted = yes\nsignal_server_host = sig.example/ws\nsignal_server_port = "
      "0x1F90\nprivacy_black_screen = true\nprivacy_display_off = off\ntrusted_devices_only "
      "=\nmouse_sensitivity_percent = 501\nwheel_sensitivity_percent = 250\n"
      "last_presented_release = 3.0\nsponsorship_prompt_dismissed_version = 2.0\n"
      "file_transfer_save_path = /data/in\nclipboard_sync_enabled = maybe\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetSlintBackend(), 2);
  // The file sets both IP direct keys to true, and direct-only wins: the enabled flag reads false,
  // and the stored "ip" reads as mode 0. The file itself is not changed, as the last check of this
  // test shows.
  EXPECT_EQ(config.GetConnectionMode(), 0);
  EXPECT_FALSE(config.IsIpDirectEnabled());
  EXPECT_EQ(config.GetVideoEncodeFormat(), 3);
  EXPECT_EQ(config.GetVideoEncodeFormatIndex(), 0);
  EXPECT_TRUE(config.IsTurnRelayForced());
  EXPECT_TRUE(config.IsSelfHostedEnabled());
  EXPECT_EQ(config.GetSignalServerHost(), "sig.example/ws");
  // 0x1F90 is 8080: the port may be written in hexadecimal, which the start bitrates do not allow.
  EXPECT_EQ(config.GetSignalServerPort(), 8080);
  // "off" reads as false, so black screen is the one flag that is set, which is mode 1.
  EXPECT_EQ(config.GetPrivacyScreenMode(), 1);
  // The key is there without a value and still reads true, as does "maybe" for the clipboard
  // below, so text that is no boolean does not turn these settings off.
  EXPECT_TRUE(config.IsTrustedDevicesOnly());
  // 501 is just above the limit; it falls back to 100 and is not cut down to 500.
  EXPECT_EQ(config.GetMouseSensitivity(), 100);
  EXPECT_EQ(config.GetWheelSensitivity(), 250);
  // A device without an entry of its own gets the general wheel value.
  EXPECT_EQ(config.GetDeviceWheelSensitivity("any"), 250);
  // Both release keys are present, and last_presented_release takes precedence over the older one.
  EXPECT_EQ(config.GetLastPresentedRelease(), "3.0");
  EXPECT_EQ(config.GetFileTransferSavePath(), "/data/in");
  EXPECT_TRUE(config.IsClipboardSyncEnabled());
  EXPECT_EQ(FileValue("connection_mode"), "ip");
}

// A name in other letter case counts as unknown and gives 0, the value for "auto". The file keeps
// its text.
TEST_F(ConfigLoadTest, BackendNamesMatchExactly) {
  WriteConfig("[Settings]\nslint_backend = Winit-Skia\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetSlintBackend(), 0);
  EXPECT_EQ(FileValue("slint_backend"), "Winit-Skia");
}

// The launcher reads the backend before it knows it will run: whatever the
// file holds, it is left as it was and nothing is logged.
TEST_F(ConfigLoadTest, PeekingTheBackendNeitherWritesNorLogs) {
  // Settings that a full load would act on, such as a bitrate of 5, far below 300000, or the turn
  // mode 9. If a peek went through the full load, the file or the log would show it.
  const std::string corrections =
      "direct_start_bitrate_bps = 5\nsignaling_proxy = socks9://x@\nturn_mode = 9\nenable_srtp = false\n";
  // In the last row a NUL byte follows a correct backend line, and the peek still gives 0: it
  // judges the whole file and does not stop at the first match. A backend in another section does
  // not count either.
  struct Row {
    const char* name;
    std::optional<std::string> body;  // none: no file at all
    int32_t expected;
  } rows[] = {
      {"no file", std::nullopt, 0},
      {"no backend key", "[Settings]\n" + corrections, 0},
      {"auto", "[Settings]\nslint_backend = auto\n" + corrections, 0},
      {"skia", "[Settings]\nslint_backend = winit-skia\n" + corrections, 1},
      {"software", "[Settings]\n" + corrections + "slint_backend = winit-software\n", 2},
      {"byte-order mark", "\xEF\xBB\xBF[Settings]\nslint_backend = winit-software\n", 2},
      {"names match exactly", "[Settings]\nslint_backend = Winit-Software\n", 0},
      {"other section", "[Other]\nslint_backend = winit-software\n", 0},
      {"binary data", "[Settings]\nslint_backend = winit-software\n" + std::string(1, '\0') + "x = 1\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the file of the row before, so that the row without a body really starts with none.
    std::filesystem::remove_all(path_);
    if (row.body) WriteConfig(*row.body);
    EXPECT_EQ(ConfigCenter::PeekSlintBackend(path_), row.expected);
    // A missing file has to stay missing: the peek must not create it with defaults.
    EXPECT_EQ(std::filesystem::exists(path_), row.body.has_value());
    if (row.body) {
      EXPECT_EQ(ReadConfig(), *row.body);
    }
    EXPECT_TRUE(TempFiles().empty());
  }
  std::filesystem::remove_all(path_);
  // A folder in place of the file cannot be read as settings, which gives 0 like a missing file.
  std::filesystem::create_directory(path_);
  EXPECT_EQ(ConfigCenter::PeekSlintBackend(path_), 0) << "a folder";
  EXPECT_EQ(LogCount(), 0u);
  // A full load of the same settings does correct and report them.
  std::filesystem::remove_all(path_);
  WriteConfig("[Settings]\nslint_backend = winit-software\n" + corrections);
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetSlintBackend(), 2);
  EXPECT_NE(FileValue("direct_start_bitrate_bps"), "5");
  EXPECT_GT(LogCount(), 0u);
}

TEST_F(ConfigLoadTest, SignalingProxyIsNormalisedInMemoryOnly) {
  WriteConfig("[Settings]\nsignaling_proxy = HTTP://Proxy:3128/\n");
  ConfigCenter valid(path_);
  EXPECT_TRUE(valid.IsSignalingProxyValid());
  EXPECT_EQ(valid.GetSignalingProxy(), "http://proxy:3128");
  // The setter stores the normalized form, but a load leaves the file as it was written and
  // normalizes the value for the getter.
  EXPECT_EQ(FileValue("signaling_proxy"), "HTTP://Proxy:3128/");

  WriteConfig("[Settings]\nsignaling_proxy = https://proxy:3128\n");
  ConfigCenter invalid(path_);
  EXPECT_FALSE(invalid.IsSignalingProxyValid());
  // An invalid address is still returned as it stands, so callers have to ask
  // IsSignalingProxyValid before they use it.
  EXPECT_EQ(invalid.GetSignalingProxy(), "https://proxy:3128");
  EXPECT_TRUE(Logged("warning", "Invalid signaling_proxy setting; ID login requires a valid "
                                "proxy or an empty setting"));
}

TEST_F(ConfigLoadTest, ClipboardDisabledDevicesKeepsOnlyStrings) {
  WriteConfig("[Settings]\nclipboard_disabled_devices = [1,\"123456789\",null]\n");
  ConfigCenter config(path_);
  EXPECT_FALSE(config.IsClipboardEnabledForDevice("123456789"));
  // The array holds the number 1, not the string "1": members of another type are skipped and not
  // converted to ids.
  EXPECT_TRUE(config.IsClipboardEnabledForDevice("1"));

  // The closing bracket is missing, so the text is not valid JSON, and "123" is not taken from the
  // part that can be read.
  WriteConfig("[Settings]\nclipboard_disabled_devices = [\"123\"\n");
  // Counted before the second store opens, so that a line logged by its load would show up as a
  // difference.
  const size_t before = LogCount();
  ConfigCenter malformed(path_);
  EXPECT_TRUE(malformed.IsClipboardEnabledForDevice("123"));
  // Malformed JSON quietly leaves the set empty.
  EXPECT_EQ(LogCount(), before);
}

TEST_F(ConfigLoadTest, DeviceWheelSensitivityKeepsValidMembers) {
  WriteConfig(
      "[Settings]\ndevice_wheel_sensitivity = "
      "{\"low\":5,\"good\":120,\"\":100,\"text\":\"200\",\"float\":150.5}\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetDeviceWheelSensitivity("good"), 120);
  // 5 is below 10, the empty id is not accepted, "200" is text and 150.5 is not a whole number.
  // Each of them gets the general value of 100, and none spoils the valid entry for "good".
  EXPECT_EQ(config.GetDeviceWheelSensitivity("low"), 100);
  EXPECT_EQ(config.GetDeviceWheelSensitivity(""), 100);
  EXPECT_EQ(config.GetDeviceWheelSensitivity("text"), 100);
  EXPECT_EQ(config.GetDeviceWheelSensitivity("float"), 100);
}

TEST_F(ConfigLoadTest, DeviceStreamWindowSizesAreValidatedWhenRead) {
  WriteConfig(
      "[Settings]\ndevice_stream_window_sizes = {\"ok\":[1280,720],\"narrow\":[639,720],"
      "\"short\":[1280,359],\"three\":[1280,720,1],\"strings\":[\"1280\",\"720\"],"
      "\"huge\":[32769,720],\"edge\":[32768,360],\"neg\":[-1280,720],"
      "\"big\":[18446744073709551615,720]}\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetDeviceStreamWindowSize("ok"), std::make_pair(1280, 720));
  // Sits exactly on the limits, the greatest width 32768 and the smallest height 360. One step
  // beyond, 32769 and 359 are refused in the loop below.
  EXPECT_EQ(config.GetDeviceStreamWindowSize("edge"), std::make_pair(32768, 360));
  // "big" holds the largest unsigned 64-bit number, which must not slip past the range check by
  // wrapping round in a conversion. "x" has no entry at all.
  for (const char* device : {"narrow", "short", "three", "strings", "huge", "neg", "big", "x"}) {
    EXPECT_FALSE(config.GetDeviceStreamWindowSize(device).has_value()) << device;
  }

  WriteConfig("[Settings]\ndevice_stream_window_sizes = [1,2]\n");
  ConfigCenter not_object(path_);
  // The setting is an array and not an object, so the id "0" must not reach its first element.
  EXPECT_FALSE(not_object.GetDeviceStreamWindowSize("0").has_value());
}

// The two lines that cannot be read are the sentence and the JSON text. The setting between them
// is still loaded, and the state stays kNormal, so a few bad lines do not make a file unusable.
TEST_F(ConfigLoadTest, UnreadableLinesAreLoggedAndSkipped) {
  WriteConfig("[Settings]\nthis is not a setting\nmute_local_audio = true\n{\"json\": 1}\n");
  ConfigCenter config(path_);
  EXPECT_EQ(config.GetLoadState(), ConfigCenter::LoadState::kNormal);
  EXPECT_TRUE(config.IsMuteLocalAudio());
  EXPECT_TRUE(Logged("warning", "Ignoring 2 unreadable line(s) in configuration"));
}

TEST_F(ConfigLoadTest, UnusableFileEntersSafeModeAndIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for chown";
  for (const UnusableConfigFile& row : UnusableConfigFiles()) {
    SCOPED_TRACE(row.name);
    // Some rows may leave something other than a plain file at the path, and remove_all clears a
    // folder too.
    std::filesystem::remove_all(path_);
    row.make(path_);
    // Taken before the store opens, so the checks at the end can tell whether the load or the
    // refused setters replaced anything.
    const auto before = std::filesystem::status(path_);
    // ReadConfig is called for a regular file; for the other kinds the test compares just the
    // type.
    const std::string content = before.type() == std::filesystem::file_type::regular
                                    ? ReadConfig()
                                    : std::string();
    // A new fake for each row, so its list of calls starts empty.
    auto login_item = std::make_shared<FakeLoginItemControl>();
    ConfigCenter config(path_, ConfigCenter::Services{login_item, nullptr});
    EXPECT_EQ(config.GetLoadState(), ConfigCenter::LoadState::kSafeMode);
    // In this state the store takes restrictive values: trusted devices only, direct connections
    // only and no clipboard sync. Direct-only in turn makes the effective connection mode 1. The
    // language has no such role and keeps its default index 12.
    EXPECT_TRUE(config.IsTrustedDevicesOnly());
    EXPECT_TRUE(config.IsIpDirectOnly());
    EXPECT_EQ(config.GetEffectiveConnectionMode(), 1);
    EXPECT_FALSE(config.IsClipboardSyncEnabled());
    EXPECT_EQ(config.GetLanguage(), 12);
    EXPECT_TRUE(Logged("error", row.reason));
    EXPECT_TRUE(Logged("error",
                       "Cannot read existing configuration; disabling ID connections and "
                       "clipboard sync and restricting LAN access"));

    // Nothing replaces the unreadable file.
    EXPECT_EQ(config.SetMuteLocalAudio(true), -1);
    EXPECT_FALSE(config.IsMuteLocalAudio());
    EXPECT_EQ(config.SetPrivacyScreen(true), -1);
    EXPECT_EQ(config.SetAutostart(true), -1);
    // The store refuses before it touches the login item. With an ordinary failed write it would
    // install the entry first and then remove it.
    EXPECT_TRUE(login_item->calls.empty());
    EXPECT_EQ(std::filesystem::status(path_).type(), before.type());
    if (before.type() == std::filesystem::file_type::regular) {
      EXPECT_EQ(ReadConfig(), content);
    }
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The settings name servers and proxies: a replaced file keeps its owner's
// bits but none for group or others, and a new one is the owner's alone.
TEST_F(ConfigLoadTest, ReplacementKeepsOnlyTheOwnersPermissionBits) {
  // Mode before and after the save. The owner's bits stay, so 0700 is kept with its execute bit,
  // and the rest is cleared: 0640, 0644 and 0604 all become 0600.
  const std::pair<mode_t, mode_t> cases[] = {{0600, 0600}, {0640, 0600}, {0644, 0600}, {0604, 0600}, {0700, 0700}};
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    WriteConfig("[Settings]\nmute_local_audio = false\n");
    ASSERT_EQ(chmod(path_.c_str(), before), 0);
    ConfigCenter config(path_);
    ASSERT_EQ(config.SetMuteLocalAudio(true), 0);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, after);
    EXPECT_EQ(FileValue("mute_local_audio"), "true");
    EXPECT_TRUE(TempFiles().empty());
  }
  std::filesystem::remove(path_);
  // Under this mask a file created with the usual 0666 would end up as 0644, so finding 0600 shows
  // that the store asks for the narrower mode itself.
  const mode_t old_mask = umask(022);
  ConfigCenter fresh(path_);
  fresh.Load();
  // The mask belongs to the whole process, so it is put back before a check can end the test
  // early.
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A folder at the target path makes the rename fail, for root as well, after the new content has
// gone to a temporary file. That file must be removed again, and the folder must keep what it
// holds.
TEST_F(ConfigLoadTest, FailedRenameLeavesNoTemporaryFile) {
  std::filesystem::create_directory(path_);
  std::ofstream(path_ / "keep") << "x";
  // The document is built by hand and passed straight to WriteFile, so no load runs against the
  // folder first.
  auto document = ConfigCenter::NewDocument();
  document->SetValue(ConfigCenter::kSection, "language", "1");
  EXPECT_EQ(ConfigCenter::WriteFile(*document, path_.string()), -1);
  EXPECT_TRUE(Logged("error", "Failed to replace configuration " + path_.string() + ": "));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(std::filesystem::exists(path_ / "keep"));
}

// Sets the immutable flag on a file (so a rename over it fails even for
// root) and clears it again on scope exit.
class ImmutableFile {
 public:
  // The flag is set in the body, after path_ has been initialized, because SetFlag opens that
  // path.
  explicit ImmutableFile(const std::filesystem::path& path) : path_(path) { ok_ = SetFlag(true); }
  // Clears the flag if this object managed to set it. An immutable file cannot be deleted, so
  // leaving it set would get in the way of removing the test folder.
  ~ImmutableFile() {
    if (ok_) SetFlag(false);
  }
  bool ok() const { return ok_; }

 private:
  // Reads the current flags, changes the one bit and writes them all back, so other attributes of
  // the file stay as they were. Returns false if the file cannot be opened or the file system does
  // not support these requests.
  bool SetFlag(bool on) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The && skips the write if reading failed; flags would then not hold the file's real
    // attributes, and writing them would wipe those out.
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

TEST_F(ConfigLoadTest, FailedRenameKeepsTheOldFile) {
  WriteConfig("[Settings]\nmute_local_audio = false\n");
  ConfigCenter config(path_);
  // Read after the store has opened, since the load has already added missing keys and the text
  // written above is no longer what the file holds.
  const std::string before = ReadConfig();
  // The folder still accepts the temporary file, so the save fails at the rename and not earlier.
  // The object is destroyed before the store, and the flag is cleared with it.
  ImmutableFile immutable(path_);
  if (!immutable.ok()) GTEST_SKIP() << "file system without the immutable flag";
  EXPECT_EQ(config.SetMuteLocalAudio(true), -1);
  EXPECT_FALSE(config.IsMuteLocalAudio());
  EXPECT_TRUE(Logged("error", "Failed to replace configuration " + path_.string() + ": "));
  EXPECT_EQ(ReadConfig(), before);
  EXPECT_TRUE(TempFiles().empty());
}

// Keys keep the order in which they were set, so "b_key" stays in front of "a_key". A value with a
// space is written without quotes, and the file ends with a line break.
TEST_F(ConfigLoadTest, WriteFileProducesTheExactFormat) {
  auto document = ConfigCenter::NewDocument();
  document->SetValue(ConfigCenter::kSection, "b_key", "2");
  document->SetValue(ConfigCenter::kSection, "a_key", "x y");
  ASSERT_EQ(ConfigCenter::WriteFile(*document, path_.string()), 0);
  EXPECT_EQ(ReadConfig(), "\xEF\xBB\xBF[Settings]\nb_key = 2\na_key = x y\n");
}

}  // namespace
}  // namespace brennvale
