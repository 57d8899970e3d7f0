/*
 * Keeps the application's settings in memory and in an INI file, which it loads on construction
 * and rewrites as a whole when a setting is saved. Load takes the stored text key by key, falls
 * back to defaults for what it cannot use and saves its corrections. Setters generally validate,
 * put the new text in the document, write the file and then change the field, so a failed save
 * leaves the old setting in force. A file that exists but cannot be used leads to a safe mode with
 * stricter settings, in which nothing is saved.
 */
#include "config_center/config_center.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/unique_fd.h"
#include "logging/app_logger.h"
#include "rtc/sorvane.h"

namespace brennvale {
namespace {

// The index of a name here is the value GetSlintBackend returns and SetSlintBackend takes, while
// the file stores the name. A new entry also needs the loops and the range check that count to 3.
constexpr const char* kBackendNames[] = {"auto", "winit-skia", "winit-software"};
// Load deletes these from the document, so a file that still holds one of them is rewritten at the
// next start. The separate key sponsorship_prompt_dismissed_version is not among them, because
// Load still reads it.
constexpr const char* kLegacyKeys[] = {
    "hardware_video_codec", "video_quality",     "video_frame_rate",
    "video_adaptation_policy", "video_content_type", "screen_content",
    "enable_desktop_quality_optimization", "enable_minimize_to_tray", "silent_autostart",
    "sponsorship_prompt_dismissed"};
constexpr int32_t kDefaultDirectStartBitrateBps = 2500000;
constexpr int32_t kDefaultRelayStartBitrateBps = 1500000;
constexpr int64_t kMinStartBitrateBps = 300000;
constexpr int64_t kMaxStartBitrateBps = 80000000;
constexpr size_t kMaxReportedValueBytes = 24;
constexpr size_t kProxyBufferBytes = 272;
constexpr size_t kMaxSavePathBytes = 512;
constexpr int32_t kMinSensitivityPercent = 10;
constexpr int32_t kMaxSensitivityPercent = 500;
constexpr int32_t kMinWindowWidth = 640;
constexpr int32_t kMinWindowHeight = 360;
constexpr int32_t kMaxWindowSide = 32768;
// The operator's public signalling endpoint.
constexpr const char* kDefaultSignalServerHost = "signal.brennvale.app";

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Index and stored code differ for the last three: 12 is stored as 10, 10 as 11 and 11 as 12.
// LanguageCodeToIndex must stay the exact inverse, or a saved language comes back as another one
// after a restart.
int32_t LanguageIndexToCode(int32_t index) {
  switch (index) {
    case 12: return 10;
    case 10: return 11;
    case 11: return 12;
    default: return index;
  }
}

// Takes the wide type read from the file, so an oversized number is compared before it is
// narrowed. Unknown and negative codes become index 1.
int32_t LanguageCodeToIndex(int64_t code) {
  if (code >= 0 && code <= 9) return static_cast<int32_t>(code);
  switch (code) {
    case 10: return 12;
    case 11: return 10;
    case 12: return 11;
    default: return 1;
  }
}

bool InSensitivityRange(int64_t percent) {
  return percent >= kMinSensitivityPercent && percent <= kMaxSensitivityPercent;
}

bool ValidWindowSize(int64_t width, int64_t height) {
  return width >= kMinWindowWidth && width <= kMaxWindowSide && height >= kMinWindowHeight &&
         height <= kMaxWindowSide;
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string SystemMessage(int error) { return std::system_category().message(error); }

// Lines the INI reader skips: neither blank, comment, section nor key = value.
int CountUnreadableLines(std::string_view content) {
  int count = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t\r\xEF\xBB\xBF");
    if (first == std::string_view::npos) continue;
    line = line.substr(first);
    if (line.front() == ';' || line.front() == '#' || line.front() == '[') continue;
    if (line.find('=') == std::string_view::npos) ++count;
  }
  return count;
}

bool WriteAll(int fd, std::string_view data) {
  // write may take fewer bytes than asked, so the loop goes on from what is left. An interrupted
  // call is retried, and a result of 0 counts as failure, which keeps the loop from spinning.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The rename is a change to the folder, so it takes a flush of the folder to make it survive a
// power loss. Failure is only logged, because the new file is already in place by then. A bare
// file name has no parent path and means the current folder.
void SyncDirectory(const std::filesystem::path& file) {
  std::filesystem::path directory = file.parent_path();
  if (directory.empty()) directory = ".";
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) {
    BV_LOG_WARN("Configuration replaced but its folder could not be flushed: {}",
                SystemMessage(errno));
  }
}

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

ConfigCenter::ConfigCenter(std::filesystem::path path)
    : ConfigCenter(std::move(path), Services{}) {}

ConfigCenter::ConfigCenter(std::filesystem::path path, Services services)
    : path_(std::move(path)),
      document_(std::make_unique<Document>()),
      services_(std::move(services)),
      default_signal_server_host_(kDefaultSignalServerHost) {
  document_->ini = NewDocument();
  Load();
}

ConfigCenter::~ConfigCenter() = default;

// Used for the live document and for PeekSlintBackend, so both parse alike. With multi-key off a
// key holds one value, which the replace and restore in UpdateKeys relies on; with multi-line off
// a value ends at its line.
std::unique_ptr<CSimpleIniA> ConfigCenter::NewDocument() {
  auto document = std::make_unique<CSimpleIniA>(/*a_bIsUtf8=*/true, /*a_bMultiKey=*/false,
                                                /*a_bMultiLine=*/false);
  document->SetSpaces(true);
  return document;
}

// Tells a missing file from one that is there but unusable, since Load writes defaults for the
// first and must not touch the second. `problem` is filled for the kUnreadable results and ends up
// in the log.
ConfigCenter::ReadOutcome ConfigCenter::ReadFile(const std::filesystem::path& path,
                                                 std::string* content, std::string* problem) {
  // O_NONBLOCK keeps a FIFO at the path from blocking start-up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    const int error = errno;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone counts as unreadable,
    // not missing, and is not replaced by a file of defaults.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      return ReadOutcome::kMissing;
    }
    *problem = SystemMessage(error);
    return ReadOutcome::kUnreadable;
  }
  // The checks run on the open descriptor, not on the path, so they describe the very file that is
  // read below even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    *problem = SystemMessage(errno);
    return ReadOutcome::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) {
    *problem = "not a regular file";
    return ReadOutcome::kUnreadable;
  }
  if (info.st_uid != ::geteuid()) {
    *problem = "owned by user id " + std::to_string(info.st_uid);
    return ReadOutcome::kUnreadable;
  }
  if (info.st_size > kMaxFileBytes) {
    *problem = std::to_string(info.st_size) + " bytes, more than " +
               std::to_string(kMaxFileBytes);
    return ReadOutcome::kUnreadable;
  }
  content->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = SystemMessage(errno);
      return ReadOutcome::kUnreadable;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
    // The size seen by fstat can be outdated by the time of reading, so the limit is held against
    // the bytes received as well. A file of exactly kMaxFileBytes passes both tests.
    if (static_cast<int64_t>(content->size()) > kMaxFileBytes) {
      *problem = "grew past " + std::to_string(kMaxFileBytes) + " bytes";
      return ReadOutcome::kUnreadable;
    }
  }
  // The INI reader stops at a NUL, so a rewrite would drop what follows.
  if (content->find('\0') != std::string::npos) {
    *problem = "holds binary data";
    return ReadOutcome::kUnreadable;
  }
  return ReadOutcome::kRead;
}

// Replaces the file in steps: write a temporary file beside it, flush and close it, carry over the
// owner's mode bits, rename it over the target and flush the folder. A reader of the path sees
// either the old content or the new, and a failure before the rename leaves the old file in place.
int ConfigCenter::WriteFile(const CSimpleIniA& document, const std::string& path) {
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const std::string temp =
      path + ".tmp-" + std::to_string(now_ns) + "-" + std::to_string(g_temp_counter++);

  std::string data;
  bool written = document.Save(data, /*a_bAddSignature=*/true) >= 0;
  bool created = false;
  if (written) {
    // O_EXCL makes a clash of names fail instead of writing into an existing file, and `created`
    // then stays false so that the clean-up does not delete a file this call did not make.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    created = fd.Valid();
    // Flushed before the rename so a crash never leaves an empty config.ini.
    written = created && WriteAll(fd.Get(), data) && ::fsync(fd.Get()) == 0 &&
              ::close(fd.Release()) == 0;
  }
  if (!written) {
    BV_LOG_ERROR("Failed to write configuration: {}", path);
    if (created) ::unlink(temp.c_str());
    return -1;
  }

  // The old file's owner bits are kept; group and others get none, as the
  // settings name servers and proxies.
  struct stat target {};
  // The temporary file is created with 0600, so the mode is set just when the owner bits differ:
  // an old 0700 gives 0700, while 0640 is masked to 0600 and needs nothing.
  if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && (target.st_mode & 0700) != 0600) {
    if (::chmod(temp.c_str(), target.st_mode & 0700) != 0) {
      BV_LOG_ERROR("Failed to preserve configuration permissions: {}", SystemMessage(errno));
      ::unlink(temp.c_str());
      return -1;
    }
  }

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    BV_LOG_ERROR("Failed to replace configuration {}: {}", path, SystemMessage(errno));
    ::unlink(temp.c_str());
    return -1;
  }
  SyncDirectory(path);
  return 0;
}

std::optional<std::string> ConfigCenter::NormalizeSignalingProxy(const std::string& text) {
  char out[kProxyBufferBytes] = {};
  if (SorvaneNormalizeSignalingProxy(text.data(), text.size(), out, sizeof(out)) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

// Returns 0 when the file was read and any corrections were saved. A missing file gives -1 even if
// the defaults were written, so the result alone does not separate a first start from a failure;
// load_state_ does.
int ConfigCenter::Load() {
  document_->invalid_start_bitrate_reports.clear();
  std::string content;
  std::string problem;
  const ReadOutcome outcome = ReadFile(path_, &content, &problem);
  if (outcome == ReadOutcome::kMissing) {
    load_state_ = LoadState::kFresh;
    WriteDefaults();
    return -1;
  }
  document_->ini->Reset();
  if (outcome == ReadOutcome::kUnreadable && problem.empty()) problem = "cannot be read";
  if (outcome == ReadOutcome::kRead && document_->ini->LoadData(content) < 0) {
    problem = "the INI reader refused it";
  }
  if (!problem.empty()) {
    load_state_ = LoadState::kSafeMode;
    // The file may have held limits that are now unknown, so the stricter choice is taken for each
    // of these. With ip_direct_only_ set, GetEffectiveConnectionMode gives 1 whatever
    // connection_mode_ holds.
    trusted_devices_only_ = true;
    ip_direct_only_ = true;
    clipboard_sync_enabled_ = false;
    BV_LOG_ERROR("Configuration {} is unusable ({}); it is left untouched", path_.string(),
                 problem);
    BV_LOG_ERROR(
        "Cannot read existing configuration; disabling ID connections and clipboard sync and "
        "restricting LAN access");
    return -1;
  }
  if (const int unreadable = CountUnreadableLines(content); unreadable > 0) {
    BV_LOG_WARN("Ignoring {} unreadable line(s) in configuration {}", unreadable,
                path_.string());
  }
  load_state_ = LoadState::kNormal;

  // Memory from the document key by key; every correction marks it changed.
  CSimpleIniA& ini = *document_->ini;
  const char* s = section_.c_str();
  bool changed = false;
  // A null result means the key is absent, which several settings below treat differently from a
  // value that does not parse. `flag` and `number` cannot show this, as they return the fallback
  // in both cases.
  auto value = [&](const char* key) { return ini.GetValue(s, key, nullptr); };
  auto set = [&](const char* key, const std::string& text) {
    ini.SetValue(s, key, text.c_str());
    changed = true;
  };
  auto remove = [&](const char* key) {
    if (ini.Delete(s, key, /*bRemoveEmpty=*/false)) changed = true;
  };
  auto flag = [&](const char* key, bool fallback) { return ini.GetBoolValue(s, key, fallback); };
  auto number = [&](const char* key, long fallback) { return ini.GetLongValue(s, key, fallback); };

  document_->slint_backend_index = 0;
  if (const char* backend = value("slint_backend")) {
    for (int32_t i = 0; i < 3; ++i) {
      if (std::strcmp(backend, kBackendNames[i]) == 0) document_->slint_backend_index = i;
    }
  }
  for (const char* key : kLegacyKeys) remove(key);

  // An absent key and an unparseable one both end at index 12, as the fallback code 10 maps to it;
  // an unknown number such as 99 ends at index 1.
  language_ = value("language") == nullptr ? 12 : LanguageCodeToIndex(number("language", 10));

  enable_ip_direct_ = false;
  ip_direct_only_ = false;
  connection_mode_ = 0;
  remove("screen_capture_method");

  const bool had_legacy_rate_control = value("nvenc_single_pass") != nullptr;
  // The current key wins and the old one serves as its fallback. Both are read before the old key
  // is deleted, and the result is then stored under the current name, so the move happens once.
  const bool rate_control =
      flag("desktop_realtime_rate_control", flag("nvenc_single_pass", true));
  desktop_realtime_rate_control_ = rate_control;
  if (had_legacy_rate_control) {
    remove("nvenc_single_pass");
    set("desktop_realtime_rate_control", BoolText(rate_control));
  }

  const long format = number("video_encode_format", 2);
  if (format == 1 || format == 3) {
    video_encode_format_ = static_cast<int32_t>(format);
  } else {
    video_encode_format_ = 2;
    // `number` gives 2 for text it cannot parse, so the raw text is compared too: "7" and "abc"
    // both become a stored "2", while a stored "2" causes no write.
    const char* stored = value("video_encode_format");
    if (stored == nullptr || std::strcmp(stored, "2") != 0) set("video_encode_format", "2");
  }

  const char* stored_turn = value("turn_mode");
  // Files without turn_mode may carry the older on/off key, which maps to 1 or 0 and is stored as
  // a mode from then on.
  if (stored_turn == nullptr || *stored_turn == '\0') {
    turn_mode_ = flag("enable_turn", true) ? 1 : 0;
    set("turn_mode", std::to_string(turn_mode_));
  } else {
    const long mode = number("turn_mode", 1);
    if (mode < 0 || mode > 3) {
      BV_LOG_WARN("Invalid TURN mode [{}], using auto UDP/TCP", mode);
      turn_mode_ = 1;
    } else {
      turn_mode_ = static_cast<int32_t>(mode);
    }
  }

  if (!flag("enable_srtp", false)) set("enable_srtp", "true");

  // Both reads come before the loop that rewrites bad values, since that loop replaces the text
  // being reported. Once the correction is saved the file is valid, so a bad value is reported on
  // one start and not on the next.
  auto& reports = document_->invalid_start_bitrate_reports;
  direct_start_bitrate_bps_ =
      ReadStartingBitrate("direct_start_bitrate_bps", kDefaultDirectStartBitrateBps, &reports);
  relay_start_bitrate_bps_ =
      ReadStartingBitrate("relay_start_bitrate_bps", kDefaultRelayStartBitrateBps, &reports);

  disable_receiver_padding_probing_ = flag("disable_receiver_padding_probing", true);
  if (value("disable_receiver_padding_probing") == nullptr) {
    set("disable_receiver_padding_probing", BoolText(disable_receiver_padding_probing_));
  }

  const std::pair<const char*, int32_t> bitrates[] = {
      {"direct_start_bitrate_bps", direct_start_bitrate_bps_},
      {"relay_start_bitrate_bps", relay_start_bitrate_bps_}};
  for (const auto& [key, bps] : bitrates) {
    const std::string canonical = std::to_string(bps);
    // Compared as text, so a value that is valid but oddly written is tidied too: "02500000" reads
    // as 2500000 and is stored that way.
    const char* stored = value(key);
    if (stored == nullptr || canonical != stored) set(key, canonical);
  }

  enable_self_hosted_ = flag("enable_self_hosted", false);

  const char* proxy = value("signaling_proxy");
  const std::string proxy_text = proxy == nullptr ? "" : proxy;
  if (auto normalized = NormalizeSignalingProxy(proxy_text)) {
    signaling_proxy_ = *normalized;
    signaling_proxy_valid_ = true;
  } else {
    // The refused text is kept and the stored key left alone; signaling_proxy_valid_ is what tells
    // it from a usable one, so check that before using signaling_proxy_.
    signaling_proxy_ = proxy_text;
    signaling_proxy_valid_ = false;
    BV_LOG_WARN(
        "Invalid signaling_proxy setting; ID login requires a valid proxy or an empty setting");
  }

  const char* host = value("signal_server_host");
  signal_server_host_ = host == nullptr ? "" : host;
  const char* port = value("signal_server_port");
  signal_server_port_ =
      port != nullptr && *port != '\0' ? static_cast<int32_t>(number("signal_server_port", 0)) : 0;

  enable_autostart_ = flag("enable_autostart", false);
  enable_daemon_ = flag("enable_daemon", false);
  enable_privacy_screen_ = flag("enable_privacy_screen", false);
  privacy_local_unlock_allowed_ = flag("privacy_local_unlock_allowed", true);
  auto_virtual_display_ = flag("auto_virtual_display", false);
  macos_immersive_fullscreen_ = flag("macos_immersive_fullscreen", true);
  // Two stored flags make one mode; if both are true, privacy_display_off wins with mode 2.
  privacy_screen_mode_ = flag("privacy_display_off", false)    ? 2
                         : flag("privacy_black_screen", false) ? 1
                                                               : 0;
  mute_local_audio_ = flag("mute_local_audio", false);
  lock_on_disconnect_ = flag("lock_on_disconnect", false);
  // An absent key means false, but a key whose text is not a boolean means true, so a damaged
  // value errs to the strict side.
  trusted_devices_only_ =
      value("trusted_devices_only") != nullptr && flag("trusted_devices_only", true);
  save_remote_previews_ = flag("save_remote_previews", true);
  pause_video_when_minimized_ = flag("pause_video_when_minimized", true);
  use_remote_cursor_ = flag("use_remote_cursor", true);
  clipboard_sync_enabled_ = flag("clipboard_sync_enabled", true);

  document_->clipboard_disabled_devices.clear();
  // With exceptions turned off, broken JSON yields a discarded value that is neither array nor
  // object, so it reads as an empty list. Elements that are not strings are skipped one by one
  // without losing the rest.
  const nlohmann::json disabled =
      nlohmann::json::parse(ini.GetValue(s, "clipboard_disabled_devices", "[]"), nullptr, false);
  if (disabled.is_array()) {
    for (const auto& element : disabled) {
      if (element.is_string()) {
        document_->clipboard_disabled_devices.insert(element.get<std::string>());
      }
    }
  }

  swap_macos_ctrl_cmd_ = flag("swap_macos_ctrl_cmd", false);
  const long mouse = number("mouse_sensitivity_percent", 100);
  mouse_sensitivity_percent_ = InSensitivityRange(mouse) ? static_cast<int32_t>(mouse) : 100;
  const long wheel = number("wheel_sensitivity_percent", 100);
  wheel_sensitivity_percent_ = InSensitivityRange(wheel) ? static_cast<int32_t>(wheel) : 100;

  device_wheel_sensitivity_.clear();
  const nlohmann::json wheels =
      nlohmann::json::parse(ini.GetValue(s, "device_wheel_sensitivity", "{}"), nullptr, false);
  if (wheels.is_object()) {
    for (const auto& [device, percent] : wheels.items()) {
      if (device.empty() || !percent.is_number_integer()) continue;
      const auto value_percent = percent.get<int64_t>();
      // Checked at 64 bits first: a number too big for int32_t would otherwise be cut and might
      // land in range.
      if (!InSensitivityRange(value_percent)) continue;
      device_wheel_sensitivity_[device] = static_cast<int32_t>(value_percent);
    }
  }

  nlohmann::json sizes =
      nlohmann::json::parse(ini.GetValue(s, "device_stream_window_sizes", "{}"), nullptr, false);
  document_->device_stream_window_sizes =
      sizes.is_object() ? std::move(sizes) : nlohmann::json::object();

  portable_service_prompt_suppressed_ = flag("portable_service_prompt_suppressed", false);

  if (const char* release = value("last_presented_release")) {
    last_presented_release_ = release;
  } else if (const char* legacy = value("sponsorship_prompt_dismissed_version")) {
    last_presented_release_ = legacy;
  } else {
    last_presented_release_.clear();
  }

  {
    // The save path is the one field guarded by mutex_ in this code, in its getter and its setter
    // as well.
    std::lock_guard<std::mutex> lock(mutex_);
    const char* save_path = value("file_transfer_save_path");
    file_transfer_save_path_ = save_path == nullptr ? "" : save_path;
  }

  if (!changed) return 0;
  return WriteDocument() == 0 ? 0 : -1;
}

// Takes plain decimal text from 300000 to 80000000: "2500000bps" and "+2500000" both fail, as
// from_chars accepts no plus sign and has to consume the whole text. An absent or empty value
// gives the default silently; a bad one is also reported and logged.
int32_t ConfigCenter::ReadStartingBitrate(const char* key, int32_t default_bps,
                                          std::vector<InvalidStartBitrateReport>* reports) {
  const char* stored = document_->ini->GetValue(section_.c_str(), key, nullptr);
  if (stored == nullptr || *stored == '\0') return default_bps;
  const std::string_view text(stored);
  int64_t bps = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bps, 10);
  if (error == std::errc() && end == text.data() + text.size() && bps >= kMinStartBitrateBps &&
      bps <= kMaxStartBitrateBps) {
    return static_cast<int32_t>(bps);
  }
  InvalidStartBitrateReport report;
  report.key = key;
  if (text.size() <= kMaxReportedValueBytes && IsPrintableAscii(text)) report.value = text;
  report.default_bps = default_bps;
  reports->push_back(std::move(report));
  BV_LOG_WARN("Invalid {} configuration, using {} bps", key, default_bps);
  return default_bps;
}

// Runs when there was no file and writes the current field values. Keys left out, such as
// wheel_sensitivity_percent and the per-device maps, take Load's fallbacks at the next start.
// GetFileTransferSavePath locks mutex_, so the caller must not hold it.
int ConfigCenter::WriteDefaults() {
  CSimpleIniA& ini = *document_->ini;
  const char* s = section_.c_str();
  auto set = [&](const char* key, const std::string& text) { ini.SetValue(s, key, text.c_str()); };
  set("slint_backend", kBackendNames[document_->slint_backend_index]);
  set("language", std::to_string(LanguageIndexToCode(language_)));
  set("connection_mode", connection_mode_ == 1 ? "ip" : "id");
  set("enable_ip_direct", BoolText(enable_ip_direct_));
  set("ip_direct_only", BoolText(ip_direct_only_));
  set("desktop_realtime_rate_control", BoolText(desktop_realtime_rate_control_));
  set("video_encode_format", std::to_string(video_encode_format_));
  set("turn_mode", std::to_string(turn_mode_));
  set("direct_start_bitrate_bps", std::to_string(direct_start_bitrate_bps_));
  set("relay_start_bitrate_bps", std::to_string(relay_start_bitrate_bps_));
  set("disable_receiver_padding_probing", BoolText(disable_receiver_padding_probing_));
  set("enable_turn", BoolText(turn_mode_ != 0));
  set("enable_srtp", "true");
  set("enable_self_hosted", BoolText(enable_self_hosted_));
  set("signaling_proxy", signaling_proxy_);
  if (enable_self_hosted_) {
    set("signal_server_host", signal_server_host_);
    set("signal_server_port", std::to_string(signal_server_port_));
  }
  set("enable_autostart", BoolText(enable_autostart_));
  set("enable_daemon", BoolText(enable_daemon_));
  set("enable_privacy_screen", BoolText(enable_privacy_screen_));
  set("privacy_local_unlock_allowed", BoolText(privacy_local_unlock_allowed_));
  set("auto_virtual_display", BoolText(auto_virtual_display_));
  set("macos_immersive_fullscreen", BoolText(macos_immersive_fullscreen_));
  set("privacy_black_screen", BoolText(privacy_screen_mode_ == 1));
  set("privacy_display_off", BoolText(privacy_screen_mode_ == 2));
  set("mute_local_audio", BoolText(mute_local_audio_));
  set("lock_on_disconnect", BoolText(lock_on_disconnect_));
  set("trusted_devices_only", BoolText(trusted_devices_only_));
  set("save_remote_previews", BoolText(save_remote_previews_));
  set("pause_video_when_minimized", BoolText(pause_video_when_minimized_));
  set("use_remote_cursor", BoolText(use_remote_cursor_));
  set("clipboard_sync_enabled", BoolText(clipboard_sync_enabled_));
  set("swap_macos_ctrl_cmd", BoolText(swap_macos_ctrl_cmd_));
  set("mouse_sensitivity_percent", std::to_string(mouse_sensitivity_percent_));
  set("portable_service_prompt_suppressed", BoolText(portable_service_prompt_suppressed_));
  set("last_presented_release", last_presented_release_);
  set("file_transfer_save_path", GetFileTransferSavePath());
  return WriteDocument();
}

int ConfigCenter::WriteDocument() {
  if (load_state_ == LoadState::kSafeMode) {
    // The document holds only the keys set since start: replacing the file
    // would lose everything it could not read.
    BV_LOG_ERROR("Not saving settings: configuration {} could not be read and is kept as is",
                 path_.string());
    return -1;
  }
  return WriteFile(*document_->ini, path_.string());
}

// Sets several keys with one write, so settings that belong together reach the file together or
// not at all. The old texts are copied before being replaced, and an absent key is remembered as
// nullopt so that the undo deletes it rather than leaving it empty.
int ConfigCenter::UpdateKeys(const KeyValues& pairs) {
  CSimpleIniA& ini = *document_->ini;
  const char* s = section_.c_str();
  std::vector<std::pair<std::string, std::optional<std::string>>> previous;
  previous.reserve(pairs.size());
  for (const auto& [key, text] : pairs) {
    const char* old = ini.GetValue(s, key.c_str(), nullptr);
    previous.emplace_back(key, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    ini.SetValue(s, key.c_str(), text.c_str());
  }
  if (WriteDocument() == 0) return 0;
  // Undone backwards, so a key listed twice ends with the text it had at first, not with the one
  // from the earlier pair.
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    if (it->second) {
      ini.SetValue(s, it->first.c_str(), it->second->c_str());
    } else {
      ini.Delete(s, it->first.c_str(), /*bRemoveEmpty=*/false);
    }
  }
  return -1;
}

// The field changes after a successful save and not before. With skip_unchanged off the file is
// written even for an equal value, which also creates a key that was absent and held its default
// in memory.
int ConfigCenter::SetBoolKey(const char* key, bool on, std::atomic<bool>& value,
                             bool skip_unchanged) {
  if (skip_unchanged && value.load() == on) return 0;
  if (UpdateKeys({{key, BoolText(on)}}) != 0) return -1;
  value = on;
  return 0;
}

// Hands the reports over and leaves the list empty, so a second call returns nothing until another
// Load finds bad values.
std::vector<InvalidStartBitrateReport> ConfigCenter::TakeInvalidStartBitrateReports() {
  return std::exchange(document_->invalid_start_bitrate_reports, {});
}

int32_t ConfigCenter::GetSlintBackend() const { return document_->slint_backend_index; }

// Reads the file without a ConfigCenter, so no other setting is loaded and nothing is corrected or
// written. A failed read, an absent key and an unknown name all give index 0.
int32_t ConfigCenter::PeekSlintBackend(const std::filesystem::path& path) {
  std::string content;
  std::string problem;
  if (ReadFile(path, &content, &problem) != ReadOutcome::kRead) return 0;
  const std::unique_ptr<CSimpleIniA> ini = NewDocument();
  if (ini->LoadData(content) < 0) return 0;
  const char* backend = ini->GetValue(kSection, "slint_backend", nullptr);
  if (backend == nullptr) return 0;
  for (int32_t i = 0; i < 3; ++i) {
    if (std::strcmp(backend, kBackendNames[i]) == 0) return i;
  }
  return 0;
}

// ip_direct_only_ outranks the stored mode, and with neither flag set the mode is 0 even if
// connection_mode_ says 1.
int32_t ConfigCenter::GetEffectiveConnectionMode() const {
  if (ip_direct_only_) return 1;
  return enable_ip_direct_ ? connection_mode_ : 0;
}

int32_t ConfigCenter::GetVideoEncodeFormat() const {
  return video_encode_format_ == 1 || video_encode_format_ == 3 ? video_encode_format_ : 2;
}

int32_t ConfigCenter::GetVideoEncodeFormatIndex() const {
  switch (video_encode_format_) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 0;
    default: return 3;
  }
}

std::string ConfigCenter::GetFileTransferSavePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_transfer_save_path_;
}

bool ConfigCenter::IsClipboardEnabledForDevice(const std::string& device_id) const {
  return document_->clipboard_disabled_devices.count(device_id) == 0;
}

int32_t ConfigCenter::GetDeviceWheelSensitivity(const std::string& device_id) const {
  const auto it = device_wheel_sensitivity_.find(device_id);
  return it == device_wheel_sensitivity_.end() ? wheel_sensitivity_percent_ : it->second;
}

std::optional<std::pair<int32_t, int32_t>> ConfigCenter::GetDeviceStreamWindowSize(
    const std::string& device_id) const {
  const nlohmann::json& sizes = document_->device_stream_window_sizes;
  const auto it = sizes.find(device_id);
  // Anything malformed counts as no stored size, so a hand-edited entry costs one device its size
  // and no more.
  if (it == sizes.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  const nlohmann::json& width = (*it)[0];
  const nlohmann::json& height = (*it)[1];
  if (!width.is_number_integer() || !height.is_number_integer()) return std::nullopt;
  if (width.is_number_unsigned() && width.get<uint64_t>() > kMaxWindowSide) return std::nullopt;
  if (height.is_number_unsigned() && height.get<uint64_t>() > kMaxWindowSide) return std::nullopt;
  const auto w = width.get<int64_t>();
  const auto h = height.get<int64_t>();
  if (!ValidWindowSize(w, h)) return std::nullopt;
  return std::make_pair(static_cast<int32_t>(w), static_cast<int32_t>(h));
}

int ConfigCenter::SetSlintBackend(int32_t index) {
  if (index < 0 || index > 2) return -1;
  if (index == document_->slint_backend_index) return 0;
  if (UpdateKeys({{"slint_backend", kBackendNames[index]}}) != 0) return -1;
  document_->slint_backend_index = index;
  return 0;
}

int ConfigCenter::SetLanguage(int32_t index) {
  if (index < 0 || index > 12) return -1;
  if (UpdateKeys({{"language", std::to_string(LanguageIndexToCode(index))}}) != 0) return -1;
  language_ = index;
  return 0;
}

int ConfigCenter::SetConnectionMode(int32_t mode) {
  if (mode != 0 && mode != 1) return -1;
  if (mode == connection_mode_) return 0;
  // Modes that the IP flags rule out are refused: no ID mode while ip_direct_only_ is set, and no
  // IP mode unless one of the two flags is on.
  if (mode == 0 && ip_direct_only_) return -1;
  if (mode == 1 && !enable_ip_direct_ && !ip_direct_only_) return -1;
  if (UpdateKeys({{"connection_mode", mode == 1 ? "ip" : "id"}}) != 0) return -1;
  connection_mode_ = mode;
  return 0;
}

int ConfigCenter::SetIpDirect(bool enable, bool only) {
  if (enable == enable_ip_direct_ && only == ip_direct_only_) return 0;
  // Turning direct IP off also takes the mode back to 0, so a stored mode of ip does not outlive
  // the flag it needs; the three keys go out in one write.
  const int32_t mode = enable ? connection_mode_ : 0;
  if (UpdateKeys({{"enable_ip_direct", BoolText(enable)},
                  {"ip_direct_only", BoolText(only)},
                  {"connection_mode", mode == 1 ? "ip" : "id"}}) != 0) {
    return -1;
  }
  enable_ip_direct_ = enable;
  ip_direct_only_ = only;
  connection_mode_ = mode;
  return 0;
}

int ConfigCenter::SetDesktopRealtimeRateControl(bool on) {
  return SetBoolKey("desktop_realtime_rate_control", on, desktop_realtime_rate_control_, true);
}

int ConfigCenter::SetVideoEncodeFormat(int32_t format) {
  if (format < 1 || format > 3) return -1;
  if (UpdateKeys({{"video_encode_format", std::to_string(format)}}) != 0) return -1;
  video_encode_format_ = format;
  return 0;
}

// enable_turn is written along with the mode and matches it, 0 meaning off; Load falls back on it
// only when turn_mode is absent or empty.
int ConfigCenter::SetTurnMode(int32_t mode) {
  if (mode < 0 || mode > 3) return -1;
  if (UpdateKeys({{"turn_mode", std::to_string(mode)}, {"enable_turn", BoolText(mode != 0)}}) !=
      0) {
    return -1;
  }
  turn_mode_ = mode;
  return 0;
}

void ConfigCenter::SetTurnEnabled(bool on) {
  SetTurnMode(on ? (turn_mode_ == 3 ? 3 : 2) : 1);
}

int ConfigCenter::SetSignalingProxy(const std::string& text) {
  const std::optional<std::string> normalized = NormalizeSignalingProxy(text);
  if (!normalized) return -1;
  if (*normalized == signaling_proxy_) {
    signaling_proxy_valid_ = true;
    return 0;
  }
  if (UpdateKeys({{"signaling_proxy", *normalized}}) != 0) return -1;
  signaling_proxy_ = *normalized;
  signaling_proxy_valid_ = true;
  return 0;
}

int ConfigCenter::SetSignalServer(const std::string& address, int32_t default_port) {
  SorvaneSignalServerAddress parsed{};
  if (SorvaneParseSignalServerAddress(address.data(), address.size(), &parsed) != 0) return -1;
  // A port in the address wins over default_port: with default_port 443, an address with port 8443
  // stores 8443 and one that parses to port 0 stores 443.
  const int32_t port = parsed.port != 0 ? parsed.port : default_port;
  if (port < 1 || port > 65535) return -1;
  const std::string host = std::string(parsed.host) + parsed.path;
  if (UpdateKeys({{"signal_server_host", host}, {"signal_server_port", std::to_string(port)}}) !=
      0) {
    return -1;
  }
  signal_server_host_ = host;
  signal_server_port_ = port;
  return 0;
}

// Can be turned on only once a host and a port from 1 to 65535 are in place, so on a fresh
// configuration SetSignalServer comes first. Turning it off needs neither.
int ConfigCenter::SetEnableSelfHosted(bool on) {
  if (on && (signal_server_host_.empty() || signal_server_port_ < 1 ||
             signal_server_port_ > 65535)) {
    return -1;
  }
  if (UpdateKeys({{"enable_self_hosted", BoolText(on)}}) != 0) return -1;
  enable_self_hosted_ = on;
  return 0;
}

int ConfigCenter::AutostartState() const {
  LoginItemControl* login_item = services_.login_item.get();
  if (!login_item) return 3;
  return login_item->IsInstalled() ? 1 : 2;
}

// Changes two things that must agree, the login item and the saved flag. The item goes first; if
// the save then fails, an item that was installed or removed here is put back. Turning autostart
// on without a login item control fails, while turning it off then just saves the flag.
int ConfigCenter::SetAutostart(bool on) {
  if (load_state_ == LoadState::kSafeMode) {
    // Saving would fail; leave the login item as it is.
    return WriteDocument();
  }
  LoginItemControl* login_item = services_.login_item.get();
  const bool installed = login_item != nullptr && login_item->IsInstalled();
  if (on && installed && !login_item->Migrate()) {
    BV_LOG_ERROR("Failed to migrate the existing autostart entry");
    return -1;
  }
  const bool change_item = on != installed;
  if (change_item) {
    const bool applied =
        login_item != nullptr && (on ? login_item->Install() : login_item->Remove());
    if (!applied) {
      BV_LOG_ERROR("Cannot configure autostart");
      return -1;
    }
  }
  if (UpdateKeys({{"enable_autostart", BoolText(on)}, {"autostart_tray_migrated", "true"}}) ==
      0) {
    enable_autostart_ = on;
    return 0;
  }
  if (change_item) {
    const bool restored = installed ? login_item->Install() : login_item->Remove();
    if (!restored) BV_LOG_ERROR("Cannot restore autostart");
  }
  return -1;
}

// Saved first and started second, so a failed start has to undo a save that already succeeded. If
// that second save fails too, enable_daemon_ keeps the new value, in line with the file. Without a
// daemon service the saved preference is the whole effect.
int ConfigCenter::SetDaemon(bool on) {
  const bool previous = enable_daemon_;
  if (UpdateKeys({{"enable_daemon", BoolText(on)}}) != 0) return -1;
  enable_daemon_ = on;
  std::string error;
  if (services_.daemon == nullptr || services_.daemon->Start(on, &error)) return 0;
  BV_LOG_ERROR("Cannot apply daemon setting: {}", error);
  if (UpdateKeys({{"enable_daemon", BoolText(previous)}}) != 0) {
    BV_LOG_ERROR("Cannot restore daemon preference after startup failure");
  } else {
    enable_daemon_ = previous;
  }
  return -1;
}

int ConfigCenter::SetPrivacyScreen(bool on) {
  if (enable_privacy_screen_ == on) return 0;
  CSimpleIniA& ini = *document_->ini;
  const char* s = section_.c_str();
  const char* old = ini.GetValue(s, "enable_privacy_screen", nullptr);
  const std::optional<std::string> previous =
      old == nullptr ? std::nullopt : std::optional<std::string>(old);
  ini.SetValue(s, "enable_privacy_screen", BoolText(on));
  if (WriteDocument() != 0) {
    if (previous) {
      ini.SetValue(s, "enable_privacy_screen", previous->c_str());
    } else {
      ini.Delete(s, "enable_privacy_screen", /*bRemoveEmpty=*/false);
    }
    BV_LOG_ERROR("Failed to save automatic privacy screen preference");
    return -1;
  }
  enable_privacy_screen_ = on;
  BV_LOG_INFO("Privacy screen on incoming connection: {}", BoolText(on));
  return 0;
}

int ConfigCenter::SetPrivacyLocalUnlockAllowed(bool on) {
  return SetBoolKey("privacy_local_unlock_allowed", on, privacy_local_unlock_allowed_, true);
}

int ConfigCenter::SetAutoVirtualDisplay(bool on) {
  return SetBoolKey("auto_virtual_display", on, auto_virtual_display_, true);
}

int ConfigCenter::SetMacosImmersiveFullscreen(bool on) {
  return SetBoolKey("macos_immersive_fullscreen", on, macos_immersive_fullscreen_, true);
}

int ConfigCenter::SetPrivacyScreenMode(int32_t mode) {
  if (mode == privacy_screen_mode_) return 0;
  if (mode < 0 || mode > 2) return -1;
  if (UpdateKeys({{"privacy_black_screen", BoolText(mode == 1)},
                  {"privacy_display_off", BoolText(mode == 2)}}) != 0) {
    return -1;
  }
  privacy_screen_mode_ = mode;
  return 0;
}

int ConfigCenter::SetTrustedDevicesOnly(bool on) {
  return SetBoolKey("trusted_devices_only", on, trusted_devices_only_, false);
}

int ConfigCenter::SetMuteLocalAudio(bool on) {
  return SetBoolKey("mute_local_audio", on, mute_local_audio_, true);
}

int ConfigCenter::SetLockOnDisconnect(bool on) {
  return SetBoolKey("lock_on_disconnect", on, lock_on_disconnect_, false);
}

int ConfigCenter::SetSaveRemotePreviews(bool on) {
  return SetBoolKey("save_remote_previews", on, save_remote_previews_, false);
}

int ConfigCenter::SetPauseVideoWhenMinimized(bool on) {
  return SetBoolKey("pause_video_when_minimized", on, pause_video_when_minimized_, false);
}

int ConfigCenter::SetUseRemoteCursor(bool on) {
  return SetBoolKey("use_remote_cursor", on, use_remote_cursor_, true);
}

int ConfigCenter::SetClipboardSyncEnabled(bool on) {
  return SetBoolKey("clipboard_sync_enabled", on, clipboard_sync_enabled_, true);
}

// `enabled` is the wanted state, while the list holds the devices that are off. The early return
// fires when nothing would change: enabling a device that is not listed (true, false) or disabling
// a listed one (false, true).
int ConfigCenter::SetClipboardDisabledDevices(const std::string& device_id, bool enabled) {
  if (device_id.empty()) return -1;
  std::set<std::string> devices = document_->clipboard_disabled_devices;
  const bool disabled = devices.count(device_id) != 0;
  if (enabled != disabled) return 0;
  if (enabled) {
    devices.erase(device_id);
  } else {
    devices.insert(device_id);
  }
  const nlohmann::json array(devices);
  if (UpdateKeys({{"clipboard_disabled_devices", array.dump()}}) != 0) return -1;
  document_->clipboard_disabled_devices = std::move(devices);
  return 0;
}

int ConfigCenter::SetSwapMacosCtrlCmd(bool on) {
  return SetBoolKey("swap_macos_ctrl_cmd", on, swap_macos_ctrl_cmd_, true);
}

int ConfigCenter::SetPointerSensitivity(const std::string& device_id, int32_t mouse,
                                        int32_t wheel) {
  if (device_id.empty() || !InSensitivityRange(mouse) || !InSensitivityRange(wheel)) return -1;
  // The wheel value is compared with what the device gets now, be it its own entry or the general
  // value. If equal, no device entry is made, so a device that followed wheel_sensitivity_percent_
  // still does. Mouse sensitivity is one value for all devices.
  if (wheel == GetDeviceWheelSensitivity(device_id)) {
    if (mouse != mouse_sensitivity_percent_ &&
        UpdateKeys({{"mouse_sensitivity_percent", std::to_string(mouse)}}) != 0) {
      return -1;
    }
    mouse_sensitivity_percent_ = mouse;
    return 0;
  }
  std::map<std::string, int32_t> wheels = device_wheel_sensitivity_;
  wheels[device_id] = wheel;
  const nlohmann::json object(wheels);
  if (UpdateKeys({{"mouse_sensitivity_percent", std::to_string(mouse)},
                  {"device_wheel_sensitivity", object.dump()}}) != 0) {
    return -1;
  }
  device_wheel_sensitivity_ = std::move(wheels);
  mouse_sensitivity_percent_ = mouse;
  return 0;
}

int ConfigCenter::SetDeviceStreamWindowSize(const std::string& device_id, int32_t width,
                                            int32_t height) {
  if (device_id.empty() || !ValidWindowSize(width, height)) return -1;
  if (GetDeviceStreamWindowSize(device_id) == std::make_pair(width, height)) return 0;
  nlohmann::json sizes = document_->device_stream_window_sizes;
  sizes[device_id] = nlohmann::json::array({width, height});
  if (UpdateKeys({{"device_stream_window_sizes", sizes.dump()}}) != 0) return -1;
  document_->device_stream_window_sizes = std::move(sizes);
  return 0;
}

int ConfigCenter::SetLastPresentedRelease(const std::string& text) {
  if (text.empty()) return -1;
  if (UpdateKeys({{"last_presented_release", text}}) != 0) return -1;
  last_presented_release_ = text;
  return 0;
}

// mutex_ is held across the save, so the stored key and the field change as one step for callers
// of the getter. Nothing reached from UpdateKeys may take mutex_ again, as it is not recursive.
int ConfigCenter::SetFileTransferSavePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.size() >= kMaxSavePathBytes) return -1;
  for (char c : path) {
    // Goes through unsigned char, so bytes of UTF-8 above 0x7F pass while control characters,
    // among them line breaks that would split the INI line, are refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return -1;
  }
  if (UpdateKeys({{"file_transfer_save_path", path}}) != 0) return -1;
  file_transfer_save_path_ = path;
  return 0;
}

// autostart_tray_migrated records that the entry was handled once: while it is absent the control
// gets true, afterwards false. The marker is saved after the control succeeds, so a failure is
// tried again on the next call. With autostart off the marker is neither read nor written.
bool ConfigCenter::MigrateLegacyAutostart() {
  CSimpleIniA& ini = *document_->ini;
  const char* s = section_.c_str();
  LoginItemControl* login_item = services_.login_item.get();
  if (login_item == nullptr) return false;
  if (!ini.GetBoolValue(s, "enable_autostart", false)) {
    return login_item->MigrateAutostartEntry(false);
  }
  const bool migrated = ini.GetBoolValue(s, "autostart_tray_migrated", false);
  if (!login_item->MigrateAutostartEntry(!migrated)) return false;
  if (migrated) return true;
  return UpdateKeys({{"autostart_tray_migrated", "true"}}) == 0;
}

}  // namespace brennvale
