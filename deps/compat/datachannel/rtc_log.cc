/*
 * Keeps one process-wide log hook, a level and a callback, behind a mutex. Installing replaces
 * both together, while the level query and the logging call each work on a copy taken under the
 * lock. The callback therefore runs unlocked and may itself log or install another hook.
 */
#include "datachannel/rtc_log.h"

#include <memory>
#include <mutex>

namespace rtc {
namespace {

struct Hook {
  LogLevel level = LogLevel::None;
  // Shared, so a copied hook keeps its callback alive while another thread replaces it.
  std::shared_ptr<const LogCallback> callback;
};

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

Hook& CurrentHook() {
  static Hook hook;
  return hook;
}

Hook ReadHook() {
  std::lock_guard lock(HookMutex());
  return CurrentHook();
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
  std::lock_guard lock(HookMutex());
  Hook& hook = CurrentHook();
  hook.level = callback ? level : LogLevel::None;
  hook.callback = callback ? std::make_shared<const LogCallback>(std::move(callback)) : nullptr;
}

namespace impl {

bool LogEnabled(LogLevel level) {
  Hook hook = ReadHook();
  return hook.callback && level != LogLevel::None && level <= hook.level;
}

void Log(LogLevel level, std::string_view text) {
  Hook hook = ReadHook();
  if (!hook.callback || level == LogLevel::None || level > hook.level) return;
  try {
    (*hook.callback)(level, std::string(text));
  } catch (...) {
  }
}

}  // namespace impl
}  // namespace rtc
