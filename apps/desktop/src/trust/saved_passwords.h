#pragma once

// Remembered unlock passwords of remote login screens, kept in the
// credential store (kind unlock). A history account either holds a password
// directly ("?" and the password) or names the viewer account that holds it.
// A process-wide change number per account lets an unlock outcome that
// arrives late see that the user changed the password meanwhile.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale::unlock {

inline constexpr size_t kMaxSavedPasswordBytes = 1024;
inline constexpr char kWindowsViewerPrefix[] = "Brennvale/WindowsUnlock/viewer/";
inline constexpr char kLinuxViewerPrefix[] = "Brennvale/LinuxUnlock/viewer/";
inline constexpr char kHistoryPrefix[] = "Brennvale/WindowsUnlock/history/";

struct SavedPassword {
  SavedPassword() = default;
  ~SavedPassword();
  SavedPassword(const SavedPassword&) = delete;
  SavedPassword& operator=(const SavedPassword&) = delete;

  std::vector<uint8_t> password;
  std::string history_account;
  std::string viewer_account;
  uint64_t generation = 0;
  bool direct = false;
};

bool IsViewerAccount(std::string_view name);
bool SavedPasswordsAvailable();
std::shared_ptr<SavedPassword> LoadSavedPassword(const std::string& history_account,
                                                 const std::string& viewer_account);
bool StoreSavedPassword(const std::string& history_account, std::span<const uint8_t> password);
bool IsCurrent(const SavedPassword& record);
bool UpdateSavedPassword(const SavedPassword& record, bool accepted, const std::vector<uint8_t>* new_password);
bool ForgetSavedPassword(const std::string& history_account);
bool LinkHistoryAccount(const std::string& history_account, const std::string& viewer_account);

}  // namespace brennvale::unlock
