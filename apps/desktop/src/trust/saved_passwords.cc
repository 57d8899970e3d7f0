/*
 * Keeps unlock passwords in the credential store under two kinds of account. A history entry holds
 * either '?' followed by a password or the name of a viewer account, whose own entry then holds
 * the password. A loaded record carries a generation number, and UpdateSavedPassword later
 * compares it with the current one, so that an outcome arriving late does not overwrite a newer
 * change. One mutex covers both the store access and the generations, which live in this process
 * and are not saved.
 */
#include "trust/saved_passwords.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "thread_annotations/thread_annotations.h"
#include "trust/credential_store.h"
#include "trust/hex.h"
#include "trust/secret_wipe.h"

namespace brennvale::unlock {
namespace {

using credential_store::SecretKind;

std::mutex g_mutex;
std::map<std::string, uint64_t> g_generations GUARDED_BY(g_mutex);
// Shared by all accounts, so each change gets a number higher than any before it. RecordGeneration
// relies on this when it takes the larger of two: with history at 3 and viewer at 5, a change to
// history gives 6 and shows, whereas a counter per account would give 4 and stay hidden behind the
// 5.
uint64_t g_counter GUARDED_BY(g_mutex) = 0;

void Bump(const std::string& account) REQUIRES(g_mutex) { g_generations[account] = ++g_counter; }

uint64_t GenerationOf(const std::string& account) REQUIRES(g_mutex) {
  const auto found = g_generations.find(account);
  return found == g_generations.end() ? 0 : found->second;
}

uint64_t RecordGeneration(const SavedPassword& record) REQUIRES(g_mutex) {
  return std::max(GenerationOf(record.history_account), GenerationOf(record.viewer_account));
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool IsViewerName(std::span<const uint8_t> entry) {
  return IsViewerAccount(std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()));
}

// Replaces whatever the history entry held, including a direct password. The generation moves only
// if the write succeeded.
bool Link(const std::string& history, const std::string& viewer) REQUIRES(g_mutex) {
  const bool ok = credential_store::Write(SecretKind::kUnlock, history, Bytes(viewer));
  if (ok) Bump(history);
  return ok;
}

}  // namespace

SavedPassword::~SavedPassword() { trust::Wipe(password); }

// Accepts a known prefix followed by exactly 64 lowercase hex digits. This check is how a history
// entry is recognised as a link.
bool IsViewerAccount(std::string_view name) {
  for (std::string_view prefix : {std::string_view(kWindowsViewerPrefix), std::string_view(kLinuxViewerPrefix)}) {
    if (name.size() == prefix.size() + 64 && name.starts_with(prefix) && trust::IsLowerHex(name.substr(prefix.size())))
      return true;
  }
  return false;
}

bool SavedPasswordsAvailable() { return credential_store::Available(); }

std::shared_ptr<SavedPassword> LoadSavedPassword(const std::string& history_account,
                                                 const std::string& viewer_account) {
  std::lock_guard lock(g_mutex);
  auto record = std::make_shared<SavedPassword>();
  record->history_account = history_account;
  record->viewer_account = viewer_account;
  std::vector<uint8_t> entry;
  trust::WipeOnExit wipe(entry);
  // A failed read counts as an empty entry, so the lookup goes on to the viewer account.
  if (!credential_store::Read(SecretKind::kUnlock, history_account, entry)) entry.clear();
  if (!entry.empty() && entry[0] == '?') {
    record->password.assign(entry.begin() + 1, entry.end());
    // A lone '?' carries no password and is not reported as direct.
    record->direct = !record->password.empty();
  } else if (credential_store::Read(SecretKind::kUnlock, viewer_account, record->password)) {
    // Repairs a missing or outdated link. If that fails, the password just read is still returned.
    if (std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()) != viewer_account)
      Link(history_account, viewer_account);
  }
  // Must come after Link, whose bump would otherwise make this record stale at once.
  record->generation = RecordGeneration(*record);
  return record;
}

bool StoreSavedPassword(const std::string& history_account, std::span<const uint8_t> password) {
  if (password.empty() || password.size() > kMaxSavedPasswordBytes ||
      std::find(password.begin(), password.end(), 0) != password.end())
    return false;
  std::lock_guard lock(g_mutex);
  std::vector<uint8_t> entry;
  trust::WipeOnExit wipe(entry);
  if (!credential_store::Read(SecretKind::kUnlock, history_account, entry)) entry.clear();
  // The password goes where the link points, and the link itself stays. The history account is
  // bumped as well, so records that pair it with another viewer account also become stale.
  if (IsViewerName(entry)) {
    const std::string viewer(entry.begin(), entry.end());
    if (!credential_store::Write(SecretKind::kUnlock, viewer, password)) return false;
    Bump(viewer);
    Bump(history_account);
    return true;
  }
  std::vector<uint8_t> direct;
  trust::WipeOnExit wipe_direct(direct);
  // Reserving the full size first keeps the buffer from moving during the inserts, which would
  // leave an unwiped copy of the password in freed memory.
  direct.reserve(password.size() + 1);
  direct.push_back('?');
  direct.insert(direct.end(), password.begin(), password.end());
  if (!credential_store::Write(SecretKind::kUnlock, history_account, direct)) return false;
  Bump(history_account);
  return true;
}

bool IsCurrent(const SavedPassword& record) {
  std::lock_guard lock(g_mutex);
  return record.generation == RecordGeneration(record);
}

bool UpdateSavedPassword(const SavedPassword& record, bool accepted, const std::vector<uint8_t>* new_password) {
  std::lock_guard lock(g_mutex);
  // A store, link or forget since the load takes precedence: the outcome is dropped and this
  // counts as success.
  if (record.generation != RecordGeneration(record)) return true;
  if (accepted && new_password) {
    if (!credential_store::Write(SecretKind::kUnlock, record.viewer_account, *new_password)) return false;
    Bump(record.viewer_account);
    return Link(record.history_account, record.viewer_account);
  }
  if (accepted) {
    if (!record.direct) return true;
    if (!credential_store::Delete(SecretKind::kUnlock, record.viewer_account)) return false;
    Bump(record.viewer_account);
    return Link(record.history_account, record.viewer_account);
  }
  // The history link stays in place after the deletion below, so the next load follows it and
  // finds no password.
  if (record.direct || record.password.empty()) return true;
  if (!credential_store::Delete(SecretKind::kUnlock, record.viewer_account)) return false;
  Bump(record.viewer_account);
  return true;
}

bool ForgetSavedPassword(const std::string& history_account) {
  std::lock_guard lock(g_mutex);
  // Bumped before any store access, so even if a later step fails, records loaded earlier can no
  // longer write their password back.
  Bump(history_account);
  std::vector<uint8_t> entry;
  trust::WipeOnExit wipe(entry);
  bool absent = false;
  // An absent entry is fine, but after a failed read the linked viewer account is unknown, so
  // nothing is deleted.
  if (!credential_store::Read(SecretKind::kUnlock, history_account, entry, &absent) && !absent) return false;
  if (IsViewerName(entry)) {
    const std::string viewer(entry.begin(), entry.end());
    Bump(viewer);
    // The viewer entry goes first. If this fails, the link survives and a retry can still find the
    // password.
    if (!credential_store::Delete(SecretKind::kUnlock, viewer)) return false;
  }
  return credential_store::Delete(SecretKind::kUnlock, history_account);
}

// Link expects the mutex to be held, and std::mutex is not recursive, so code in this file that
// already holds it calls Link directly.
bool LinkHistoryAccount(const std::string& history_account, const std::string& viewer_account) {
  std::lock_guard lock(g_mutex);
  return Link(history_account, viewer_account);
}

}  // namespace brennvale::unlock
