#include "gui/stream/session_unlock.h"

#include <chrono>
#include <thread>

#include "i18n/translation.h"

namespace brennvale {

namespace {

template <typename T>
bool Ready(const std::future<T>& f) {
  return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs `work` through `run`, or on a detached thread; the pass polls the
// future. A task that never runs leaves a broken promise, read as no result.
template <typename R>
std::future<R> RunTask(const std::function<void(std::function<void()>)>& run, std::function<R()> work) {
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  std::future<R> result = task->get_future();
  if (run)
    run([task] { (*task)(); });
  else
    std::thread([task] { (*task)(); }).detach();
  return result;
}

// The task's value, or `fallback` when it threw or never ran.
template <typename R>
R Take(std::future<R>& f, R fallback) {
  try {
    return f.get();
  } catch (const std::exception&) {
    return fallback;
  }
}

struct UnlockTexts {
  const char* title;
  const char* password_label;
  const char* confirm;
};
constexpr UnlockTexts kWindowsTexts = {"远端 Windows 已锁屏", "Windows 账号密码", "确认使用已填写的密码解锁此 Windows 账号"};
constexpr UnlockTexts kLinuxTexts = {"远端 Linux 已锁屏", "Linux 账号密码", "确认使用已填写的密码解锁此 Linux 账号"};

bool IsLinuxAccount(const std::string& account) { return account.size() >= 6 && account.rfind("linux:", 0) == 0; }

void DropSecret(std::shared_ptr<std::string>& secret) {
  if (secret) std::fill(secret->begin(), secret->end(), '\0');
  secret.reset();
}

}  // namespace

std::string UnlockAccountName(const std::string& account, bool linux_host) {
  if (!linux_host) return account;
  const size_t colon = account.size() > 6 ? account.find(':', 6) : std::string::npos;
  return colon == std::string::npos ? account : account.substr(colon + 1);
}

void SyncSessionUnlock(ui::StreamWindow& window, UnlockViewState& view, ControllerSession& session,
                       const std::shared_ptr<UnlockPasswordStore>& store, const TrustClock& clock,
                       const UnlockPassInputs& in) {
  std::shared_ptr<std::string> prepared;
  bool prompt = false;
  bool linux_host = false;
  std::string account_name;
  std::string error;
  {
    std::lock_guard lock(session.unlock_mutex);
    UnlockExchangeState& u = session.unlock;
    linux_host = IsLinuxAccount(u.offer.account);
    const bool eligible = session.UnlockWindowReady() && !session.Closing();
    const bool waiting = u.state >= kUnlockLookingUp && u.state <= kUnlockSubmitted;
    if (!eligible || (waiting && clock.Now() >= u.deadline)) {
      if (u.state != kUnlockIdle) u.state = kUnlockEnded;
      DropSecret(u.password);
    }

    if (u.state == kUnlockOfferReceived && !view.lookup.valid()) {
      u.state = kUnlockLookingUp;
      view.offer_key = u.offer.nonce;
      // Asking the keyring may wait on the session bus: off the main thread.
      std::string history = in.history_account ? in.history_account() : std::string();
      view.lookup = RunTask<UnlockLookup>(in.run_task, [store, history = std::move(history),
                                                        viewer = u.viewer_account] {
        return UnlockLookup{store->LoadSavedPassword(history, viewer), store->CanSave()};
      });
    }

    if (Ready(view.lookup)) {
      UnlockLookup found = Take(view.lookup, UnlockLookup{});
      std::shared_ptr<unlock::SavedPassword> record = std::move(found.record);
      view.can_save = found.can_save;
      if (u.state == kUnlockLookingUp && u.offer.nonce == view.offer_key) {
        u.state = kUnlockReadyToSubmit;
        u.saved_password = record;
        if (record && !record->direct && !record->password.empty())
          prepared = std::make_shared<std::string>(record->password.begin(), record->password.end());
      }
    }

    if (u.state == kUnlockAccepted || u.state == kUnlockRejected) {
      if (u.saved_password && (u.password || !u.saved_password->password.empty())) {
        auto typed = u.password ? std::make_shared<std::vector<uint8_t>>(u.password->begin(), u.password->end())
                                : nullptr;
        view.save = RunTask<bool>(in.run_task, [store, record = u.saved_password, accepted = u.state == kUnlockAccepted,
                                                typed] {
          const bool ok = store->UpdateSavedPassword(*record, accepted, typed.get());
          if (typed) std::fill(typed->begin(), typed->end(), 0);
          return ok;
        });
      }
      DropSecret(u.password);
      if (u.state == kUnlockRejected) u.message = linux_host ? kUnlockRefusedLinux : kUnlockRefusedWindows;
      u.state = kUnlockEnded;
    }

    if (Ready(view.save) && !Take(view.save, false)) u.message = kUnlockStoreFailed;

    prompt = u.state == kUnlockReadyToSubmit && !prepared;
    if (prompt && u.saved_password && u.saved_password->direct)
      account_name = UnlockAccountName(u.offer.account, linux_host);
    if (u.state == kUnlockEnded) u.saved_password.reset();
    error = u.message;
  }

  if (prepared && in.submit) in.submit(prepared);

  if (prompt || !error.empty()) {
    const UnlockTexts& t = linux_host ? kLinuxTexts : kWindowsTexts;
    window.set_unlock_title(LookupTranslation(t.title, in.language));
    window.set_unlock_password_label(LookupTranslation(t.password_label, in.language));
    window.set_unlock_confirm_text(LookupTranslation(t.confirm, in.language));
    window.set_unlock_remember_label(LookupTranslation("下次直接登录", in.language));
    window.set_unlock_button_text(LookupTranslation("解锁", in.language));
  }
  window.set_unlock_status_text(error.empty() ? std::string() : LookupTranslation(error, in.language));
  window.set_unlock_account_name(account_name);
  // The remember row is offered only where the password could be kept.
  window.set_platform_is_mac(prompt && view.can_save);
  window.set_unlock_prompt_visible(prompt);
}

}  // namespace brennvale
