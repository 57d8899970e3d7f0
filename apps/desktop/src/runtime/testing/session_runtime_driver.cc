// One side of an end-to-end session in its own process: the session runtime
// on the headless main loop, with the recording stand-ins for the subsystems
// behind its seams. The host logs in with its stored identity and sends a
// synthetic picture to every active controller; with --real-devices it
// instead captures the X server of --display and injects input into it
// through the production wiring; a controller with --play-sound plays the
// host's sound on SDL's default output through it. The controller connects
// by ID (skipping the presence probe) and sends input once the
// host's information arrived. It prints one line per event on stdout:
//   signal <status>
//   controller <id> active | controller <id> gone          (host)
//   input <what the input stand-ins applied>               (host)
//   sent <count>                                           (host)
//   status <status>                                        (controller)
//   join_failure kind=<code> count=<n>                     (controller)
//   host_info host=<name> platform=<code> displays=<n>     (controller)
//   frames <count> <width>x<height> pixels=<ok|bad>        (controller)
//   colour y=<Y> u=<U> v=<V>  (controller, a quarter down the frame's middle;
//                              printed when it changes)
//   privacy state=<state> reason=<text>
//                             (controller, the host's privacy status, when it
//                              changes; --privacy-screen turns the host's on
//                              for a connection)
//   trust_rejected                                         (controller)
//   closed | cleanup_done                                  (controller)
//   file_queued <name> <ok>   (--send-file, once the remote side may exchange files)
//   fetch_asked <ok>          (controller, --fetch-file: once its own sends ended,
//                              a download into the desktop)
//   file_progress <in|out> <name> <bytes>/<total>
//   file_done <in|out> <name> <state> bytes=<n> [sha256=<hex>, received files] ms=<from
//             the record's first sighting, within a tick, to its end>
//   resolution accepted=<0|1> <W>x<H>  (controller, --request-resolution WxH: the
//                              host's answer and its display's size then)
//   drained <ms>
// With --browse-local DIR --browse-remote DIR (controller) the file browser
// window walks through its folders once the host may be browsed, as
// remote_files/testing/browse_script.h tells, downloading
// --browse-download NAME, uploading --browse-upload NAME and cancelling
// the upload of --browse-cancel NAME. Built as the Node addon of the UI
// host (session_window_driver.sh runs it), --browse-window shows the real
// window on --display instead, at the screen's origin, for a test to drive;
// the script then prints the window's state.
// It quits when stdin closes or --seconds pass; with --private-tmp it first
// gives itself a mount namespace with a private /tmp (testing/private_tmp.h).
// The controller trust gate is the production one over the trusted-device
// store of --home:
// --pair FILE adds the device of a pairing text to it before the start,
// --trusted-only admits only such devices, and --export-pairing FILE only
// writes this device's pairing text and exits.
// --clipboard shares the clipboard of the X server of --display through the
// production clipboard (text and files; temporary files go to <home>/.tmp);
// --clipboard-off stores the clipboard setting off, and --clipboard-on-file
// PATH switches it on once PATH exists:
//   clipboard_sync 1
// The host answers automation requests with the production desktop
// automation (AT-SPI) and the production session lock, asking logind on
// the bus of DBUS_SYSTEM_BUS_ADDRESS (the test's stand-in) and never on the
// machine's own system bus: without that variable the lock is unavailable.
// The controller with --automation sends a fixed series of them once
// connected:
//   automation_result <reply JSON>                        (controller)
//   automation_tick before=<queued> after=<queued>        (host, ticks with jobs)
// With --automation-desktop the controller lists the host's windows, takes
// the tree of the one named "Brennvale probe" and presses its "Press me":
//   desktop_press_sent id=<request id>                    (controller)
// --shared-tmp overrides --private-tmp: the accessibility bus listens in the
// machine's /tmp.
// With --cursor the controller sends no input of its own and prints the
// host's shared cursor when it changes, and each picture it names once
// decoded:
//   cursor visible=<0|1> shape=<n> x=<x> y=<y> mode=<m> image=<id>  (controller)
//   cursor_image id=<id> <W>x<H> hotspot=<x>,<y> first=<RRGGBBAA>    (controller)
// With --stream-window :N the controller sends no scripted input and keeps
// a stream window on that X server following the session (see
// gui/stream/testing/live_stream_window.h for its lines); --detach-display D
// opens host display D in a window of its own once listed, and
// --game-mouse captures the pointer once the window shows, until Escape;
// with --keyboard-focus the keyboard target follows the X focus, and the
// keys of $DISPLAY go to the host while the stream window holds it.
// With --input-via-stream-view the controller's scripted input goes
// through the callbacks of a stream view's window (kept in memory), and
// that window's close button ends the session.
// With --recent-store the recent connections live in the production store
// under --home; the host prints each record its list gains on a reload:
//   recent <key> controller=<history key> connected=<0|1>  (host)
// and the controller, subscribed to the presence of its recent connections,
// prints the host's as the signalling service reports it:
//   presence <id> online=<0|1>                             (controller)
// With --lan both sides run the LAN service (IP direct on); the host prints
// the access password its LAN manager made, and the controller given
// --connect-lan ADDRESS dials it there with --password instead of
// connecting by ID: a first dial ends with the host's fingerprint, which
// it accepts and dials again with:
//   lan_password <password>                                (host)
//   lan_host_key <fingerprint> | lan_closed <reason>       (controller)
//   lan_session <key>                                      (controller)
// With --stuck-close the quit first finds a peer close that never ends
// queued ahead of its own:
//   stuck_close queued
// With --release-and-close-on-file PATH the controller holds its scripted
// key down until PATH exists, then lets it go and closes the session at
// once, in the same tick:
//   closed

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>

#include "api/testing/synthetic_picture.h"
#include "audio/microphone_runtime.h"
#include "file_transfer/file_receiver.h"
#include "file_transfer/file_transfer_manager.h"
#include "gui/main_loop/headless_main_loop.h"
#include "gui/stream/statistics_format.h"
#include "gui/stream/testing/live_stream_window.h"
#include "gui/stream/testing/stream_cursor_window.h"
#include "gui/stream/view/testing/stream_view_live_host.h"
#include "lan/testing/memory_password_key_store.h"
#include "logging/app_logger.h"
#include "platform/linux/privacy/privacy_display_guard.h"
#include "platform/linux/sdl_audio_devices.h"
#include "recent_connections/thumbnail.h"
#include "remote_files/testing/browse_script.h"
#include "runtime/gui_runtime.h"
#include "runtime/testing/file_digest.h"
#include "runtime/testing/recording_services.h"
#include "runtime/testing/render_window.h"
#include "runtime_wiring/automation_backend.h"
#include "runtime_wiring/clipboard_backend.h"
#include "runtime_wiring/file_transfer_backend.h"
#include "runtime_wiring/lan_backend.h"
#include "runtime_wiring/recent_store_backend.h"
#include "runtime_wiring/runtime_wiring.h"
#include "runtime_wiring/trust_backend.h"
#include "shell/standard_directories.h"
#include "testing/line_print.h"
#include "testing/private_tmp.h"
#include "trust/trusted_devices.h"
#include "video_frames/video_renderer.h"

#ifdef BV_DRIVER_UI_HOST
#include <node_api.h>

#include "gui/ui_runtime/node_main_loop.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#endif

namespace {

using namespace brennvale;
using Clock = std::chrono::steady_clock;

constexpr auto Print = brennvale::testing::PrintLine;

struct Options {
  std::string role;
  std::string signal;    // wss://host:port
  std::string identity;  // ID@password (host) or ID@password of the controller's own login
  std::string home;
  std::string connect;   // remote ID
  std::string password;
  // Local files for the remote side, and files of the host to download.
  std::vector<std::string> send_files;
  std::vector<std::string> fetch_files;
  testing::BrowseScript::Paths browse;
  int close_after_frames = 0;  // controller closes the session after this many frames
  std::string release_and_close_on_file;  // key-up and close, together, once this file exists
  std::string request_resolution;  // WxH the controller asks of the host's first display
  bool private_tmp = false;
  bool real_devices = false;
  std::string display;  // the X server of the real devices
  std::string pair;            // a pairing text to trust before the start
  std::string export_pairing;  // where to write this device's pairing text
  bool trusted_only = false;
  int seconds = 40;
  bool clipboard = false;
  bool clipboard_off = false;
  std::string clipboard_on_file;
  bool privacy_screen = false;  // the host turns its privacy screen on for a connection
  bool automation = false;
  bool automation_desktop = false;
  bool shared_tmp = false;
  bool recent_store = false;
  bool sound = false;  // host: SDL's sound for the capture; controller: asks for the host's sound
  bool play_sound = false;  // controller: asks for the host's sound and plays it on the production devices
  // SDL's sound for the local and the virtual microphone; the controller
  // lends its microphone once the host offers one, and takes it back once
  // `microphone_off_on_file` exists.
  bool microphone = false;
  std::string microphone_off_on_file;
  bool cursor = false;
  std::string render;  // controller: the X server its renderer draws the video on
  std::string native_cursor;  // controller with --cursor: the X server of its stream window
  std::string stream_window;  // controller: the X server of a stream window following the session
  int detach_display = -1;    // with --stream-window: the display opened in a window of its own
  bool game_mouse = false;    // with --stream-window: the window captures the pointer once shown
  bool keyboard_focus = false;  // with --stream-window: the keyboard target takes the real keyboard
  bool input_via_stream_view = false;  // controller: the scripted input goes through a stream view's window
  bool lan = false;
  std::string connect_lan;  // the host's LAN address
  bool stuck_close = false;  // the quit finds a peer close that never ends queued first
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--private-tmp") {
      o->private_tmp = true;
      continue;
    }
    if (key == "--real-devices") {
      o->real_devices = true;
      continue;
    }
    if (key == "--sound" || key == "--lan") {
      (key == "--sound" ? o->sound : o->lan) = true;
      continue;
    }
    if (key == "--play-sound") {
      o->play_sound = true;
      continue;
    }
    if (key == "--trusted-only") {
      o->trusted_only = true;
      continue;
    }
    if (key == "--privacy-screen") {
      o->privacy_screen = true;
      continue;
    }
    if (key == "--clipboard" || key == "--clipboard-off") {
      (key == "--clipboard" ? o->clipboard : o->clipboard_off) = true;
      continue;
    }
    if (key == "--automation" || key == "--recent-store") {
      (key == "--automation" ? o->automation : o->recent_store) = true;
      continue;
    }
    if (key == "--game-mouse" || key == "--keyboard-focus") {
      (key == "--game-mouse" ? o->game_mouse : o->keyboard_focus) = true;
      continue;
    }
    if (key == "--stuck-close") {
      o->stuck_close = true;
      continue;
    }
    if (key == "--input-via-stream-view") {
      o->input_via_stream_view = true;
      continue;
    }
    if (key == "--cursor" || key == "--microphone") {
      (key == "--cursor" ? o->cursor : o->microphone) = true;
      continue;
    }
    if (key == "--browse-window") {
      o->browse.window = true;
      continue;
    }
    if (key == "--automation-desktop" || key == "--shared-tmp") {
      (key == "--automation-desktop" ? o->automation_desktop : o->shared_tmp) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (key == "--role") {
      o->role = value;
    } else if (key == "--signal") {
      o->signal = value;
    } else if (key == "--identity") {
      o->identity = value;
    } else if (key == "--home") {
      o->home = value;
    } else if (key == "--connect") {
      o->connect = value;
    } else if (key == "--connect-lan") {
      o->connect_lan = value;
    } else if (key == "--password") {
      o->password = value;
    } else if (key == "--send-file") {
      o->send_files.push_back(value);
    } else if (key == "--fetch-file") {
      o->fetch_files.push_back(value);
    } else if (key == "--browse-local") {
      o->browse.local_dir = value;
    } else if (key == "--browse-remote") {
      o->browse.remote_dir = value;
    } else if (key == "--browse-download") {
      o->browse.download = value;
    } else if (key == "--browse-upload") {
      o->browse.upload = value;
    } else if (key == "--browse-cancel") {
      o->browse.cancel = value;
    } else if (key == "--close-after-frames") {
      o->close_after_frames = std::atoi(value.c_str());
    } else if (key == "--release-and-close-on-file") {
      o->release_and_close_on_file = value;
    } else if (key == "--display") {
      o->display = value;
    } else if (key == "--render") {
      o->render = value;
    } else if (key == "--native-cursor") {
      o->native_cursor = value;
    } else if (key == "--stream-window") {
      o->stream_window = value;
    } else if (key == "--detach-display") {
      o->detach_display = std::atoi(value.c_str());
    } else if (key == "--request-resolution") {
      o->request_resolution = value;
    } else if (key == "--seconds") {
      o->seconds = std::atoi(value.c_str());
    } else if (key == "--pair") {
      o->pair = value;
    } else if (key == "--clipboard-on-file") {
      o->clipboard_on_file = value;
    } else if (key == "--microphone-off-on-file") {
      o->microphone_off_on_file = value;
    } else if (key == "--export-pairing") {
      o->export_pairing = value;
    } else {
      return false;
    }
  }
  if (!o->export_pairing.empty()) return !o->identity.empty() && !o->home.empty();
  return (o->role == "host" || o->role == "controller") && !o->signal.empty() && !o->identity.empty() &&
         !o->home.empty() && o->seconds > 0 && (o->role == "host" || !o->connect.empty() || (o->lan && !o->connect_lan.empty()));
}


std::filesystem::path TrustFolder() { return GetConfigDirectory(kApplicationName) / "trusted-devices"; }

bool StdinClosed() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0) return false;
  char byte = 0;
  return read(STDIN_FILENO, &byte, 1) <= 0;
}

// The colour a quarter down the middle of a decoded frame (NV12 or I420:
// a solid colour's chroma is U and V alternating in NV12, two uniform
// planes in I420).
std::optional<std::array<int, 3>> SampleColour(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height) {
  const size_t luma = static_cast<size_t>(width) * height;
  if (width < 4 || height < 4 || frame.size() < luma * 3 / 2) return std::nullopt;
  const uint32_t x = width / 2 & ~1u;
  const uint32_t y = height / 4 & ~1u;
  const int y_value = frame[static_cast<size_t>(y) * width + x];
  const uint8_t* chroma = frame.data() + luma;
  const size_t nv12 = static_cast<size_t>(y / 2) * width + x;
  const size_t i420 = static_cast<size_t>(y / 2) * (width / 2) + x / 2;
  const bool interleaved = chroma[nv12] != chroma[nv12 + 1] || chroma[i420] == chroma[luma / 4 + i420];
  if (interleaved) return std::array<int, 3>{y_value, chroma[nv12], chroma[nv12 + 1]};
  return std::array<int, 3>{y_value, chroma[i420], chroma[luma / 4 + i420]};
}

const char* TransferStateName(file_transfer::TransferState state) {
  switch (state) {
    case file_transfer::TransferState::Queued:
      return "queued";
    case file_transfer::TransferState::Sending:
      return "sending";
    case file_transfer::TransferState::Completed:
      return "completed";
    case file_transfer::TransferState::Failed:
      return "failed";
    case file_transfer::TransferState::Receiving:
      return "receiving";
    case file_transfer::TransferState::Cancelling:
      return "cancelling";
    case file_transfer::TransferState::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

class Driver {
 public:
  Driver(Options options, MainLoop* loop) : options_(std::move(options)), loop_(loop) {}

  bool Start() {
    const std::filesystem::path cache = GetCacheDirectory(kApplicationName);
    std::filesystem::create_directories(cache);
    RuntimeServices services;
    if (options_.real_devices || options_.play_sound) {
      RuntimeWiringOptions wiring;
      wiring.cache_directory = cache;
      services = MakeRuntimeServices(wiring);
    } else {
      auto devices = std::make_unique<testing::RecordingSessionDeviceManager>();
      auto keyboard = std::make_unique<testing::RecordingKeyboardController>();
      devices_ = devices.get();
      keyboard_ = keyboard.get();
      services.devices = std::move(devices);
      services.keyboard = std::move(keyboard);
      services.input_queue = testing::RecordingRemoteInputQueue::Factory(&queue_log_);
      services.display_sizes = std::make_unique<testing::RecordingRemoteDisplaySizeStore>();
    }
    services.trust = MakeDeviceTrustGate();
    if (options_.microphone) {
      services.microphone_recorder = [] { return std::make_unique<LocalMicrophoneRecorder>(); };
      services.virtual_microphone = [] { return std::make_unique<VirtualMicrophone>(); };
    }
    if (options_.clipboard && !options_.real_devices) services.clipboard = MakeClipboardSync();
    services.settings = std::make_unique<testing::StaticSettingsManager>(options_.identity);
    services.recent_store = std::make_shared<testing::RecordingThumbnail>();
    if (options_.lan) {
      // The credential store is not reachable here: the key of the LAN
      // password copy stays in memory.
      auto keys = std::make_shared<lan::testing::MemoryPasswordKeyStore>();
      services.lan_service = MakeLanServiceFactory([keys] {
        lan::SessionManager::Options lan_options;
        lan_options.key_store = keys;
        return lan_options;
      });
    }
    if (options_.recent_store) {
      services.recent_store = runtime_wiring::MakeRuntimeRecentStore(
          std::make_shared<Thumbnail>((std::filesystem::path(options_.home) / "thumbnails").string()));
    }
    services.desktop_automation = runtime_wiring::MakeDesktopAutomation();
    // Never the machine's session: without the test's own bus, one that does not exist.
    const char* system_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    services.screen_lock = runtime_wiring::MakeScreenLock(
        system_bus != nullptr && *system_bus != '\0'
            ? std::string(system_bus)
            : "unix:path=" + (std::filesystem::path(options_.home) / "no-system-bus").string());
    services.host_name = options_.role + "-machine";
    // The real file transfer manager in both modes, held here to queue files.
    auto files = std::make_unique<FileTransferBackend>();
    files_ = files.get();
    services.file_transfers = std::move(files);
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    runtime_->SetAutomationResultSink([this](const std::string&, const std::string& text) {
      Print("automation_result %s", text.c_str());
      std::lock_guard lock(replies_lock_);
      replies_.push_back(nlohmann::json::parse(text, nullptr, false));
    });

    auto config = std::make_unique<ConfigCenter>(cache / "config.ini");
    config->Load();
    if (config->SetSignalServer(options_.signal, ConfigCenter::kDefaultSignalServerPort) != 0 ||
        config->SetEnableSelfHosted(true) != 0 || config->SetTrustedDevicesOnly(options_.trusted_only) != 0 ||
        // H.264: the software codecs of this platform.
        config->SetVideoEncodeFormat(3) != 0 || config->SetClipboardSyncEnabled(!options_.clipboard_off) != 0 ||
        config->SetPrivacyScreen(options_.privacy_screen) != 0 ||
        (options_.lan && config->SetIpDirect(true, false) != 0)) {
      Print("error config");
      return false;
    }
    runtime_->SetConfig(std::move(config));
    runtime_->SetCacheDirectory(cache);
    runtime_->SetLogDirectory(std::filesystem::path(options_.home) / "logs");
    runtime_->InitializeTrustedDevices(TrustFolder());
    if (runtime_->CreateConnectionPeer() != 0) {
      Print("error create");
      return false;
    }
    if (options_.lan) {
      runtime_->SetConfigDirectory(std::filesystem::path(options_.home) / "config");
      runtime_->InitializeLan();
      if (!runtime_->IsLanReady()) {
        Print("error lan %s", runtime_->LanStatusText().c_str());
        return false;
      }
    }
    started_ = Clock::now();
    picture_.resize(sorvane::testing::SyntheticPictureSize(kWidth, kHeight));
    timer_ = loop_->StartTimer(std::chrono::milliseconds(16), [this] { Tick(); });
    return true;
  }

 private:
  static constexpr uint32_t kWidth = 640;
  static constexpr uint32_t kHeight = 360;

  void Tick() {
    if (!quitting_ && (StdinClosed() || Clock::now() - started_ > std::chrono::seconds(options_.seconds))) {
      quitting_ = true;
      quit_started_ = Clock::now();
      if (options_.stuck_close) QueueStuckClose();
      runtime_->RequestQuit();
    }
    if (quitting_) {
      runtime_->BeginShutdown();
      if (runtime_->ShutdownDrained()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit_started_).count();
        Print("drained %lld", static_cast<long long>(ms));
        loop_->StopTimer(timer_);
        loop_->Quit();
      }
      return;
    }
    if (!clipboard_switched_ && !options_.clipboard_on_file.empty() &&
        std::filesystem::exists(options_.clipboard_on_file)) {
      clipboard_switched_ = true;
      const int stored = runtime_->Config() ? runtime_->Config()->SetClipboardSyncEnabled(true) : -1;
      Print("clipboard_sync %d", stored == 0 ? 1 : 0);
    }
    const size_t jobs_before = runtime_->QueuedAutomationJobs();
    runtime_->TickSessions();
    runtime_->TickLan();
    if (jobs_before > 0) {
      Print("automation_tick before=%zu after=%zu", jobs_before, runtime_->QueuedAutomationJobs());
    }
    if (const int32_t status = runtime_->SignalStatus(); status != signal_status_) {
      signal_status_ = status;
      Print("signal %d", status);
    }
    if (options_.role == "host") {
      HostTick();
    } else {
      ControllerTick();
    }
    FileTick();
  }

  // A peer close whose handler has a callback inside that never returns,
  // ahead of every close the quit queues. The callback's thread is left
  // blocked when the process ends.
  void QueueStuckClose() {
    auto handler = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
    auto inside = std::make_shared<std::promise<void>>();
    std::future<void> entered = inside->get_future();
    std::thread([handler, inside] {
      CallbackGate::Guard guard = handler->gate.Enter();
      inside->set_value();
      std::promise<void> never;
      never.get_future().wait();
    }).detach();
    entered.wait();
    runtime_->QueueIdPeerClose(nullptr, handler, "stuck");
    Print("stuck_close queued");
  }

  // Queues and asks for the files of the options once the remote side may
  // exchange files, then reports every transfer record as it moves.
  void FileTick() {
    brennvale::FileTransferManager* manager = files_->manager();
    if (!manager) return;
    std::string remote = options_.connect;
    if (options_.role == "host") remote = active_.empty() ? std::string() : active_.front();
    if (!remote.empty() && !files_queued_ && manager->CanTransferWith(remote)) {
      files_queued_ = true;
      for (const std::string& path : options_.send_files) {
        const bool queued = manager->QueueFiles(path, remote);
        Print("file_queued %s %d", std::filesystem::path(path).filename().c_str(), queued ? 1 : 0);
      }
    }
    // One transfer at a time: the download waits for this side's sends.
    if (options_.role == "controller" && !fetch_asked_ && !options_.fetch_files.empty() && files_queued_ &&
        sends_ended_ >= options_.send_files.size() && manager->SupportsFileBrowser(remote)) {
      fetch_asked_ = true;
      const std::string desktop = GetDefaultDesktopPath().string();
      const bool asked =
          manager->OpenBrowserFor(remote) && manager->StartBrowserCopy(remote, options_.fetch_files, desktop, true);
      Print("fetch_asked %d", asked ? 1 : 0);
    }
    if (options_.role == "controller" && !options_.browse.local_dir.empty()) {
      if (!browse_ && files_queued_ && manager->SupportsFileBrowser(remote) && manager->OpenBrowserFor(remote)) {
        browse_ = std::make_unique<testing::BrowseScript>(*manager, remote, options_.browse,
                                                          [](const std::string& line) { Print("%s", line.c_str()); });
      }
      if (browse_) browse_->Tick();
    }
    const Clock::time_point now = Clock::now();
    for (const file_transfer::TransferRecord& record : manager->Records("")) {
      FileSeen& seen = files_seen_[{record.incoming, record.id}];
      if (seen.done) continue;
      if (seen.first == Clock::time_point()) seen.first = now;
      const char* direction = record.incoming ? "in" : "out";
      if (file_transfer::IsFinal(record.state)) {
        seen.done = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen.first).count();
        if (!record.incoming) ++sends_ended_;
        std::string sha;
        // Received files land in the desktop folder: the receivers' default
        // and the destination of the downloads asked for above.
        if (record.incoming && record.state == file_transfer::TransferState::Completed) {
          sha = " sha256=" + testing::FileSha256(GetDefaultDesktopPath() / record.name);
        }
        Print("file_done %s %s %s bytes=%llu%s ms=%lld", direction, record.name.c_str(),
              TransferStateName(record.state), static_cast<unsigned long long>(record.transferred_bytes), sha.c_str(),
              static_cast<long long>(ms));
        continue;
      }
      if (record.transferred_bytes != seen.bytes && now - seen.printed >= std::chrono::milliseconds(100)) {
        seen.bytes = record.transferred_bytes;
        seen.printed = now;
        Print("file_progress %s %s %llu/%llu", direction, record.name.c_str(),
              static_cast<unsigned long long>(record.transferred_bytes),
              static_cast<unsigned long long>(record.total_bytes));
      }
    }
  }

  void HostTick() {
    // The runtime takes each new LAN password from its service as it ticks.
    if (options_.lan && runtime_->LanPassword() != printed_lan_password_) {
      printed_lan_password_ = runtime_->LanPassword();
      if (!printed_lan_password_.empty()) Print("lan_password %s", printed_lan_password_.c_str());
    }
    const std::vector<std::string> active = runtime_->ActiveControllers();
    for (const std::string& id : active) {
      if (std::find(active_.begin(), active_.end(), id) == active_.end()) Print("controller %s active", id.c_str());
    }
    for (const std::string& id : active_) {
      if (std::find(active.begin(), active.end(), id) == active.end()) Print("controller %s gone", id.c_str());
    }
    active_ = active;
    if (options_.microphone) {
      if (std::string holder = runtime_->VirtualMicrophoneHolder(); holder != microphone_holder_) {
        microphone_holder_ = std::move(holder);
        Print("microphone holder %s", microphone_holder_.empty() ? "-" : microphone_holder_.c_str());
      }
    }
    for (const runtime::RecentRecord& record : runtime_->RecentRecords()) {
      if (recent_printed_.insert(record.remote_id + "/" + std::to_string(record.connected_at)).second) {
        Print("recent %s controller=%s connected=%d", record.remote_id.c_str(), record.controller_id.c_str(),
              record.connected_at > 0 ? 1 : 0);
      }
    }
    // The real devices send the captured desktop themselves.
    if (options_.real_devices) return;
    for (testing::CallLog* log : {&devices_->log, &keyboard_->log}) {
      const std::vector<std::string> lines = log->Lines();
      size_t& seen = log == &devices_->log ? device_lines_ : keyboard_lines_;
      for (; seen < lines.size(); ++seen) Print("input %s", lines[seen].c_str());
    }
    if (active.empty() || Clock::now() < next_frame_) return;
    next_frame_ = Clock::now() + std::chrono::milliseconds(33);
    sorvane::testing::DrawSyntheticPicture(frame_number_++, kWidth, kHeight, picture_.data());
    for (const std::string& id : active) {
      runtime_->WithControllerPeer(
          id,
          [&](SorvanePeer* peer, const std::string& remote) {
            SorvaneVideoFrame frame{};
            frame.data = picture_.data();
            frame.size = picture_.size();
            frame.width = kWidth;
            frame.height = kHeight;
            frame.timestamp_us = SorvaneGetSystemTimeMicros(peer);
            const int32_t result = SorvaneSendVideoFrameToPeer(peer, &frame, "Display1", remote.c_str(), remote.size());
            if (result == 0 && ++sent_ % 30 == 0) Print("sent %d", sent_);
            return result;
          },
          true);
    }
  }

  // With --sound: once connected, asks for the host's sound and plays what
  // arrives into the recording devices; prints "sound chunks=N peak=P" as
  // it comes. With --play-sound the production devices play it.
  void ReportSound(const std::shared_ptr<GuiRuntime::RemoteSession>& session) {
    const bool counted = options_.sound && devices_;
    if ((!counted && !options_.play_sound) || !host_info_printed_ || !session->connected.load()) return;
    if (!sound_asked_) {
      sound_asked_ = true;
      session->audio_playing = true;
      runtime_->UnmuteRemoteSession(session);
      Print("sound asked");
    }
    if (!counted) return;
    const uint64_t chunks = devices_->audio_chunks.load();
    if (chunks / 50 != sound_chunks_seen_ / 50) {
      Print("sound chunks=%llu peak=%d", static_cast<unsigned long long>(chunks), devices_->audio_peak.load());
    }
    sound_chunks_seen_ = chunks;
  }

  // With --microphone: lends the microphone to the host once it offers
  // one and takes it back once the off file exists; prints
  // "microphone state N" as the session's state changes.
  void LendMicrophone(const std::shared_ptr<GuiRuntime::RemoteSession>& session) {
    if (!options_.microphone || !host_info_printed_) return;
    if (!microphone_toggled_ && session->connected.load() && session->host_supports_microphone.load()) {
      microphone_toggled_ = true;
      runtime_->ToggleSessionMicrophone(session);
      Print("microphone toggled on");
    }
    if (microphone_toggled_ && !microphone_taken_back_ && !options_.microphone_off_on_file.empty() &&
        std::filesystem::exists(options_.microphone_off_on_file)) {
      microphone_taken_back_ = true;
      runtime_->ToggleSessionMicrophone(session);
      Print("microphone toggled off");
    }
    if (const int32_t state = session->microphone.mic_state; state != microphone_state_) {
      microphone_state_ = state;
      Print("microphone state %d", state);
    }
  }

  // The LAN dial: the first one learns the host's key, which is accepted
  // for the second; the session's key stands in for the remote ID.
  void LanDialTick() {
    const std::shared_ptr<lan::Session>& dial = runtime_->LanDial();
    if (!connect_sent_) {
      connect_sent_ = true;
      runtime_->ConnectLan(options_.connect_lan, lan::kDefaultLanPort, options_.password, false, false);
    } else if (dial && dial->closed.load() && dial != closed_dial_) {
      closed_dial_ = dial;
      if (dial->close_reason == "HostKeyChanged" && !dial->host_key_fingerprint.empty() && !key_accepted_) {
        key_accepted_ = true;
        Print("lan_host_key %s", dial->host_key_fingerprint.c_str());
        runtime_->AcceptLanHostKey(dial->host_key_fingerprint);
        runtime_->ConnectLan(options_.connect_lan, lan::kDefaultLanPort, options_.password, false, false);
      } else {
        Print("lan_closed %s", dial->close_reason.c_str());
      }
    }
    const std::shared_ptr<lan::Session>& current = runtime_->LanDial();
    if (current && current->key != options_.connect) {
      options_.connect = current->key;
      Print("lan_session %s", options_.connect.c_str());
    }
  }

  void ControllerTick() {
    if (options_.recent_store) {
      const std::optional<bool> online = runtime_->PresenceOnline(options_.connect);
      if (online && online != presence_online_) Print("presence %s online=%d", options_.connect.c_str(), *online ? 1 : 0);
      if (online) presence_online_ = online;
    }
    if (!options_.connect_lan.empty()) LanDialTick();
    if (!connect_sent_ && runtime_->SignalLoggedIn()) {
      connect_sent_ = true;
      const int result = runtime_->ConnectTo(options_.connect, options_.password.c_str(), false, true, false);
      Print("connect %d", result);
    }
    std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_->FindRemoteSession(options_.connect);
    if (!session) return;
    if (const int32_t status = session->status.load(); status != session_status_) {
      session_status_ = status;
      Print("status %d", status);
    }
    uint32_t failures = 0;
    uint8_t kind = 7;
    {
      std::lock_guard lock(session->credential.lock);
      failures = session->credential.failure_count;
      kind = session->credential.failure_kind;
    }
    if (failures != failures_seen_) {
      failures_seen_ = failures;
      Print("join_failure kind=%u count=%u", kind, failures);
    }
    if (!trust_rejected_printed_ && session->rejected_as_untrusted.load()) {
      trust_rejected_printed_ = true;
      Print("trust_rejected");
    }
    if (!host_info_printed_) {
      std::lock_guard lock(session->host_info_lock);
      if (session->host_info_received) {
        host_info_printed_ = true;
        Print("host_info host=%s platform=%d displays=%zu", session->host_name.c_str(), session->platform,
              session->remote_displays.size());
      }
    }
    RequestResolution(*session);
    ReportSound(session);
    LendMicrophone(session);
    if (!options_.render.empty() && !closed_) RenderTick(*session);
    if (closed_) {
      if (!cleanup_printed_ && !runtime_->CleanupPending(options_.connect) && runtime_->PendingPeerCloseCount() == 0) {
        cleanup_printed_ = true;
        Print("cleanup_done");
      }
      return;
    }
    uint64_t frames = 0;
    bool repeated = false;
    uint32_t width = 0;
    uint32_t height = 0;
    bool pixels_ok = false;
    std::optional<std::array<int, 3>> colour;
    {
      std::lock_guard lock(session->video_mutex);
      frames = session->frames_received;
      width = session->frame_width;
      height = session->frame_height;
      if (frames != frames_seen_ && session->cpu_frame) {
        // A new frame whose pixels are those of the one before.
        repeated = *session->cpu_frame == last_picture_;
        last_picture_ = *session->cpu_frame;
        const sorvane::testing::PictureCheck check = sorvane::testing::CheckSyntheticPicture(
            session->cpu_frame->data(), session->cpu_frame->size(), width, height);
        pixels_ok = check.ok;
        colour = SampleColour(*session->cpu_frame, width, height);
      }
    }
    // Frames the renderer took are not copied: its latest one is checked.
    if (frames != frames_seen_ && !colour) {
      if (std::shared_ptr<VideoRenderer> renderer = session->CurrentRenderer()) {
        std::vector<uint8_t> shown;
        int shown_width = 0;
        int shown_height = 0;
        if (renderer->CopyLatestFrame(session->ShownStreamLabel(), &shown, &shown_width, &shown_height) &&
            shown_width == int(width) && shown_height == int(height)) {
          pixels_ok = sorvane::testing::CheckSyntheticPicture(shown.data(), shown.size(), width, height).ok;
          colour = SampleColour(shown, width, height);
        }
      }
    }
    if (colour && *colour != colour_) {
      colour_ = *colour;
      Print("colour y=%d u=%d v=%d", colour_[0], colour_[1], colour_[2]);
    }
    {
      std::lock_guard lock(session->privacy_lock);
      if (session->privacy_status_valid && session->privacy_status.state != privacy_state_) {
        privacy_state_ = session->privacy_status.state;
        Print("privacy state=%d reason=%s", privacy_state_, session->privacy_status.reason.c_str());
      }
    }
    if (frames != frames_seen_ && frames / 15 != frames_seen_ / 15) {
      Print("frames %llu %ux%u pixels=%s", static_cast<unsigned long long>(frames), width, height,
            pixels_ok ? "ok" : "bad");
    }
    frames_seen_ = frames;
    // Frames that repeat the shown picture are taken like any other.
    if (repeated) {
      ++repeats_;
      Print("repeat %llu frames=%llu", static_cast<unsigned long long>(repeats_),
            static_cast<unsigned long long>(frames));
    }
    if (!options_.stream_window.empty()) {
      LiveWindowTick(*session);
    } else if (options_.cursor) {
      CursorTick(*session);
    } else if (options_.input_via_stream_view) {
      StreamViewInputTick(session);
    } else if (host_info_printed_ && session->connected.load() && input_step_ < 5 && Clock::now() >= next_input_ &&
               (input_step_ < 4 || options_.release_and_close_on_file.empty() ||
                std::filesystem::exists(options_.release_and_close_on_file))) {
      next_input_ = Clock::now() + std::chrono::milliseconds(200);
      runtime_->SetInputTarget(options_.connect, true);
      RemoteAction action;
      switch (input_step_++) {
        case 0:
          action.SetType(RemoteActionType::Mouse);
          action.mouse.x = 0.25f;
          action.mouse.y = 0.75f;
          break;
        case 1:
          action.SetType(RemoteActionType::Mouse);
          action.mouse.x = 0.25f;
          action.mouse.y = 0.75f;
          action.mouse.flag = 1;
          break;
        case 2:
          action.SetType(RemoteActionType::Mouse);
          action.mouse.x = 0.25f;
          action.mouse.y = 0.75f;
          action.mouse.flag = 2;
          break;
        case 3:
          action.SetType(RemoteActionType::Keyboard);
          action.keyboard.key_value = 65;
          action.keyboard.scan_code = 30;
          break;
        default:
          action.SetType(RemoteActionType::Keyboard);
          action.keyboard.key_value = 65;
          action.keyboard.scan_code = 30;
          action.keyboard.flag = 1;
          break;
      }
      runtime_->SendRemoteInput(action, false, 0);
      if (input_step_ == 5 && !options_.release_and_close_on_file.empty()) {
        closed_ = true;
        runtime_->CloseRemoteSession(session);
        Print("closed");
        return;
      }
    }
    if (options_.automation && !automation_sent_ && host_info_printed_ && session->connected.load()) {
      automation_sent_ = true;
      SendAutomationRequests(*session);
    }
    if (options_.automation_desktop && host_info_printed_ && session->connected.load()) DesktopTick();
    if (options_.close_after_frames > 0 && frames >= static_cast<uint64_t>(options_.close_after_frames) &&
        (input_step_ >= 5 || options_.cursor)) {
      closed_ = true;
      runtime_->CloseRemoteSession(session);
      Print("closed");
    }
  }

  // The statistics panel's traffic texts, once the media library has
  // reported traffic for the session.
  void TrafficTick(GuiRuntime::RemoteSession& session) {
    if (traffic_printed_) return;
    const brennvale::TrafficStatsSnapshot stats = session.traffic_record.SnapshotTrafficStats();
    if (stats.total.inbound_bps == 0) return;
    traffic_printed_ = true;
    Print("traffic total_in=%s video_in=%s", brennvale::FormatBitrate(stats.total.inbound_bps).c_str(),
          brennvale::FormatBitrate(stats.video.inbound_bps).c_str());
  }

  // The scripted input through a stream view's window callbacks once 30
  // frames came, ending with the window's close button.
  void StreamViewInputTick(const std::shared_ptr<GuiRuntime::RemoteSession>& session) {
    if (!host_info_printed_ || !session->connected.load() || frames_seen_ < 30 || Clock::now() < next_input_) return;
    next_input_ = Clock::now() + std::chrono::milliseconds(200);
    if (!stream_views_) stream_views_ = std::make_unique<brennvale::app::testing::LiveStreamViewScript>(*runtime_);
    if (stream_views_->Step(session)) {
      closed_ = true;
      Print("closed");
    }
  }

  // The stream window on its X server; the release shortcut is the Escape
  // key the window receives, which also goes to the host.
  void LiveWindowTick(GuiRuntime::RemoteSession& session) {
    if (!live_window_) {
      brennvale::testing::LiveStreamWindowOptions window_options;
      window_options.display = options_.stream_window;
      window_options.detach_display = options_.detach_display;
      window_options.game_mouse = options_.game_mouse;
      window_options.keyboard_focus = options_.keyboard_focus;
      brennvale::testing::LiveStreamWindowHooks hooks;
      hooks.send_text = [this](const std::string& text, const std::string& label) {
        return runtime_->SendSessionData(options_.connect, text.data(), text.size(), label.c_str()) == 0;
      };
      hooks.send_relative = [this](int32_t dx, int32_t dy) {
        RemoteAction action;
        action.SetType(RemoteActionType::Mouse);
        action.mouse.relative = true;
        action.mouse.dx = float(dx);
        action.mouse.dy = float(dy);
        runtime_->SendRemoteInput(action, false, 0);
      };
      hooks.key = [this](int key_code, bool down, int scan_code, bool extended) {
        RemoteAction action;
        action.SetType(RemoteActionType::Keyboard);
        action.keyboard.key_value = uint64_t(key_code);
        action.keyboard.scan_code = uint32_t(scan_code);
        action.keyboard.extended = extended;
        action.keyboard.flag = down ? 0 : 1;
        runtime_->SendRemoteInput(action, false, 0);
        if (key_code == 27 && down) escape_requested_ = true;
      };
      hooks.take_escape = [this] { return std::exchange(escape_requested_, false); };
      hooks.print = [](const std::string& line) { Print("%s", line.c_str()); };
      live_window_ = std::make_unique<brennvale::testing::LiveStreamWindow>(window_options, hooks);
    }
    runtime_->SetInputTarget(options_.connect, true);
    live_window_->Tick(session);
  }

  void CursorTick(GuiRuntime::RemoteSession& session) {
    CursorStatePayload state;
    {
      std::lock_guard lock(session.cursor_lock);
      if (!session.cursor_state_valid) return;
      state = session.cursor_state;
    }
    char line[256];
    std::snprintf(line, sizeof line, "cursor visible=%d shape=%u x=%.3f y=%.3f mode=%u image=%llu",
                  state.visible ? 1 : 0, state.shape, state.x, state.y, state.render_mode,
                  static_cast<unsigned long long>(state.image_id));
    if (line != cursor_line_) {
      cursor_line_ = line;
      Print("%s", line);
    }
    if (!options_.native_cursor.empty()) {
      if (!cursor_window_) cursor_window_ = std::make_unique<brennvale::testing::StreamCursorWindow>(options_.native_cursor);
      const int mode = cursor_window_->Tick(session);
      if (mode != native_cursor_mode_) {
        native_cursor_mode_ = mode;
        Print("native_cursor mode=%d", mode);
      }
      TrafficTick(session);
    }
    if (state.image_id == 0 || cursor_images_printed_.count(state.image_id)) return;
    const std::shared_ptr<const CapturedCursorImage> image = session.FindCursorImage(state.image_id);
    if (!image) return;
    cursor_images_printed_.insert(state.image_id);
    const uint8_t* p = image->pixels.data();
    Print("cursor_image id=%llu %dx%d hotspot=%d,%d first=%02x%02x%02x%02x",
          static_cast<unsigned long long>(state.image_id), image->width, image->height, image->hotspot_x,
          image->hotspot_y, p[0], p[1], p[2], p[3]);
  }

  // All in one go: the host queues the desktop and system ones and runs one
  // per tick. The first has a version the host does not speak.
  void SendAutomationRequests(GuiRuntime::RemoteSession& session) {
    using json = nlohmann::json;
    const json requests[] = {
        {{"type", "automation"}, {"version", 2}, {"id", 1}, {"method", "capabilities"}},
        {{"type", "automation"}, {"version", 1}, {"id", 2}, {"method", "capabilities"}},
        {{"type", "automation"}, {"version", 1}, {"id", 3}, {"method", "system"}, {"arguments", {{"operation", "status"}}}},
        {{"type", "automation"}, {"version", 1}, {"id", 4}, {"method", "system"}, {"arguments", {{"operation", "lock"}}}},
        {{"type", "automation"}, {"version", 1}, {"id", 5}, {"method", "system"}, {"arguments", {{"operation", "status"}}}},
        {{"type", "automation"},
         {"version", 1},
         {"id", 6},
         {"method", "desktop"},
         {"arguments", {{"operation", "press"}, {"snapshot_id", "gone"}, {"element_id", 0}}}},
        {{"type", "automation"}, {"version", 1}, {"id", 7}, {"method", "desktop"}, {"arguments", json::object()}},
        {{"type", "automation"}, {"version", 1}, {"id", 8}, {"method", "system"}, {"arguments", {{"operation", "reboot"}}}},
        {{"type", "automation"}, {"version", 1}, {"id", 9}, {"method", "input"}, {"arguments", {{"type", 13}, {"text", "z"}}}},
    };
    for (const json& request : requests) {
      const std::string text = request.dump();
      const int result = runtime_->SendSessionData(options_.connect, text.data(), text.size(), session.control_label.c_str());
      if (result != 0) Print("automation_send_failed %d", result);
    }
  }

  void SendDesktopStep(uint64_t id, const nlohmann::json& arguments) {
    const std::string text =
        nlohmann::json{{"type", "automation"}, {"version", 1}, {"id", id}, {"method", "desktop"}, {"arguments", arguments}}
            .dump();
    runtime_->SendSessionData(options_.connect, text.data(), text.size(), "control_data");
  }

  static const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  static const nlohmann::json* FindElement(const nlohmann::json& reply, const std::string& name) {
    const nlohmann::json* result = Member(reply, "result");
    const nlohmann::json* elements = result ? Member(*result, "elements") : nullptr;
    if (!elements || !elements->is_array()) return nullptr;
    for (const nlohmann::json& element : *elements) {
      if (element.is_object() && element.value("name", "") == name) return &element;
    }
    return nullptr;
  }

  // The window list is asked again until the application has registered.
  // The video drawn by the renderer that the decode thread hands frames to,
  // into a window of its own on the --render X server.
  void RenderTick(GuiRuntime::RemoteSession& session) {
    if (!render_) {
      render_ = std::make_unique<brennvale::testing::RenderWindow>(options_.render, kWidth, kHeight);
      // The renderer takes the shown display's stream, as a stream window's does.
      if (!render_->Attach(session.ShownStreamLabel())) {
        Print("render unavailable");
        return;
      }
      std::lock_guard lock(session.renderer_mutex);
      session.renderer = render_->renderer();
    }
    if (!render_->attached()) return;
    const PresentResult result = render_->Present(session.ShownStreamLabel());
    if (result.status != kPresented) return;
    ++presented_;
    if (presented_ == 1 || presented_ % 15 == 0) {
      const VideoLatencyStats::Snapshot stats = session.video_latency->Read();
      const LatencyHistogram& glass = stats.glass_to_glass_histogram;
      Print("presented %llu %dx%d displayed=%llu glass=%llu p50=%d p99=%d", static_cast<unsigned long long>(presented_),
            result.width, result.height, static_cast<unsigned long long>(stats.stage_counts[kStageDisplayed]),
            static_cast<unsigned long long>(glass.count), glass.Percentile(0.5), glass.Percentile(0.99));
      // What the screen shows: the synthetic picture of a frame, read back.
      const std::vector<uint8_t> screen = render_->GrabI420();
      const sorvane::testing::PictureCheck check =
          sorvane::testing::CheckSyntheticPicture(screen.data(), screen.size(), kWidth, kHeight);
      Print("screen frame=%d ok=%d", check.frame_number, check.ok ? 1 : 0);
    }
  }

  void DesktopTick() {
    std::deque<nlohmann::json> replies;
    {
      std::lock_guard lock(replies_lock_);
      replies.swap(replies_);
    }
    if (desktop_step_ == 0 && Clock::now() >= next_desktop_) {
      next_desktop_ = Clock::now() + std::chrono::milliseconds(300);
      desktop_step_ = 1;
      SendDesktopStep(++desktop_id_, {{"operation", "windows"}});
    }
    for (const nlohmann::json& reply : replies) {
      if (!reply.is_object() || reply.value("id", uint64_t{0}) != desktop_id_) continue;
      const nlohmann::json* result = Member(reply, "result");
      const nlohmann::json* id = result ? Member(*result, "snapshot_id") : nullptr;
      const std::string snapshot = id && id->is_string() ? id->get<std::string>() : std::string();
      if (desktop_step_ == 1) {
        const nlohmann::json* window = FindElement(reply, "Brennvale probe");
        if (!window) {
          desktop_step_ = 0;
          continue;
        }
        desktop_step_ = 2;
        SendDesktopStep(++desktop_id_, {{"operation", "tree"},
                                        {"snapshot_id", snapshot},
                                        {"element_id", (*window)["element_id"]},
                                        {"max_nodes", 64}});
      } else if (desktop_step_ == 2) {
        const nlohmann::json* button = FindElement(reply, "Press me");
        if (!button) continue;
        desktop_step_ = 3;
        SendDesktopStep(++desktop_id_,
                        {{"operation", "press"}, {"snapshot_id", snapshot}, {"element_id", (*button)["element_id"]}});
        Print("desktop_press_sent id=%llu", static_cast<unsigned long long>(desktop_id_));
      }
    }
  }

  Options options_;
  MainLoop* loop_;
  std::unique_ptr<GuiRuntime> runtime_;
  testing::RecordingSessionDeviceManager* devices_ = nullptr;
  testing::RecordingKeyboardController* keyboard_ = nullptr;
  testing::CallLog queue_log_;
  MainLoop::TimerId timer_ = 0;
  Clock::time_point started_;
  Clock::time_point quit_started_;
  bool quitting_ = false;
  int32_t signal_status_ = -1;
  std::vector<std::string> active_;
  std::string printed_lan_password_;  // the last LAN password printed
  size_t device_lines_ = 0;
  size_t keyboard_lines_ = 0;
  std::vector<uint8_t> picture_;
  Clock::time_point next_frame_;
  int frame_number_ = 0;
  int sent_ = 0;

  // The transfer records already reported, by direction and id.
  struct FileSeen {
    Clock::time_point first;
    uint64_t bytes = 0;
    Clock::time_point printed;
    bool done = false;
  };
  FileTransferBackend* files_ = nullptr;  // owned by the runtime
  bool files_queued_ = false;
  bool fetch_asked_ = false;
  std::unique_ptr<testing::BrowseScript> browse_;
  size_t sends_ended_ = 0;
  std::map<std::pair<bool, uint32_t>, FileSeen> files_seen_;

  // Asks once the host listed its displays; prints the answer.
  void RequestResolution(GuiRuntime::RemoteSession& session) {
    if (options_.request_resolution.empty() || resolution_printed_ || !host_info_printed_ ||
        !session.connected.load()) {
      return;
    }
    int width = 0;
    int height = 0;
    if (std::sscanf(options_.request_resolution.c_str(), "%dx%d", &width, &height) != 2) return;
    std::string text;
    {
      std::lock_guard lock(session.display_lock);
      if (resolution_asked_) {
        if (session.resolution_pending) return;
        // A status change in between dropped the request with the catalogue: ask again.
        if (session.display_resolutions.empty()) {
          resolution_asked_ = false;
          return;
        }
        resolution_printed_ = true;
        const DisplayResolutionEntry* shown =
            session.display_resolutions.empty() ? nullptr : &session.display_resolutions.front();
        Print("resolution accepted=%d %dx%d", session.resolution_failed ? 0 : 1, shown ? shown->width : 0,
              shown ? shown->height : 0);
        return;
      }
      if (session.display_resolutions.empty()) return;
      RemoteAction request;
      request.SetType(RemoteActionType::DisplayResolutionRequest);
      request.display_resolution.display_id = session.display_resolutions.front().display_id;
      request.display_resolution.display_key = session.display_resolutions.front().display_key;
      request.display_resolution.width = width;
      request.display_resolution.height = height;
      request.display_resolution.request_id = 1;
      session.pending_resolution_change = request.display_resolution;
      session.resolution_pending = true;
      text = SerializeRemoteAction(request);
    }
    resolution_asked_ = true;
    runtime_->SendSessionData(options_.connect, text.data(), text.size(), session.control_label.c_str());
  }

  bool resolution_asked_ = false;
  bool resolution_printed_ = false;
  bool connect_sent_ = false;
  bool key_accepted_ = false;
  std::shared_ptr<lan::Session> closed_dial_;
  int32_t session_status_ = -1;
  uint32_t failures_seen_ = 0;
  bool host_info_printed_ = false;
  bool sound_asked_ = false;
  bool microphone_toggled_ = false;
  bool microphone_taken_back_ = false;
  int32_t microphone_state_ = 0;
  std::string microphone_holder_;
  uint64_t sound_chunks_seen_ = 0;
  uint64_t frames_seen_ = 0;
  uint64_t repeats_ = 0;
  std::vector<uint8_t> last_picture_;  // the latest copied frame's bytes
  int input_step_ = 0;
  std::unique_ptr<brennvale::testing::RenderWindow> render_;
  uint64_t presented_ = 0;
  Clock::time_point next_input_;
  bool closed_ = false;
  bool cleanup_printed_ = false;
  bool trust_rejected_printed_ = false;
  bool clipboard_switched_ = false;
  bool automation_sent_ = false;
  std::mutex replies_lock_;
  std::deque<nlohmann::json> replies_;
  int desktop_step_ = 0;
  uint64_t desktop_id_ = 100;
  Clock::time_point next_desktop_;
  std::set<std::string> recent_printed_;
  std::array<int, 3> colour_{-1, -1, -1};
  int32_t privacy_state_ = -1;
  std::string cursor_line_;
  std::optional<bool> presence_online_;
  std::set<uint64_t> cursor_images_printed_;
  std::unique_ptr<brennvale::testing::StreamCursorWindow> cursor_window_;
  int native_cursor_mode_ = -1;
  std::unique_ptr<brennvale::testing::LiveStreamWindow> live_window_;
  std::unique_ptr<brennvale::app::testing::LiveStreamViewScript> stream_views_;
  bool escape_requested_ = false;
  bool traffic_printed_ = false;
};

std::string BareId(const std::string& identity) { return identity.substr(0, identity.find('@')); }

// Pairing before the start: a store restricted to trusted devices refuses
// to open without a list.
bool PreparePairing(const Options& options) {
  if (options.pair.empty() && options.export_pairing.empty()) return true;
  try {
    TrustedDevices store(TrustFolder(), GetCacheDirectory(kApplicationName), false);
    if (!options.pair.empty()) {
      std::ifstream in(options.pair, std::ios::binary);
      const std::string code{std::istreambuf_iterator<char>(in), {}};
      const std::optional<TrustedDevice> device = TrustedDevices::DecodePairingCode(
          std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
      if (!device) throw std::runtime_error("invalid pairing text");
      store.Add(*device);
      Print("paired %s", device->device_id.c_str());
    }
    if (!options.export_pairing.empty()) {
      const std::string code = store.EncodePairingCode(BareId(options.identity), options.role + "-machine");
      std::ofstream out(options.export_pairing, std::ios::binary | std::ios::trunc);
      out << code;
      if (!out.flush()) throw std::runtime_error("cannot write the pairing text");
      Print("pairing written");
    }
    return true;
  } catch (const std::exception& error) {
    Print("error pairing %s", error.what());
    return false;
  }
}

}  // namespace

// The process's main; `window_loop` is set in the UI host, where it starts
// the UI (null when it cannot) and gives the loop that pumps its toolkit.
int RunDriver(int argc, char** argv, std::function<std::unique_ptr<MainLoop>()> window_loop) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --role host|controller --signal wss://HOST:PORT --identity ID@PASSWORD --home DIR "
                 "[--connect ID --password PW [--close-after-frames N] [--release-and-close-on-file PATH] [--request-resolution WxH] [--render :N]] [--private-tmp] [--real-devices --display :N [--privacy-screen]] [--sound] [--play-sound] [--microphone [--microphone-off-on-file PATH]] [--cursor] "
                 "[--send-file PATH]... [--fetch-file HOST_PATH]... [--seconds N]\n",
                 argv[0]);
    return 2;
  }
  if (!options.display.empty()) setenv("DISPLAY", options.display.c_str(), 1);
  // In the UI host the launcher made /tmp private: Node's threads forbid
  // unsharing here.
  // The single-instance locks live in /tmp: each driver gets its own.
  if (std::string error; !window_loop && options.private_tmp && !options.shared_tmp &&
                         !brennvale::testing::EnterPrivateTmp({options.home}, &error)) {
    Print("error private-tmp %s", error.c_str());
    return 1;
  }
  std::filesystem::create_directories(options.home);
  setenv("HOME", options.home.c_str(), 1);
  if (options.clipboard) {
    // Outside the private /tmp, so the test can reach the placeholder.
    const std::filesystem::path tmp = std::filesystem::path(options.home) / ".tmp";
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  InitLogger((std::filesystem::path(options.home) / "logs").string(), "brennvale");
  if (!PreparePairing(options)) return 1;
  if (!options.export_pairing.empty()) return 0;
  // The host's system-sound capture records the sink's monitor through
  // SDL, the microphones play and record through it, and the controller's
  // received sound plays on it.
  const bool sdl_sound = (options.sound && options.real_devices) || options.microphone || options.play_sound;
  if (sdl_sound) {
    PrepareAudioLayer();
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "pulseaudio");
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
      Print("error sound %s", SDL_GetError());
      return 1;
    }
  }
  int status = 0;
  {
    std::unique_ptr<MainLoop> loop = window_loop ? window_loop() : std::make_unique<HeadlessMainLoop>();
    if (!loop) {
      Print("error ui");
      return 1;
    }
    Driver driver(options, loop.get());
    if (!driver.Start()) return 1;
    Print("started");
    loop->Run();
  }
  if (sdl_sound) SDL_Quit();
  Print("exit");
  return status;
}

#ifdef BV_DRIVER_UI_HOST
namespace {

int RunWindowDriver(int argc, char** argv) {
  return RunDriver(argc, argv, []() -> std::unique_ptr<MainLoop> {
    if (!ui::StartUi()) return nullptr;
    return std::make_unique<ui::NodeMainLoop>([] { return ui::ProcessUiEvents(); });
  });
}

napi_value Init(napi_env env, napi_value exports) { return ui::MakeHostExports(env, exports, RunWindowDriver); }

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
#else
int main(int argc, char** argv) {
  // The host's privacy screen starts this executable as its guard.
  if (argc == 2 && std::strcmp(argv[1], "--mac-privacy-display-guard") == 0) {
    const char* home = std::getenv("HOME");
    InitLogger((std::filesystem::path(home ? home : ".") / "logs").string(), "brennvale-display-guard");
    return RunPrivacyDisplayGuard();
  }
  return RunDriver(argc, argv, nullptr);
}
#endif
