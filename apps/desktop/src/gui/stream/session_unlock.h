#pragma once

// The stream window's unlock prompt for a locked Windows or Linux host:
// a saved password is looked up in the background and, when confirmed
// before, submitted without asking; otherwise the prompt shows. Once the
// host has answered, the saved password is stored or cleared in the
// background. Main thread; the tasks touch only what they are handed.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/stream_window.h"
#include "trust/saved_passwords.h"
#include "trust/trust_runtime_hooks.h"

namespace brennvale {

// The saved unlock passwords, as the background tasks reach them.
class UnlockPasswordStore {
 public:
  virtual ~UnlockPasswordStore() = default;
  virtual std::shared_ptr<unlock::SavedPassword> LoadSavedPassword(const std::string& history_account,
                                                                   const std::string& viewer_account) = 0;
  virtual bool UpdateSavedPassword(const unlock::SavedPassword& record, bool accepted,
                                   const std::vector<uint8_t>* new_password) = 0;
  // Whether a typed password can be kept at all (a keyring answers).
  virtual bool CanSave() = 0;
};

// Over the credential store.
class CredentialUnlockPasswordStore : public UnlockPasswordStore {
 public:
  std::shared_ptr<unlock::SavedPassword> LoadSavedPassword(const std::string& history_account,
                                                           const std::string& viewer_account) override {
    return unlock::LoadSavedPassword(history_account, viewer_account);
  }
  bool UpdateSavedPassword(const unlock::SavedPassword& record, bool accepted,
                           const std::vector<uint8_t>* new_password) override {
    return unlock::UpdateSavedPassword(record, accepted, new_password);
  }
  bool CanSave() override { return unlock::SavedPasswordsAvailable(); }
};

// What a stream view keeps between passes.
struct UnlockLookup {
  std::shared_ptr<unlock::SavedPassword> record;
  bool can_save = false;
};

struct UnlockViewState {
  std::future<UnlockLookup> lookup;
  std::string offer_key;
  std::future<bool> save;
  bool can_save = false;  // as the last lookup found the keyring
};

inline constexpr char kUnlockRefusedWindows[] = "Windows 拒绝了密码，请在远端登录界面重试。";
inline constexpr char kUnlockRefusedLinux[] = "Linux 拒绝了密码，请在远端登录界面重试。";
inline constexpr char kUnlockStoreFailed[] = "无法保存密码，请检查系统凭据库后重试。";

// The account shown for an unconfirmed saved password.
std::string UnlockAccountName(const std::string& account, bool linux_host);

struct UnlockPassInputs {
  // The device's unlock history account, read only when a lookup starts:
  // the history store is found from the settings each time.
  std::function<std::string()> history_account;
  int32_t language = 1;
  // Submits a secret for the session (the runtime's unlock submit).
  std::function<void(std::shared_ptr<std::string>)> submit;
  // Runs a credential-store task off the UI thread; without one each task
  // gets a thread of its own.
  std::function<void(std::function<void()>)> run_task;
};

void SyncSessionUnlock(ui::StreamWindow& window, UnlockViewState& view, ControllerSession& session,
                       const std::shared_ptr<UnlockPasswordStore>& store, const TrustClock& clock,
                       const UnlockPassInputs& inputs);

}  // namespace brennvale
