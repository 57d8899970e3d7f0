/*
 * Routes the main window's link, set-up and release-notes requests to handlers, and hands web
 * addresses to one replaceable opener. Bind connects the window's callbacks; the address checks
 * sit in the individual handlers, and Open itself checks nothing. The microphone set-up runs as a
 * child process whose id is held in setup_pid_, so Poll has to be called repeatedly for its end to
 * be noticed and reported. Release notes are governed by comparing the version stored in the
 * configuration with the running one.
 */
#include "gui/application/web_page_actions.h"

#include <SDL3/SDL_misc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config_center/config_center.h"
#include "gui/main_window/rich_text_links.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"

extern char** environ;

namespace brennvale {
namespace {

// Serves as the lookup text for LookupTranslation, so what the user reads depends on the language
// passed with it.
constexpr const char* kBrowserUnavailable = "无法打开浏览器，请访问 GitHub 项目页面。";

bool SdlOpenUrl(const std::string& url) {
  if (SDL_OpenURL(url.c_str())) return true;
  BV_LOG_WARN("Cannot open the browser: {}", SDL_GetError());
  return false;
}

}  // namespace

WebPageActions::WebPageActions(ui::MainWindow& main, ConfigCenter* config, std::string version,
                               WebPageEnvironment environment)
    : main_(main), config_(config), version_(std::move(version)), env_(std::move(environment)) {
  // Open calls this function without testing it, so it must be filled before any handler runs.
  if (!env_.open_url) env_.open_url = &SdlOpenUrl;
}

WebPageActions::~WebPageActions() {
  // Collected without telling anyone: the owner is going away. A run still
  // going finishes on its own and the system collects it after us.
  if (setup_pid_ > 0) {
    int status = 0;
    ::waitpid(setup_pid_, &status, WNOHANG);
  }
}

void WebPageActions::Bind(ui::MainWindow& window) {
  // The handlers keep bare pointers to this object and the window, so both must outlive any
  // callback that can still fire.
  ui::MainWindow* w = &window;
  window.on_open_link([this](const ui::SharedString& url) { OpenLink(url); });
  window.on_open_secure_url([this](const ui::SharedString& url) { OpenSecureUrl(url); });
  window.on_open_website([this] { OpenWebsite(); });
  window.on_open_home_page([this] { Open(kProductSiteUrl); });
  window.on_open_issue_tracker([this, w] { OpenIssueTracker(*w); });
  window.on_open_afdian_page([this] { Open(kAfdianUrl); });
  window.on_open_github_sponsors_page([this] { Open(kGithubSponsorsUrl); });
  window.on_open_kofi_page([this] { Open(kKofiUrl); });
  // On this system the virtual cable is the sound server's null sink.
  window.on_open_virtual_audio_driver_page([this] { SetUpVirtualMicrophone(); });
  window.on_install_virtual_microphone([this] { SetUpVirtualMicrophone(); });
  window.on_release_notes_closed([this] { CloseReleaseNotes(); });
}

bool WebPageActions::Open(std::string_view url) { return env_.open_url(std::string(url)); }

bool WebPageActions::OpenLink(std::string_view url) {
  if (!IsOpenableLink(url)) {
    BV_LOG_INFO("Link not opened: not a plain web address");
    return false;
  }
  return Open(url);
}

bool WebPageActions::OpenSecureUrl(std::string_view url) {
  // Its callers pass the program's own licence and sponsor addresses; the
  // browser gets the address as its only argument, never through a shell.
  if (url.substr(0, 8) != "https://") {
    BV_LOG_INFO("Link not opened: not a plain https address");
    return false;
  }
  return Open(url);
}

bool WebPageActions::OpenWebsite() {
  std::optional<std::string> page = env_.download_page ? env_.download_page() : std::nullopt;
  // A supplied page must pass both tests; an absent or refused one falls back to the product site,
  // so the button still leads somewhere.
  if (page && page->substr(0, 8) == "https://" && IsOpenableLink(*page)) return Open(*page);
  return Open(kProductSiteUrl);
}

bool WebPageActions::OpenIssueTracker(ui::MainWindow& window) {
  if (Open(kIssueTrackerUrl)) return true;
  window.set_diagnostics_export_succeeded(false);
  window.set_diagnostics_status_text(LookupTranslation(kBrowserUnavailable, env_.language ? env_.language() : 1));
  return false;
}

bool WebPageActions::SetUpVirtualMicrophone() {
  // Collects a run that has already ended, which would otherwise still count as running and block
  // a new start. This may call microphone_setup_done before the new run begins.
  Poll();
  bool started = false;
  if (setup_pid_ > 0) {
    BV_LOG_INFO("Brennvale Microphone set-up already running");
  } else if (env_.microphone_setup.empty() || ::access(env_.microphone_setup.c_str(), X_OK) != 0) {
    // Repeated requests log the missing program once per object.
    if (!missing_setup_logged_) {
      missing_setup_logged_ = true;
      BV_LOG_WARN("No Brennvale Microphone set-up program at {}", env_.microphone_setup.string());
    }
  } else {
    std::string program = env_.microphone_setup.string();
    // posix_spawn takes a null-terminated array of writable strings, hence data() on a local copy
    // that lives through the call.
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // The error number is the return value, not errno. The path is used as given, without a PATH
    // search, and the child inherits this environment.
    const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
      BV_LOG_WARN("Cannot start the Brennvale Microphone set-up: {}", std::strerror(error));
    } else {
      BV_LOG_INFO("Brennvale Microphone set-up started");
      setup_pid_ = pid;
      started = true;
    }
  }
  // The guide opens whether or not a run started; the result tells only whether this call started
  // one.
  Open(kVirtualMicrophoneGuideUrl);
  return started;
}

void WebPageActions::Poll() {
  if (setup_pid_ <= 0) return;
  int status = 0;
  // WNOHANG keeps the caller from blocking: zero means the child is still running, and an
  // interrupted call is left for the next Poll.
  const pid_t done = ::waitpid(setup_pid_, &status, WNOHANG);
  if (done == 0) return;
  if (done < 0 && errno == EINTR) return;
  // Any other waitpid failure becomes -1, which Collect treats as a failed run, so setup_pid_
  // doesn't stay set forever.
  Collect(done == setup_pid_ ? status : -1);
}

void WebPageActions::Collect(int status) {
  // Cleared before the callback, so a handler that asks for set-up again finds no run in progress.
  setup_pid_ = -1;
  // The sign test comes first because -1 is no real wait status. On Linux an exit code of 3
  // arrives as status 768, so ok is false and the log shows 768.
  const bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) {
    BV_LOG_INFO("Brennvale Microphone set up");
  } else {
    BV_LOG_WARN("Brennvale Microphone set-up failed (status {})", status);
  }
  if (env_.microphone_setup_done) env_.microphone_setup_done(ok);
}

bool WebPageActions::ReleaseNotesDue() {
  if (!config_) return false;
  const std::string last = config_->GetLastPresentedRelease();
  if (last == version_) return false;
  // With "1.4" stored and "1.5" running, the notes are due. Nothing stored means no earlier
  // release was recorded, so the current version is saved quietly and later starts compare against
  // it. Any difference counts, including a downgrade.
  if (!last.empty()) return true;
  if (config_->SetLastPresentedRelease(version_) != 0) BV_LOG_WARN("Could not persist the displayed release version");
  return false;
}

void WebPageActions::PresentReleaseNotes() {
  main_.set_release_notes_visible(true);
  main_.set_release_notes_requested(false);
  // Shown is shown: a failed write only means they come again next start.
  if (config_ && config_->SetLastPresentedRelease(version_) != 0)
    BV_LOG_WARN("Could not persist the displayed release version");
}

void WebPageActions::CloseReleaseNotes() {
  main_.set_release_notes_visible(false);
  // PresentReleaseNotes normally stored the version already, so this skips a second write, yet
  // tries again if that one failed.
  if (!config_ || config_->GetLastPresentedRelease() == version_) return;
  if (config_->SetLastPresentedRelease(version_) != 0) BV_LOG_WARN("Could not persist the displayed release version");
}

}  // namespace brennvale
