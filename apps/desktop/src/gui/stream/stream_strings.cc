/*
 * Fills the StreamStrings properties of a window from one constant table, in the language asked
 * for. ApplyStreamStrings resolves the language once, then walks the table, looks each text up by
 * key or by Chinese source text, and sets it on the backend. It keeps no state, so a change of
 * language means calling it again for each window. TranslateToSharedString does the same resolving
 * and lookup for a single source text.
 */
#include "gui/stream/stream_strings.h"

#include "i18n/language.h"
#include "i18n/translation.h"

namespace brennvale {

namespace {

// A property of StreamStrings and where its text comes from: a text key, or
// (with from_source) a Chinese source text.
struct StreamText {
  // Has to match the property name in StreamStrings exactly, as it is passed on to the backend as
  // a string and the compiler can't check it.
  std::string_view property;
  std::string_view text;
  // False unless given, so a row of two strings is read as a text key. A row with a Chinese text
  // but no true would be looked up as a key.
  bool from_source = false;
};

// Property and key often differ, so neither can be derived from the other: "privacy_on" takes its
// text from "privacy_enable". Two properties may also share a key, as "resolution" and
// "stats_resolution" do. The order of the rows does not matter, since each one sets a different
// property.
constexpr StreamText kStreamTexts[] = {
    {"window_minimize", "window_minimize"},
    {"window_maximize", "window_maximize"},
    {"window_restore", "window_restore"},
    {"window_close", "window_close"},
    {"remote_update_title", "remote_update_title"},
    {"remote_update_hint", "remote_update"},
    {"remote_update_ok", "remote_update_dismiss"},
    {"open_separate_window", "在独立窗口中打开", true},
    {"cannot_open_window", "无法将此屏幕分离为独立窗口。", true},
    {"multi_display_hint", "同时显示多路画面可能会影响画质体验。", true},
    {"privacy_unlocked_title", "privacy_unlocked_title"},
    {"privacy_unlocked_hint", "privacy_unlocked_message"},
    {"confirm", "privacy_unlock_confirm"},
    {"privacy_lock", "privacy_unlock_lock"},
    {"privacy_on", "privacy_enable"},
    {"privacy_off", "privacy_disable"},
    {"view_only", "仅观看", true},
    {"enable_view_only", "开启仅观看", true},
    {"resume_control", "恢复控制", true},
    {"settings", "settings"},
    {"game_mode", "游戏模式", true},
    {"exit_game_mode", "退出游戏模式", true},
    {"game_mode_exit_hint", "按 Esc 退出游戏模式", true},
    {"mouse_sensitivity", "mouse_sensitivity"},
    {"wheel_sensitivity", "wheel_sensitivity"},
    {"swap_ctrl_cmd", "stream_swap_ctrl_cmd"},
    {"video_settings_unsupported", "video_settings_unavailable"},
    {"video_quality", "video_quality"},
    {"capture_frame_rate", "video_frame_rate"},
    {"resolution", "resolution"},
    {"video_preference", "video_adaptation_policy"},
    {"quality_low", "video_quality_low"},
    {"quality_medium", "video_quality_medium"},
    {"quality_high", "video_quality_high"},
    {"preference_frame_rate", "video_priority_frame_rate"},
    {"preference_quality", "video_priority_quality"},
    {"preference_balanced", "video_priority_balanced"},
    {"play_audio", "audio_capture"},
    {"clipboard_sync_on", "clipboard_enable"},
    {"clipboard_sync_off", "clipboard_disable"},
    {"clipboard_sync_settings_first", "请先在设置中开启剪贴板同步", true},
    {"mute", "mute"},
    {"select_file_to_send", "select_file"},
    {"show_network_status", "show_net_traffic_stats"},
    {"hide_network_status", "hide_net_traffic_stats"},
    {"fullscreen", "fullscreen"},
    {"exit_fullscreen", "exit_fullscreen"},
    {"disconnect", "disconnect"},
    {"confirm_disconnect", "stream_confirm_disconnect"},
    {"disconnect_hint", "stream_disconnect_description"},
    {"cancel", "cancel"},
    {"file_transfer_progress", "file_transfer_progress"},
    {"expand_control_bar", "expand_control_bar"},
    // The table has a key of its own for the collapse text.
    {"collapse_control_bar", "collapse_control_bar"},
    {"stats_in", "in"},
    {"stats_out", "out"},
    {"stats_loss_rate", "loss_rate"},
    {"display_fps", "显示帧率", true},
    {"decode_fps", "解码帧率", true},
    {"target_fps", "目标帧率", true},
    {"stats_resolution", "resolution"},
    {"stats_video_latency", "video_latency"},
    {"stats_rtt", "connection_latency"},
    {"stats_mode", "connection_mode"},
    {"stats_local_endpoint", "本端地址", true},
    {"stats_remote_endpoint", "对端地址", true},
    {"stats_remote_encoder", "remote_video_encoder"},
    {"stats_local_decoder", "local_video_decoder"},
    {"stats_encryption", "transport_encryption"},
    {"stats_encryption_enabled", "transport_encryption_enabled"},
    {"stats_encryption_disabled", "transport_encryption_disabled"},
};
// Stops the build when a row is added or dropped without changing this count. It does not notice a
// misspelt property or key.
static_assert(std::size(kStreamTexts) == 71);

}  // namespace

void ApplyStreamStrings(ui::ComponentBackend& window, int32_t language) {
  // Turns a setting such as "follow the system" into an actual language before any lookup, so the
  // whole window ends up in the same one.
  const int32_t effective = ResolveLanguage(language);
  for (const StreamText& t : kStreamTexts) {
    // If the chosen lookup yields a temporary, the const reference keeps it alive to the end of
    // this round, past the SetProperty call.
    const std::string& text = t.from_source ? LookupTranslation(t.text, effective) : LocalizeText(t.text, effective);
    window.SetProperty("StreamStrings", t.property, ui::Value::String(text));
  }
}

// Takes a source text, not a key; texts that have a key go through LocalizeText.
std::string TranslateToSharedString(std::string_view source, int32_t language) {
  return LookupTranslation(source, ResolveLanguage(language));
}

}  // namespace brennvale
