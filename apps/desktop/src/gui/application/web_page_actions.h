#pragma once

// The main windows' web-page actions, the virtual microphone buttons and the
// release-notes close. Pages go to the system browser; only this
// application's fixed https addresses and links that pass IsOpenableLink
// are handed over, each as one argument, never through a shell. Main
// thread only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/ui/main_window.h"

namespace brennvale {

class ConfigCenter;

inline constexpr std::string_view kProductSiteUrl = "https://brennvale.app";
inline constexpr std::string_view kIssueTrackerUrl = "https://github.com/brennvale/brennvale/issues/new";
inline constexpr std::string_view kAfdianUrl = "https://afdian.com/a/brennvale";
inline constexpr std::string_view kGithubSponsorsUrl = "https://github.com/sponsors/brennvale";
inline constexpr std::string_view kKofiUrl = "https://ko-fi.com/brennvale";
// The README's section on the virtual microphone's null sink.
inline constexpr std::string_view kVirtualMicrophoneGuideUrl =
    "https://github.com/brennvale/brennvale/blob/main/README.md#quick-start-fresh-debian-12";

struct WebPageEnvironment {
  // Hands one address to the system browser; true when it was handed over.
  // Empty: SDL_OpenURL.
  std::function<bool(const std::string& url)> open_url;
  // The download page named by the last version information, if any.
  std::function<std::optional<std::string>()> download_page;
  // The virtual microphone's set-up program (the checkout's
  // scripts/setup_virtual_microphone.sh).
  std::filesystem::path microphone_setup;
  // Runs once a set-up run has ended, with whether it succeeded.
  std::function<void(bool ok)> microphone_setup_done;
  std::function<int32_t()> language;
};

class WebPageActions {
 public:
  // `main` is the main window instance (the release notes live there);
  // `version` is this build's version text.
  WebPageActions(ui::MainWindow& main, ConfigCenter* config, std::string version, WebPageEnvironment environment);
  ~WebPageActions();
  WebPageActions(const WebPageActions&) = delete;
  WebPageActions& operator=(const WebPageActions&) = delete;

  // Binds the actions' callbacks of one main window instance.
  void Bind(ui::MainWindow& window);

  // Each true when the address was handed to the browser.
  bool OpenLink(std::string_view url);
  // Only an address that starts with "https://" in lower case.
  bool OpenSecureUrl(std::string_view url);
  // The last version information's download page, else the product's site.
  bool OpenWebsite();
  bool OpenIssueTracker(ui::MainWindow& window);
  // Starts the set-up program unless a run is still going, then opens the
  // README's section on it. True when the program started.
  bool SetUpVirtualMicrophone();
  void CloseReleaseNotes();
  // True once after an upgrade: another version's notes were shown last. A
  // first start has nothing new to tell and only records this version.
  bool ReleaseNotesDue();
  // Opens the requested notes and records this version as shown.
  void PresentReleaseNotes();

  // From the tick: collects a set-up run that has ended.
  void Poll();
  bool microphone_setup_running() const { return setup_pid_ > 0; }

 private:
  bool Open(std::string_view url);
  void Collect(int status);

  ui::MainWindow& main_;
  ConfigCenter* config_;
  const std::string version_;
  WebPageEnvironment env_;
  pid_t setup_pid_ = -1;
  bool missing_setup_logged_ = false;
};

}  // namespace brennvale
