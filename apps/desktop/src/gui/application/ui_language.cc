// UI language application: puts the texts of a language into the string
// globals of a main window and fills its text option lists, and carries the
// configured language to every open window.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "about/about_data.h"
#include "gui/application/gui_application.h"
#include "gui/application/ui_state.h"
#include "gui/main_window/main_window_about.h"
#include "gui/stream/stream_strings.h"
#include "gui/ui_runtime/component_backend.h"
#include "gui/ui_runtime/vector_model.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

// One string property of a global, filled from a text key or from a source text.
struct GlobalText {
  // The property's name only. The global it belongs to is passed to SetTexts, so one table serves
  // one global.
  std::string_view property;
  // When this is set, Translate uses it and does not look at `source`.
  std::string_view key;
  // A Chinese text that is itself what gets looked up, so rewording it here changes what is
  // searched for in the other languages as well.
  std::string_view source;
};

// Key and Source fill one of the two lookup fields and leave the other empty, which is how
// Translate tells the rows apart. Key("later", "cancel") gives the property `later` the text
// stored under the key `cancel`.
constexpr GlobalText Key(std::string_view property, std::string_view key) { return {property, key, {}}; }
constexpr GlobalText Source(std::string_view property, std::string_view source) { return {property, {}, source}; }

// Rows are set by property name, so their order carries no meaning, unlike that of
// kGallerySources. Each name has to match a property of TrustStrings.
constexpr GlobalText kTrustTexts[] = {
    Source("add", "添加"),
    Source("available_devices", "可添加的已连接设备"),
    Key("close", "message_close"),
    Source("check_fingerprint_hint", "请核对控制端指纹。"),
    Source("copy_pairing_info", "复制配对信息"),
    Source("empty", "暂无可信设备"),
    Source("hide_fingerprint", "收起指纹"),
    Source("add_trusted_device", "添加可信设备"),
    Source("manage", "管理可信设备"),
    Source("only_trusted", "仅允许可信设备控制"),
    Key("pairing_required", "trust_pairing_required"),
    Source("paste_pairing_info", "粘贴控制端的配对信息"),
    Source("remove", "移除信任"),
    Source("section_title", "已信任的设备"),
    Source("this_device_pairing_info", "本机配对信息"),
    Source("view_fingerprint", "查看指纹"),
    Source("title", "可信设备"),
    Source("trust", "信任此设备"),
};

// `close` takes the key message_close here, in kTrustTexts and in kMessageTexts, so a change to
// that one translation shows in all three globals.
constexpr GlobalText kFeedbackTexts[] = {
    Source("attach_log_hint", "请在 GitHub Issue 中附上导出的 ZIP 日志包，便于排查问题。"),
    Key("close", "message_close"),
    Source("export_logs", "导出诊断日志"),
    Source("export_logs_hint", "将 Brennvale、Sorvane 日志和基本版本信息保存为 ZIP 文件。"),
    Source("exporting", "正在导出…"),
    Source("github_feedback", "前往 GitHub 反馈"),
    Source("report_problem_hint", "报告问题或提出功能建议。"),
    Source("title", "反馈与建议"),
};

// Property and key mostly share a name, but `close` reads message_close and `retry` goes by its
// source text. Renaming a property in the markup means changing the first column only; the key
// must stay as the translations have it.
constexpr GlobalText kMessageTexts[] = {
    Key("cancel", "cancel"),
    Key("close", "message_close"),
    Key("message_delete_confirmation", "message_delete_confirmation"),
    Key("message_delete_error", "message_delete_error"),
    Key("message_delete", "message_delete"),
    Key("message_delete_title", "message_delete_title"),
    Key("message_empty", "message_empty"),
    Key("message_loading", "message_loading"),
    Key("messages", "messages"),
    Key("message_read", "message_read"),
    Key("message_read_all", "message_read_all"),
    Key("message_read_save_error", "message_read_save_error"),
    Source("retry", "重试"),
    Key("message_select", "message_select"),
    Key("message_unread", "message_unread"),
};

constexpr GlobalText kUiTexts[] = {
    Key("about", "about"),
    Key("access_website", "access_website"),
    Key("accessibility_permission", "accessibility_permission"),
    Key("auto_virtual_display", "auto_virtual_display"),
    Key("enable_autostart", "enable_autostart"),
    Source("bitrate_reset_notice", "读取本地配置时，以下无效的起始码率已回落到默认值。"),
    Key("built_in_microphone", "built_in_microphone"),
    Key("cancel", "cancel"),
    Key("check_for_updates", "check_for_updates"),
    Key("checking_for_updates", "checking_for_updates"),
    Key("clipboard_sync", "clipboard_sync"),
    Key("clipboard_sync_hint", "clipboard_sync_hint"),
    Key("video_encode_format", "video_encode_format"),
    Key("confirm_delete_connection", "confirm_delete_connection"),
    Key("confirm_register_device", "confirm_register_device"),
    Key("connect", "connect"),
    Key("local_id_copied_to_clipboard", "local_id_copied_to_clipboard"),
    Key("rights_notice", "copyright_notice"),
    Key("enable_daemon", "enable_daemon"),
    Key("default_desktop", "default_desktop"),
    Key("delete_connection", "delete_connection"),
    Key("desktop_rate_control", "desktop_rate_control"),
    Key("desktop_rate_control_hint", "desktop_rate_control_hint"),
    Key("device_name", "device_name"),
    Key("do_not_remind_again", "do_not_remind_again"),
    Key("manual_download", "manual_download"),
    Key("download_vb_cable", "download_vb_cable"),
    Key("input_connection_alias", "input_connection_alias"),
    Key("file_save_path", "file_transfer_save_path"),
    Key("force_relay", "force_relay"),
    Key("identity_rejected", "identity_rejected"),
    Key("immersive_fullscreen", "immersive_fullscreen"),
    Key("immersive_fullscreen_hint", "immersive_fullscreen_hint"),
    Key("input_password", "input_password"),
    Key("install_windows_service", "install_windows_service"),
    Key("install_update", "install_update"),
    Source("invalid_bitrates_notice", "读取本地配置时，以下无效的起始码率已回落到默认值。"),
    Key("install_update_confirm", "install_update_confirm"),
    Key("password_format_invalid", "password_format_invalid"),
    Key("keyboard_settings", "keyboard_settings"),
    Key("language", "language"),
    Key("later", "cancel"),
    Key("license_notice", "license_notice"),
    Key("local_desktop", "local_desktop"),
    Key("local_id", "local_id"),
    Key("lock_on_disconnect", "lock_on_disconnect"),
    Key("manage_system_permissions", "manage_system_permissions"),
    Key("microphone_package_description", "microphone_package_description"),
    Key("microphone_restart_description", "microphone_restart_description"),
    Key("microphone_setup_description", "microphone_setup_description"),
    Key("mute_local_audio", "mute_local_audio"),
    Key("new_password", "new_password"),
    Key("new_version", "new_version"),
    Key("notification", "notification"),
    Key("offline", "offline"),
    Key("ok", "ok"),
    Key("online", "online"),
    Key("password", "password"),
    Key("pause_video_when_minimized", "pause_video_when_minimized"),
    Key("pause_video_when_minimized_hint", "pause_video_when_minimized_hint"),
    Key("permission_later", "permission_later"),
    Key("permission_migration_failed", "permission_migration_failed"),
    Key("permission_migration_running", "permission_migration_running"),
    Key("permission_required_message", "permission_required_message"),
    Key("privacy_local_unlock", "privacy_local_unlock"),
    Source("privacy_screen_mode", "隐私屏模式"),
    Key("privacy_on_connect", "privacy_on_connect"),
    Key("receive_microphone", "receive_microphone"),
    Key("recent_connections", "recent_connections"),
    Key("refresh_password", "refresh_password"),
    Key("register_device", "register_device"),
    Key("reinput_password", "reinput_password"),
    Key("release_date", "release_date"),
    Key("release_notes", "release_notes"),
    Key("remember_password", "remember_password"),
    Key("remote_desktop", "remote_desktop"),
    Key("remote_id", "remote_id"),
    Key("repair_windows_service", "repair_windows_service"),
    Key("request_permissions", "request_permissions"),
    Key("retry_permission_migration", "retry_permission_migration"),
    Key("retry_update", "retry_update"),
    Key("save", "save"),
    Key("save_remote_previews", "save_remote_previews"),
    Key("screen_recording_permission", "screen_recording_permission"),
    Key("self_hosted_server_config", "self_hosted_server_config"),
    Key("self_hosted_server_settings", "self_hosted_server_settings"),
    Key("self_hosted_server_address", "self_hosted_server_address"),
    Key("self_hosted_server_port", "self_hosted_server_port"),
    Key("server_upgrading", "server_upgrading"),
    Key("windows_service_installed", "windows_service_installed"),
    Key("windows_service_repair_message", "windows_service_repair_message"),
    Key("windows_service_repair_title", "windows_service_repair_title"),
    Key("windows_service_settings_label", "windows_service_settings_label"),
    Key("windows_service_setup_message", "windows_service_setup_message"),
    Key("windows_service_setup_title", "windows_service_setup_title"),
    Key("windows_service_prompt_suppressed_message", "windows_service_prompt_suppressed_message"),
    Key("settings", "settings"),
    Key("signal_checking", "signal_checking"),
    Key("signal_connected", "signal_connected"),
    Key("signal_disconnected", "signal_disconnected"),
    Key("signal_reconnect", "signal_reconnect"),
    Key("signal_reconnecting", "signal_reconnecting"),
    Key("signaling_proxy_hint", "signaling_proxy_hint"),
    Key("signaling_proxy", "signaling_proxy"),
    Key("slint_backend", "slint_backend"),
    Key("slint_backend_hint", "slint_backend_hint"),
    Key("sponsor_via_afdian", "sponsor_via_afdian"),
    Key("sponsorship_title", "sponsorship_title"),
    Key("swap_remote_ctrl_cmd", "swap_remote_ctrl_cmd"),
    Key("swap_remote_ctrl_cmd_hint", "swap_remote_ctrl_cmd_hint"),
    Key("system_permissions", "system_permissions"),
    Key("signal_tls_cert_error", "signal_tls_cert_error"),
    Key("unknown_platform", "unknown_platform"),
    Key("up_to_date", "up_to_date"),
    Key("new_version_available", "new_version_available"),
    Key("update_check_certificate_error", "update_check_certificate_error"),
    Key("update_check_failed", "update_check_failed"),
    Key("use_remote_cursor", "use_remote_cursor"),
    Key("validating_password", "validate_password"),
    Key("version", "version"),
    Key("view_release_notes", "view_release_notes"),
    Key("wayland_notice_acknowledge", "wayland_notice_acknowledge"),
    Key("wayland_notice_message", "wayland_notice_message"),
    Key("wayland_notice_subtitle", "wayland_notice_subtitle"),
    Key("wayland_notice_title", "wayland_notice_title"),
    Key("wayland_permission_title", "wayland_permission_title"),
    Key("wayland_recommendation_message", "wayland_recommendation_message"),
    Key("wayland_recommendation_title", "wayland_recommendation_title"),
    Key("window_close", "window_close"),
    Key("window_minimize", "window_minimize"),
    // The home page's own words.
    Source("local_desktop_tagline", "同局域网自动 P2P 直连 · 外网自动中继 · H.264/AV1 极清"),
    Source("copied_to_clipboard", "已复制到剪贴板"),
    Source("lan_address", "局域网地址"),
    Source("lan_listen_address", "局域网监听地址"),
    Source("lan_port", "局域网端口"),
};

// Entries of GalleryStrings.texts, by position.
constexpr std::string_view kGallerySources[] = {
    "此端口已被占用，",  // 0
    "请更换端口。",
    "原设置已保留。",
    "无法确认此端口是否可用，",
    "请重试或检查本机防火墙。",
    "无法使用此端口，",
    "请选择其他端口或检查系统权限。",
    "未找到可用的局域网连接。",
    "请连接 Wi-Fi 或网线，",
    "或在主界面选择本机 IP。",
    "",  // 10
    "密码不正确，或对方密码已更新。请查看对方的局域网访问密码后重试。",
    "尝试次数过多，请等待倒计时结束后重试。",
    "对方密码已更新，请使用新密码重试。",
    "设备正忙，请稍后重试。",
    "访问密码必须为 6 位英文字母或数字，区分大小写。",
    "无法连接，请检查对方 IP、程序是否运行，以及防火墙是否放行。",
    "请输入 IPv4 或 IPv6 地址；指定端口请用 IPv4:端口或 [IPv6]:端口，端口范围 1–65535。链路本地 IPv6 需带本机网卡作用域，如 fe80::1%14。",
    "请输入 1–65535 之间的整数端口。",
    "请点击主界面密码旁的修改按钮设置密码。",
    "IP 连接数量已达上限，请先断开部分连接后重试。",  // 20
    "当前网络路径不支持 IP 连接，请检查双方的局域网连接。",
    "双方的协议或加密能力不兼容，请将双方 Brennvale 升级至最新版本后重试。",
    "无法验证对方设备的身份，请确认连接地址和对方设备后重试。",
    "无法建立加密连接，请检查双方网络并重试。",
    "连接协商数据无效，请重试并确认双方 Brennvale 版本兼容。",
    "连接地址或监听端口已更改，请确认最新地址后重试。",
    "无法准备远程会话，请稍后重试。",
    "复制失败，请重试。",
    "IP 连接操作失败，详情：",
    "修改分组",  // 30
    "未分组",
    "新建分组（可选）",
    "取消",
    "保存",
    "修改名称",
    "断开",
    "连接",
    "待确认",
    "已加密",
    "未加密",  // 40
    "画面",
    "收发速率",
    "视频延时",
    "丢包  ",
    "被控端编码器  ",
    "控制端解码器  ",
    "暂无已连接设备",
    "建立连接后，网络和画面信息将在此显示",
    "设备网络状态",
    "关闭",  // 50
    "已连接设备 ",
    " 台",
    "设备 / ID",
    "桌面墙",
    "请输入有效的 IPv4 或 IPv6 地址",
    "正在连接…",
    "全部设备",
    "正在读取…",
    "已开启",
    "未开启",  // 60
    "设备不支持",
    "读取失败",
    "切换到 ID 连接模式",
    "切换到 IP 连接模式",
    "IP 连接模式",
    "IP 连接",
    "ID 连接",
    "更多",
    "将 IP 和密码分享给连接方",
    "将 ID 和密码分享给连接方",  // 70
    "本机 IP / 端口",
    "切换 IP",
    "修改端口",
    "切换本机 IP",
    "局域网端口",
    "复制 IP 和端口",
    "复制本机 ID",
    "点击切换本机 IP",
    "点击修改端口",
    "隐藏密码",  // 80
    "显示密码",
    "修改密码",
    "输入 IP:端口，通过局域网连接",
    "输入设备 ID，连接远程桌面",
    "远端 IP / 端口",
    "请输入 9 位设备 ID",
    "不填端口时，默认使用 52888",
    "暂无近期 IP 连接",
    "暂无近期连接",
    "该分组暂无近期连接",  // 90
    "通过 IP 连接过的设备会显示在这里。",
    "连接过的设备会显示在这里，方便下次快速访问。",
    "切换设备分组，查看其他连接记录。",
    "更多操作",
    "删除记录",
    "断开连接",
    "IP连接已启用",
    "IP 连接准备中…",
    "IP 连接未就绪",
    "未知",  // 100
    "分组",
    "复制失败，请重试",
    "IP 和端口已复制",
    "从当前分组移除此设备？",
    "从桌面墙移除此设备？",
    "确认断开连接？",
    "当前远程控制会话将结束。",
    "允许远程键盘和鼠标控制",
    "允许共享此 Mac 的屏幕画面",
    "前往设置",  // 110
    "已授权",
    "请在系统设置中允许 Brennvale 访问。如系统提示重新打开应用，请按提示操作。",
    "常规",
    "界面",
    "视频",
    "网络连接",
    "启用 IP 连接",
    "编辑",
    "关闭 IP 连接将隐藏模式按钮，并断开 IP 连接会话。",
    "隐私保护",  // 120
    "最后一个远程控制端断开后，自动锁定本机。",
    "本地存储",
    "启动与后台",
    "设置开机自启动",
    "当前设备不支持开机自启动。",
    "无法读取系统状态。请刷新重试，或在系统设置中核对。",
    "请在系统设置中添加或移除本应用，返回后会自动刷新状态。",
    "桌面设置 → 启动应用程序（或“自动启动”）\n\n开启：打开 Brennvale 这一项，或在本页打开“开机自启”并保存。\n\n关闭：关掉或移除 Brennvale 这一项，或在本页关闭“开机自启”并保存。",
    "刷新状态",
    "软件许可",  // 130
    "开源组件",
    "源码与构建说明",
    "许可与版权声明",
    "查看源码",
    "返回",
    "以下列出本版本的主要开源组件。各组件遵循各自的开源许可。",
    "OpenFEC 告知",
    "本应用使用 OpenFEC 提供前向纠错功能，遵循 CeCILL-C 1.0 许可。该许可规定了有限保证及责任限制，详情见许可全文。",
    "OpenFEC 许可与源码",
    "本组件未内置许可文本，请通过“查看源码”查阅许可与版权声明。",  // 140
    "源码版本：",
    "本版本源码信息暂不可用。",
    "构建说明",
    "项目主页",
    "画面传输",
    "分辨率上限",
    "自动",
    "原始分辨率",
    "帧率",
    "跟随设备设置",  // 150
    "视频总带宽",
    " 台已连接",
    "添加",
    "通过设备 ID 添加",
    "从近期连接添加",
    "已选 ",
    "跨页 ",
    "取消全选",
    "全选",
    "取消静音",  // 160
    "静音",
    "分发文件",
    "选择",
    "完成",
    "拖动表格分隔线，同步调整所有设备大小",
    "在线",
    "离线",
    "从桌面墙移除",
    "暂无设备，退出精简模式后可添加",
    "添加设备，建立你的桌面墙",  // 170
    "群控中",
    "正在操控",
    "只读预览",
    "关闭群控",
    "开启群控",
    "：同步键鼠到所有已连接设备",
    "释放操控",
    "接管操控",
    "上下拖动，调整缩略图与主画面大小",
    "群控中 · 所有已连接设备",  // 180
    "网络状态",
    "退出精简",
    "精简模式",
    "退出全屏",
    "全屏",
    "停留翻页，松开取消",
    "松开鼠标交换位置",
    "拖到另一台设备上",
    "换位未保存，请重试",
    "添加设备",  // 190
    "设备 ID",
    "9 位设备 ID",
    "密码",
    "设备连接密码",
    "分组名称（可选）",
    "记住密码",
    "添加并连接",
    "加入桌面墙后，可通过批量选择连接",
    "待添加 ",
    "已添加",  // 200
    "加入桌面墙",
    "已连接",
    "未连接",
    "确认断开",
    "确认执行",
    "监听所有 IP 接口",
    "所有接口共用一个端口，包括 VPN。分享时请选择实际 IP；关闭后恢复各 IP 的独立端口。",
    "最小化时暂停视频",
    "控制窗口最小化时暂停接收视频，降低本机解码资源占用。",
    "鼠标灵敏度",  // 210
    "滚轮灵敏度",
    "特别赞助",
    "本端地址",
    "对端地址",
    "低负载编码",
    "从下一次桌面连接起，优先使用编码器支持的低负载设置。已有连接沿用原设置。",
    "删除分组",
    "组内设备和连接记录将保留。",
    "保存失败，请重试",
    "重命名分组",  // 220
    "请输入分组名称",
    "设备身份已变化。核对以下公钥指纹后，重新输入密码。",
    "连接新设备",
    "复制指纹",
    "无法解析域名",
    "域名解析超时",
    "域名没有可用于直连的地址",
    "无法连接目标端口",
    "直连证书无效",
    "直连协议不兼容",  // 230
    "请检查直连 UDP 路径",
    "设备 ID、IP 或域名",
    "请输入设备 ID、IP 或域名",
    "远端 IP 或域名",
    "输入 IP 或域名，可指定端口",
    "请输入有效的 IP 或域名",
    "请检查同一局域网、本地名称解析和本地网络权限",
    "通过 IP 添加",
    "复制",
    "已复制",  // 240
    "复制密码",
    "被控记录",
    "上次连接",
    "其他设备成功连接到本机后，会显示在这里。",
    "主控记录",
    "暂无被控记录",
    "仅 IP 直连",
    "停止 ID 登录并断开所有 ID 会话。现有 IP 会话和认证保持不变。",
    "当前运行模式无法更改此设置；Windows 需使用能确认状态的同版本宿主。",
    "Windows 登录前无法通过 IP 连接。",  // 250
    "修改连接密码",
    "修改锁屏密码",
    "保存在本机，供下次连接此设备时使用。",
    "保存在本机，供解锁此设备上的账号时使用。",
    "macOS 被控端暂不支持自动解锁。",
    "此设备暂不支持自动解锁。",
    "连接模式",
    "仅 ID 连接",
    "ID/IP 双模式",
    "首次连接此设备。核对以下公钥指纹后，输入密码。",  // 260
    // 261-264: the connect form and the local desktop card.
    "连接密码（可选）",
    "无显示器时启用虚拟显示器",
    "无显示器时添加 RandR 虚拟显示器",
    "无显示器时添加一个可共享的显示器",
    // 265-266: the gallery's failed full-screen switch.
    "窗口未能切换全屏。",  // 265
    "重试",
};

// The two disconnect rows are easy to swap: `disconnect` reads server_disconnect, while
// `disconnect_session` reads the plain key disconnect. SyncControlledBanner applies this table;
// SyncSettingsPage does not touch ServerStrings.
constexpr GlobalText kServerTexts[] = {
    Key("device_controlled", "server_heading"),
    Key("connected", "server_connected"),
    Key("send_file", "server_send_file"),
    Key("disconnect", "server_disconnect"),
    Key("disconnect_session", "disconnect"),
    Key("disconnect_all", "server_disconnect_all"),
    Key("disconnect_all_confirm", "server_confirm_disconnect"),
    Key("cancel", "cancel"),
};

// {0} marks where the number goes. SplitTemplate cuts the translated text there, so every
// translation has to keep the marker exactly as written.
constexpr std::string_view kRetryTemplate = "请在 {0} 秒后重试";
// Split like kRetryTemplate: the source text gives the prefix "被控中 · " and the suffix " 台", with
// the spaces beside the number kept in the halves.
constexpr std::string_view kControlledTemplate = "被控中 · {0} 台";
// The label of the last row of language_options, after the languages' own names.
constexpr std::string_view kFollowSystemSource = "跟随系统";
// The label of the first renderer row. The rows after it are backend names and stay untranslated.
constexpr std::string_view kAutomaticSource = "自动";
// A text's position is its mode index in both privacy_screen_mode_options and
// privacy_screen_mode_available, so reordering these changes which mode a row stands for.
constexpr std::string_view kPrivacyScreenModeSources[] = {"隐私提示画面", "纯黑画面", "关闭实体显示器"};
// The connection-mode row, by ip_direct_mode index: ID only, IP direct only, both.
constexpr std::string_view kIpDirectModeSources[] = {"仅 ID 连接", "仅 IP 直连", "ID/IP 双模式"};

// Expects a language that is already resolved; both methods that reach it through SetTexts call
// ResolveLanguage first.
const std::string& Translate(const GlobalText& text, int32_t language) {
  // An empty key is what selects the source lookup. Key("later", "cancel") asks LocalizeText for
  // `cancel`, while Source("retry", "重试") asks LookupTranslation for "重试".
  return text.key.empty() ? LookupTranslation(text.source, language) : LocalizeText(text.key, language);
}

// Taking the table as an array reference lets N be deduced, so rows can be added to a table
// without a count to keep in step.
template <size_t N>
void SetTexts(ui::ComponentBackend& window, std::string_view global, const GlobalText (&texts)[N], int32_t language) {
  // Every row is written on every call, with no comparison against the text already there;
  // ApplyUiLanguage avoids needless passes by checking the language first.
  for (const GlobalText& text : texts) window.SetProperty(global, text.property, ui::Value::String(Translate(text, language)));
}

// Builds a new model on each call, so a language change replaces a whole list instead of editing
// its rows. The rows come by value so that callers can move their vector in.
ui::Value StringModel(std::vector<std::string> rows) {
  return ui::Value::Model(std::make_shared<ui::VectorModel<ui::SharedString>>(std::move(rows)));
}

}  // namespace

// Cuts a translated template into the text before and after its number. "请在 {0} 秒后重试" becomes "请在
// " and " 秒后重试", and the number can then change without another lookup.
std::pair<std::string, std::string> GuiApplication::SplitTemplate(std::string_view text) {
  // Finds the first marker only; a second one would stay in the suffix as plain text.
  const size_t at = text.find("{0}");
  // Without a marker the whole text becomes the prefix and the suffix is empty, so a number put
  // between the halves comes after the text.
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  // 3 is the length of "{0}". Positions count bytes, but the marker is ASCII, so the cut cannot
  // split a UTF-8 character. With the marker at the very end, at + 3 equals the size and substr
  // gives an empty suffix.
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 3))};
}

// The position in this array is the language index: ApplyUiLanguage indexes it with the resolved
// language, and SyncSettingsPage lists the names in the same order. Index 0 is zh-CN, 1 is en-US
// and 4 is ja, so reordering the rows would attach the wrong code and name to an index.
const std::array<GuiApplication::LanguageOption, kLanguageCount>& GuiApplication::LanguageOptions() {
  // Built once, on the first call, and shared by reference after that. More rows than
  // kLanguageCount do not compile, but fewer would leave empty entries at the end without an
  // error, so the count and the rows have to change together.
  static const std::array<LanguageOption, kLanguageCount> options = {{
      {"zh-CN", "简体中文"},
      {"en-US", "English"},
      {"ru-RU", "Русский"},
      {"zh-Hant", "繁體中文"},
      {"ja", "日本語"},
      {"ko", "한국어"},
      {"de", "Deutsch"},
      {"fr", "Français"},
      {"es", "Español"},
      {"pt-BR", "Português (Brasil)"},
      {"tr", "Türkçe"},
      {"he", "עברית"},
  }};
  return options;
}

// Writes the texts and option lists of one window and keeps no state, so it has to run once for
// each window that shows them. It leaves out ServerStrings and the stream texts; callers add
// SyncControlledBanner and ApplyStreamStrings where a window needs those.
int32_t GuiApplication::SyncSettingsPage(ui::ComponentBackend& window, int32_t language) {
  // Callers may pass the follow-system choice, so it is resolved once here and every lookup below
  // uses the result.
  const int32_t resolved = ResolveLanguage(language);
  // The window is given the resolved index, not the configured choice, so it agrees with the
  // language of the texts set below.
  window.SetProperty("GalleryStrings", "language", ui::Value::Number(resolved));

  // Translated first and split afterwards, because the number may stand at a different place in
  // each language's sentence.
  const auto [retry_prefix, retry_suffix] = SplitTemplate(LookupTranslation(kRetryTemplate, resolved));
  window.SetProperty("GalleryStrings", "retry_prefix", ui::Value::String(retry_prefix));
  window.SetProperty("GalleryStrings", "retry_suffix", ui::Value::String(retry_suffix));

  // Row i of `texts` is the translation of kGallerySources[i], and readers address it by that
  // number. Entry 33 is "取消" and 34 is "保存"; a new text inserted before them would make a reader
  // of 33 show the new text, so additions belong at the end.
  std::vector<std::string> gallery;
  gallery.reserve(std::size(kGallerySources));
  // No entry is skipped, whatever its lookup returns, since a missing row would shift all the rows
  // after it.
  for (std::string_view source : kGallerySources) gallery.push_back(LookupTranslation(source, resolved));
  window.SetProperty("GalleryStrings", "texts", StringModel(std::move(gallery)));

  // The languages keep their own names whatever language is shown, so users can find theirs. Row
  // and language index agree for these rows.
  std::vector<std::string> languages;
  for (const LanguageOption& option : LanguageOptions()) languages.emplace_back(option.native_name);
  // Follow-system comes last so that it does not shift the language rows. It is the one translated
  // label in this list, which is why the list is rebuilt with each language.
  languages.push_back(LookupTranslation(kFollowSystemSource, resolved));
  window.SetProperty("", "language_options", StringModel(std::move(languages)));

  // Only the first label depends on the language; the position of the rows has to stay the same in
  // all of them.
  window.SetProperty("", "renderer_backend_options",
                     StringModel({LookupTranslation(kAutomaticSource, resolved), "winit-skia", "winit-software"}));

  // Each table goes to the global whose properties it names. Pairing a table with another global
  // would still compile, as the names are plain strings.
  SetTexts(window, "TrustStrings", kTrustTexts, resolved);
  SetTexts(window, "FeedbackStrings", kFeedbackTexts, resolved);
  SetTexts(window, "MessageStrings", kMessageTexts, resolved);
  SetTexts(window, "UiStrings", kUiTexts, resolved);
  // The history switch says Out and In in every language; the markup spells
  // the Chinese words itself.
  window.SetProperty("UiStrings", "history_outgoing", ui::Value::String("Out"));
  window.SetProperty("UiStrings", "history_incoming", ui::Value::String("In"));
  // The home page's title is no translated text either: Remote Desktop, and
  // in Chinese the markup's own title.
  window.SetProperty("UiStrings", "home_page_title", ui::Value::String("Remote Desktop"));
  // The recent list's empty hint likewise reads in English outside Chinese.
  window.SetProperty("UiStrings", "recent_devices_hint", ui::Value::String("Connected devices\nwill appear here"));

  // Labels and availability are filled in one loop, so the two lists keep the same length and
  // order.
  std::vector<std::string> modes;
  std::vector<ui::Value> available;
  for (size_t mode = 0; mode < std::size(kPrivacyScreenModeSources); ++mode) {
    modes.push_back(LookupTranslation(kPrivacyScreenModeSources[mode], resolved));
    // True for the three modes listed now. A fourth entry in kPrivacyScreenModeSources would get
    // index 3 and be marked unavailable until this bound is raised as well.
    available.push_back(ui::Value::Bool(mode < 3));
  }
  window.SetProperty("", "privacy_screen_mode_options", StringModel(std::move(modes)));
  window.SetProperty("", "privacy_screen_mode_available", ui::Value::List(std::move(available)));
  // Filled in the order of kIpDirectModeSources, so the row number is the ip_direct_mode value: 1
  // is the row for IP direct only.
  std::vector<std::string> ip_modes;
  for (std::string_view source : kIpDirectModeSources) ip_modes.push_back(LookupTranslation(source, resolved));
  window.SetProperty("", "ip_direct_mode_options", StringModel(std::move(ip_modes)));
  // Tells a caller that passed the follow-system choice which language was really used.
  return resolved;
}

// Fills ServerStrings: the two halves around the count of controllers, and the fixed texts. It is
// separate from SyncSettingsPage because ApplyUiLanguage calls that for both main windows but this
// for one of them.
void GuiApplication::SyncControlledBanner(ui::ComponentBackend& window, int32_t language) {
  const int32_t resolved = ResolveLanguage(language);
  // With a count of 2 the Chinese halves read "被控中 · 2 台". Only the halves are set here; the count
  // itself is not part of this method.
  const auto [prefix, suffix] = SplitTemplate(LookupTranslation(kControlledTemplate, resolved));
  window.SetProperty("ServerStrings", "controlled_prefix", ui::Value::String(prefix));
  window.SetProperty("ServerStrings", "controlled_suffix", ui::Value::String(suffix));
  SetTexts(window, "ServerStrings", kServerTexts, resolved);
}

// Turns a configured index, the follow-system value included, into one that can index
// LanguageOptions.
int32_t GuiApplication::EffectiveLanguage(int32_t index) { return ResolveLanguage(index); }

// Carries the configured language to the windows that are open now. A repeated call in the same
// language returns early, so a window opened later gets no texts from it and has to be given them
// where it is created.
void GuiApplication::ApplyUiLanguage() {
  // Before the UI state exists there is nothing to fill. Nothing is recorded either, so the first
  // call after it is set up does the full work.
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  // Without a configuration the system's language is used.
  const int32_t language = EffectiveLanguage(config_ ? config_->GetLanguage() : kFollowSystemLanguage);
  // Compares resolved languages, not configured choices. If the system resolves to 1 and the user
  // then picks English, also 1, no window is touched.
  if (language == ui.applied_language) return;
  // The gallery window shows no release notes of its own.
  MainWindowAbout about(*ui.main_window);
  // The array access is unchecked and relies on EffectiveLanguage returning an index within
  // LanguageOptions. The notes are chosen by code, for example "ja" for 4, not by index.
  LoadAboutReleaseNotes(about, LanguageOptions()[language].code);
  // Both main windows are dereferenced without a check from here on, so they must exist whenever
  // ui_state_ does.
  SyncSettingsPage(ui.main_window->backend(), language);
  // String globals belong to a window's own backend, so the texts just set for the main window do
  // not reach this one.
  SyncSettingsPage(ui.hub_window->backend(), language);
  SyncControlledBanner(ui.main_window->backend(), language);
  // Both main windows carry the display-tab menus.
  ApplyStreamStrings(ui.main_window->backend(), language);
  ApplyStreamStrings(ui.hub_window->backend(), language);
  // Each remote session can have a stream window and further windows for single displays, and each
  // of them needs the texts in its own backend.
  for (auto& [remote_id, view] : ui.stream_views) {
    // A view may have no window at this moment. Its display windows are still visited below, as
    // they are checked one by one.
    if (view.window()) ApplyStreamStrings(view.window()->backend(), language);
    for (auto& [index, display] : view.display_windows)
      if (display.window) ApplyStreamStrings(display.window->backend(), language);
  }
  // The file browser windows are handed over together, with the language already resolved.
  SyncFileBrowserButtons(ui.file_browser_windows, language);
  // Recorded last, after every window has its texts. If a step above threw, the old value would
  // remain and the next call would go through all the windows again.
  ui.applied_language = language;
}

}  // namespace brennvale
