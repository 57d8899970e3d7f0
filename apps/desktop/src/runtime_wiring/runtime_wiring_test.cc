// The wiring's own parts, without an X server but for the mouse injector's
// answers (on a private Xvfb): the record conversions, the real input queue
// behind the runtime's seam, the display sizes kept in the settings store's
// file, the file transfer manager's attachment, the privacy status as
// controllers receive it and the playback of received sound.

#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "audio/testing/tone.h"
#include "file_transfer/file_transfer_manager.h"
#include "lan/session_manager.h"
#include "privacy/privacy_controller.h"
#include "remote_action/remote_action.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"
#include "runtime_wiring/action_conversion.h"
#include "runtime_wiring/automation_backend.h"
#include "runtime_wiring/file_transfer_backend.h"
#include "runtime_wiring/privacy_backend.h"
#include "runtime_wiring/runtime_wiring.h"
#include "runtime_wiring/trust_backend.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"
#include "trust/saved_passwords.h"
#include "trust/trust_runtime_hooks.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

RemoteAction Mouse() {
  RemoteAction a;
  a.SetType(RemoteActionType::Mouse);
  a.mouse.x = 0.25f;
  a.mouse.y = 0.75f;
  a.mouse.flag = 3;
  a.mouse.s = -2;
  a.mouse.wheel_delta = 120;
  a.seq = 41;
  a.display = 1;
  return a;
}

RemoteAction RelativeMouse() {
  RemoteAction a;
  a.SetType(RemoteActionType::Mouse);
  a.mouse.relative = true;
  a.mouse.dx = -3.5f;
  a.mouse.dy = 7.25f;
  return a;
}

RemoteAction Key(uint32_t flag) {
  RemoteAction a;
  a.SetType(RemoteActionType::Keyboard);
  a.keyboard.key_value = 13;
  a.keyboard.scan_code = 28;
  a.keyboard.extended = true;
  a.keyboard.flag = flag;
  return a;
}

RemoteAction KeyState() {
  RemoteAction a;
  a.SetType(RemoteActionType::KeyboardState);
  a.keyboard_state.seq = 9;
  a.keyboard_state.count = 2;
  a.keyboard_state.keys[0] = {16, 42, false};
  a.keyboard_state.keys[1] = {65, 30, false};
  return a;
}

RemoteAction Text() {
  RemoteAction a;
  a.SetType(RemoteActionType::TextInput);
  a.text = "h\xc3\xa9llo";
  return a;
}

RemoteAction Touch() {
  RemoteAction a;
  a.SetType(RemoteActionType::Touch);
  a.touch_display = 1;
  a.contacts.push_back({3, 0, 0.5f, 0.25f, 0, 0, 0, 0, false});
  a.contacts.push_back({4, 2, 0.125f, 0.5f, 0, 0, 0, 0, false});
  return a;
}

RemoteAction Pen() {
  RemoteAction a;
  a.SetType(RemoteActionType::Touch);
  a.contacts.push_back({1, 1, 0.5f, 0.25f, 0.75f, 10, -20, 1, true});
  return a;
}

RemoteAction Switch() {
  RemoteAction a;
  a.SetType(RemoteActionType::SwitchDisplay);
  a.display_id = 2;
  return a;
}

RemoteAction Service() {
  RemoteAction a;
  a.SetType(RemoteActionType::ServiceCommand);
  a.service_command.flag = 1;
  return a;
}

// Every kind the host applies survives the trip to the input subsystem's
// side and back, byte for byte in its JSON form.
TEST(RuntimeWiringTest, InputRecordsSurviveTheWiredForm) {
  const struct {
    const char* name;
    RemoteAction action;
  } cases[] = {{"mouse", Mouse()},        {"relative mouse", RelativeMouse()},
               {"key press", Key(0)},     {"key release", Key(1)},
               {"keyboard state", KeyState()}, {"text", Text()},
               {"touch", Touch()},        {"pen", Pen()},
               {"display switch", Switch()},
               {"service command", Service()}};
  for (const auto& c : cases) {
    const std::string before = SerializeRemoteAction(c.action);
    ASSERT_FALSE(before.empty()) << c.name;
    EXPECT_EQ(SerializeRemoteAction(runtime_wiring::FromWired(runtime_wiring::ToWired(c.action))), before) << c.name;
  }
  const runtime_wiring::WiredAction wired = runtime_wiring::ToWired(Touch());
  EXPECT_EQ(wired.display, 1);
  ASSERT_EQ(wired.contacts.size(), 2u);
  EXPECT_FALSE(wired.contacts[0].pen);
  EXPECT_TRUE(runtime_wiring::ToWired(Pen()).contacts.at(0).pen);
  EXPECT_EQ(runtime_wiring::ToWired(Key(1)).flag, 1);
}

// The runtime's seam of the toolkit's keys reaches the input backend's
// keyboard controller: keys go to the local key sink with their scan codes,
// Shift is kept in step, the keys held are known, and letting go of them
// ends with the forced heartbeat that lists none.
TEST(RuntimeWiringTest, ToolkitKeysGoThroughTheKeyboardControllerToTheKeySink) {
  RuntimeWiringOptions options;
  uint32_t now = 5'000;
  options.input_ticks = [&now] { return now; };
  RuntimeServices services = MakeRuntimeServices(options);
  runtime::SessionDeviceManager& devices = *services.devices;
  std::vector<std::string> sent;
  devices.SetLocalKeySink([&sent](RemoteAction& action) {
    if (action.Is(RemoteActionType::Keyboard)) {
      sent.push_back("key " + std::to_string(action.keyboard.key_value) + " scan=" +
                     std::to_string(action.keyboard.scan_code) + (action.keyboard.extended ? " extended" : "") +
                     (action.keyboard.flag == 0 ? " down" : " up"));
    } else if (action.Is(RemoteActionType::KeyboardState)) {
      std::string line = "heartbeat";
      for (uint64_t i = 0; i < action.keyboard_state.count; ++i) {
        line += " " + std::to_string(action.keyboard_state.keys[i].key_value);
      }
      sent.push_back(line);
    }
  });
  devices.SyncShiftState(true);
  devices.SendToolkitKey(38, true, true);
  EXPECT_TRUE(devices.IsKeyDown(38));
  EXPECT_TRUE(devices.IsKeyDown(160));
  EXPECT_FALSE(devices.IsKeyDown(161));
  devices.ReleaseLocalKeys();
  EXPECT_FALSE(devices.IsKeyDown(38));
  EXPECT_FALSE(devices.IsKeyDown(160));
  devices.ReleaseLocalKeys();  // nothing held: nothing sent
  EXPECT_EQ(sent, (std::vector<std::string>{"key 160 scan=0 down", "key 38 scan=72 extended down",
                                            "key 38 scan=72 extended up", "key 160 scan=0 up", "heartbeat"}));
  devices.SetLocalKeySink(nullptr);
  devices.Detach();
}

// The injector letting go of every mouse button (here as the devices go;
// also when the shown display is unplugged) frees the runtime's record of
// who holds them, so another controller's press of a button that is up is
// not refused.
TEST(RuntimeWiringTest, ReleasingEveryMouseButtonFreesTheirHolders) {
  RuntimeServices services = MakeRuntimeServices(RuntimeWiringOptions{});
  runtime::SessionDeviceManager& devices = *services.devices;
  {
    std::lock_guard lock(devices.input_lock);
    devices.button_holders[0] = "C-1";
    devices.button_holders[2] = "C-2";
  }
  devices.Detach();
  std::lock_guard lock(devices.input_lock);
  for (const std::string& holder : devices.button_holders) EXPECT_EQ(holder, "");
}

// On a private X server the injector's own answer reaches the runtime: a
// release of a button this controller does not hold, or a press of one
// that another controller holds, is ignored there and comes back ignored,
// not applied. Relative records need no display list.
TEST(RuntimeWiringTest, MouseInputTheInjectorIgnoresComesBackIgnored) {
  testing::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  testing::ScopedEnv display("DISPLAY", server.display());
  RuntimeServices services = MakeRuntimeServices(RuntimeWiringOptions{});
  runtime::SessionDeviceManager& devices = *services.devices;
  RemoteAction move = RelativeMouse();
  RemoteAction press = move;
  press.mouse.flag = 1;
  RemoteAction release = move;
  release.mouse.flag = 2;
  const struct {
    const char* peer;
    const RemoteAction* action;
    InputOutcome expected;
  } rows[] = {
      {"C-1", &release, InputOutcome::Ignored}, {"C-1", &press, InputOutcome::Applied},
      {"C-2", &press, InputOutcome::Ignored},   {"C-2", &release, InputOutcome::Ignored},
      {"C-1", &release, InputOutcome::Applied}, {"C-2", &move, InputOutcome::Applied},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::lock_guard lock(devices.input_lock);
    EXPECT_EQ(devices.InjectMouse(rows[i].peer, *rows[i].action, 0, 0), rows[i].expected) << "row " << i;
  }
  devices.Detach();
}

class QueueRecorder {
 public:
  void Add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The runtime's seam over the input subsystem's queue: input of an
// activated controller is applied in order, unchanged; a refused one is
// not; dropping the controller resets its input.
// The privacy controller's status in the bytes of the "privacy_status"
// message, and the controllers' reader takes it back unchanged.
TEST(RuntimeWiringTest, PrivacyStatusGoesOutInTheMessageBytes) {
  const auto status = [](int32_t state, bool on, int32_t revision, const std::string& reason,
                         int32_t unlock_revision) {
    PrivacyStatus s;
    s.state = state;
    s.supported = true;
    s.input_block_supported = true;
    s.overlay_active = on;
    s.input_blocked = on;
    s.revision = revision;
    std::memcpy(s.reason, reason.data(), std::min(reason.size(), sizeof(s.reason) - 1));
    s.local_unlock_revision = unlock_revision;
    return s;
  };
  const std::string full(255, 'r');
  struct Row {
    const char* name;
    PrivacyStatus status;
    std::string bytes;
  } rows[] = {
      {"on", status(3, true, 7, "Privacy screen is on", 2),
       R"({"privacy_status":{"input_block_supported":true,"input_blocked":true,"local_unlock_revision":2,)"
       R"("overlay_active":true,"reason":"Privacy screen is on","remote_paused":false,"revision":7,"state":3,)"
       R"("supported":true},"type":10})"},
      {"quoted non-ASCII reason", status(5, false, 12, "\"隐私\" failed", 0),
       R"({"privacy_status":{"input_block_supported":true,"input_blocked":false,"local_unlock_revision":0,)"
       R"("overlay_active":false,"reason":"\"隐私\" failed","remote_paused":false,"revision":12,"state":5,)"
       R"("supported":true},"type":10})"},
      {"revision past 2^31 and a full reason", status(1, false, INT32_MIN, full, 1),
       R"({"privacy_status":{"input_block_supported":true,"input_blocked":false,"local_unlock_revision":1,)"
       R"("overlay_active":false,"reason":")" + full + R"(","remote_paused":false,"revision":2147483648,)"
       R"("state":1,"supported":true},"type":10})"},
  };
  for (const Row& row : rows) {
    RemoteAction action;
    action.SetType(RemoteActionType::PrivacyStatus);
    action.privacy_status = PrivacyStatusToPayload(row.status);
    const std::string bytes = SerializeRemoteAction(action);
    EXPECT_EQ(bytes, row.bytes) << row.name;
    RemoteAction parsed;
    ASSERT_TRUE(ParseRemoteAction(parsed, bytes)) << row.name;
    EXPECT_EQ(parsed.privacy_status.reason, action.privacy_status.reason) << row.name;
    EXPECT_EQ(parsed.privacy_status.revision, action.privacy_status.revision) << row.name;
    EXPECT_EQ(parsed.privacy_status.local_unlock_revision, action.privacy_status.local_unlock_revision) << row.name;
  }
}

TEST(RuntimeWiringTest, TheInputQueueAppliesAnActiveControllersInputInOrder) {
  RuntimeWiringOptions options;
  options.host_devices = false;
  RuntimeServices services = MakeRuntimeServices(options);
  EXPECT_EQ(services.devices, nullptr);
  ASSERT_TRUE(services.input_queue);
  QueueRecorder recorder;
  runtime::RemoteInputCallbacks callbacks;
  callbacks.apply = [&](const std::string& peer, const RemoteAction& action) {
    recorder.Add("apply " + peer + " " + SerializeRemoteAction(action));
    return InputOutcome::Applied;
  };
  callbacks.reset = [&](const std::string& peer) {
    recorder.Add("reset " + peer);
    return InputOutcome::Applied;
  };
  std::unique_ptr<runtime::RemoteInputQueue> queue = services.input_queue(std::move(callbacks));
  ASSERT_TRUE(queue);

  EXPECT_EQ(queue->Enqueue("C-stranger", Key(0)), 2) << "a peer never activated is refused";
  queue->ActivatePeer("C-1");
  EXPECT_EQ(queue->Enqueue("C-1", Key(0)), 0);
  EXPECT_EQ(queue->Enqueue("C-1", Text()), 0);
  ASSERT_TRUE(recorder.WaitFor(2));
  queue->DropPeer("C-1");
  ASSERT_TRUE(recorder.WaitFor(3));
  queue->Stop();
  const std::vector<std::string> lines = recorder.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "apply C-1 " + SerializeRemoteAction(Key(0)));
  EXPECT_EQ(lines[1], "apply C-1 " + SerializeRemoteAction(Text()));
  EXPECT_EQ(lines[2], "reset C-1");
  // A stop that overtakes the reset's completion resets the peer once more.
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i], "reset C-1") << i;
  EXPECT_LE(lines.size(), 4u);
}

// An action queued with a completion is answered with its outcome once the
// worker applied it; a refused one's completion is never called.
TEST(RuntimeWiringTest, TheInputQueueReportsCompletionsWithTheOutcome) {
  RuntimeWiringOptions options;
  options.host_devices = false;
  RuntimeServices services = MakeRuntimeServices(options);
  QueueRecorder recorder;
  runtime::RemoteInputCallbacks callbacks;
  callbacks.apply = [&](const std::string& peer, const RemoteAction& action) {
    recorder.Add("apply " + peer);
    return action.type == static_cast<int32_t>(RemoteActionType::TextInput) ? InputOutcome::Ignored
                                                                         : InputOutcome::Applied;
  };
  std::unique_ptr<runtime::RemoteInputQueue> queue = services.input_queue(std::move(callbacks));
  auto done = [&](const char* name) {
    return [&recorder, name](InputOutcome outcome) {
      recorder.Add(std::string("done ") + name + " " + InputOutcomeText(outcome));
    };
  };
  EXPECT_EQ(queue->Enqueue("C-stranger", Key(0), done("refused")), 2);
  queue->ActivatePeer("C-1");
  EXPECT_EQ(queue->Enqueue("C-1", Key(0), done("key")), 0);
  EXPECT_EQ(queue->Enqueue("C-1", Text(), done("text")), 0);
  ASSERT_TRUE(recorder.WaitFor(4));
  queue->Stop();
  EXPECT_EQ(recorder.Lines(),
            (std::vector<std::string>{"apply C-1", "done key applied", "apply C-1", "done text ignored"}));
}

// Sizes saved through the runtime's seam are in the store's file for the
// next run; without a cache directory nothing is kept.
TEST(RuntimeWiringTest, RemoteDisplaySizesPersistInTheCacheDirectory) {
  testing::TempDir dir("bv-wiring");
  RuntimeWiringOptions options;
  options.host_devices = false;
  options.cache_directory = dir.Path();
  const RemoteDisplayResolution entry{"Display1", 1920, 1080, 3840, 2160, true};
  {
    RuntimeServices services = MakeRuntimeServices(options);
    ASSERT_TRUE(services.display_sizes->Save("123456789", entry));
    ASSERT_TRUE(services.display_sizes->Save("123456789", {"Display2", 1280, 720, 0, 0, false}));
  }
  RuntimeServices again = MakeRuntimeServices(options);
  const std::vector<RemoteDisplayResolution> found = again.display_sizes->Lookup("123456789");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], entry);
  EXPECT_EQ(found[1], (RemoteDisplayResolution{"Display2", 1280, 720, 0, 0, false}));
  EXPECT_TRUE(again.display_sizes->Lookup("987654321").empty());

  options.cache_directory.clear();
  RuntimeServices memoryless = MakeRuntimeServices(options);
  EXPECT_FALSE(memoryless.display_sizes->Save("123456789", entry));
}

// The file transfer manager comes attached to the runtime it is given to.
// A runtime without a server peer or sessions has no peer to reach: the
// manager's view of one finds no handler, sends nothing, and a file queued
// for it ends failed instead of waiting.
TEST(RuntimeWiringTest, TheFileTransferManagerIsAttachedAndReachesNoPeerTheRuntimeLacks) {
  testing::TempDir dir("bv-wiring-files");
  const std::filesystem::path source = dir.Path() / "note.txt";
  std::ofstream(source) << "not for anyone";
  RuntimeWiringOptions options;
  options.host_devices = false;
  RuntimeServices services = MakeRuntimeServices(options);
  auto* backend = dynamic_cast<FileTransferBackend*>(services.file_transfers.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->manager(), nullptr) << "attached only by the runtime";
  GuiRuntime runtime(std::move(services));
  brennvale::FileTransferManager* manager = backend->manager();
  ASSERT_NE(manager, nullptr);

  RuntimeTransferPeers peers(runtime);
  EXPECT_EQ(peers.CurrentHandler("C-1"), nullptr);
  EXPECT_FALSE(peers.IsUsable("C-1"));
  EXPECT_FALSE(peers.ControlsPeer("123456789"));
  int token = 0;
  const uint8_t byte = 7;
  EXPECT_EQ(peers.SendFrame(reinterpret_cast<PeerEventHandler*>(&token), "C-1", "file", &byte, 1), -1);
  EXPECT_FALSE(manager->CanTransferWith("C-1"));

  ASSERT_TRUE(manager->QueueFiles(source.string(), "C-1"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<file_transfer::TransferRecord> records;
  while (std::chrono::steady_clock::now() < deadline) {
    records = manager->Records("C-1");
    if (records.size() == 1 && file_transfer::IsFinal(records[0].state)) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, file_transfer::TransferState::Failed);
  EXPECT_EQ(records[0].transferred_bytes, 0u);
  EXPECT_EQ(records[0].name, "note.txt");
}

// An outgoing session of a runtime with the program's trust gate, on a
// self-hosted server no one answers; the runtime is drained at the end.
class UnlockGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeServices services;
    services.trust = MakeDeviceTrustGate();
    hooks_ = dynamic_cast<TrustRuntimeHooks*>(services.trust.get());
    ASSERT_NE(hooks_, nullptr);
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    auto config = std::make_unique<ConfigCenter>(dir_.Path() / "config.ini");
    ASSERT_EQ(config->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
    runtime_->SetConfig(std::move(config));
    runtime_->SetLogDirectory(dir_.Path() / "logs");
    ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
    ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdef", true, true, false), 0);
    session_ = hooks_->FindRemoteSession("123456789");
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    if (!runtime_) return;
    runtime_->BeginShutdown();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runtime_->ShutdownDrained() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(runtime_->ShutdownDrained());
  }

  testing::TempDir dir_{"bv-wiring-unlock"};
  TrustRuntimeHooks* hooks_ = nullptr;
  std::unique_ptr<GuiRuntime> runtime_;
  std::shared_ptr<ControllerSession> session_;
};

// A stream window giving up the unlock prompt reaches the session's unlock
// exchange through the trust gate: both passwords go and the exchange ends;
// a submit after that sends nothing and keeps nothing.
TEST_F(UnlockGateTest, TheUnlockPromptIsGivenUpThroughTheTrustGate) {
  GuiRuntime& runtime = *runtime_;
  const std::shared_ptr<ControllerSession>& session = session_;

  auto typed = std::make_shared<std::string>("typed");
  const std::weak_ptr<std::string> weak = typed;
  {
    std::lock_guard lock(session->unlock_mutex);
    session->unlock.state = kUnlockReadyToSubmit;
    session->unlock.password = std::move(typed);
    session->unlock.saved_password = std::make_shared<unlock::SavedPassword>();
    session->unlock.message = "an earlier failure";
  }
  runtime.CancelUnlock("123456789");
  {
    std::lock_guard lock(session->unlock_mutex);
    EXPECT_EQ(session->unlock.state, kUnlockEnded);
    EXPECT_EQ(session->unlock.message, "");
    EXPECT_FALSE(session->unlock.saved_password);
  }
  EXPECT_TRUE(weak.expired());

  auto again = std::make_shared<std::string>("again");
  runtime.SubmitUnlock("123456789", again, true);
  {
    std::lock_guard lock(session->unlock_mutex);
    EXPECT_EQ(session->unlock.state, kUnlockEnded);
    EXPECT_FALSE(session->unlock.password);
  }
}

// The connection leaving "connected" returns the unlock exchange to idle:
// no nonce, offer, message or password is left for the host's next one.
// A LAN exchange is bound to its channel's TLS binding.
TEST_F(UnlockGateTest, TheUnlockExchangeRestartsAfterTheConnectionDroppedAndALanOneHasItsBinding) {
  GuiRuntime& runtime = *runtime_;
  TrustRuntimeHooks* hooks = hooks_;
  const std::shared_ptr<ControllerSession>& session = session_;
  const std::shared_ptr<PeerEventHandler> handler = runtime.FindPeerHandler("123456789");
  ASSERT_TRUE(handler);

  auto typed = std::make_shared<std::string>("typed");
  const std::weak_ptr<std::string> weak = typed;
  {
    std::lock_guard lock(session->unlock_mutex);
    session->unlock.state = kUnlockSubmitted;
    session->unlock.nonce = std::string(64, 'a');
    session->unlock.binding = "bound";
    session->unlock.password = std::move(typed);
    session->unlock.message = "waiting";
  }
  const std::string id = "123456789";
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(3), id.data(), id.size(), handler.get());
  {
    std::lock_guard lock(session->unlock_mutex);
    EXPECT_EQ(session->unlock.state, kUnlockIdle);
    EXPECT_EQ(session->unlock.nonce, "");
    EXPECT_EQ(session->unlock.message, "");
    EXPECT_EQ(session->unlock.binding, "bound") << "kept for the next exchange";
  }
  EXPECT_TRUE(weak.expired()) << "the password went with it";

  PeerEventHandler lan(&runtime, nullptr);
  lan.is_lan = true;
  auto lan_session = std::make_shared<lan::Session>();
  lan_session->channel = std::make_shared<lan::Transport::Channel>();
  lan_session->channel->binding = "b64";
  lan.lan_session = lan_session;
  const UnlockBindingInputs inputs = hooks->UnlockBinding(&lan);
  EXPECT_TRUE(inputs.lan);
  EXPECT_EQ(inputs.lan_binding, "b64");

}

// Whether this process holds `path` open.
bool HoldsOpen(const std::filesystem::path& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// The first channel of the 16-bit sound in `path`.
std::vector<int16_t> ReadChannel(const std::filesystem::path& path, int channels) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::vector<int16_t> all = testing::Samples(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<int16_t> out;
  for (size_t i = 0; i < all.size(); i += static_cast<size_t>(channels)) out.push_back(all[i]);
  return out;
}

// Sound pushed for two sessions plays on SDL's output (the disk driver,
// writing what the device plays to a file); the device stays open while a
// session's stream remains and closes when the last one is removed or the
// application closes its sound.
TEST(RuntimeWiringTest, ReceivedSoundPlaysOnTheOutputDeviceUntilItsStreamsGo) {
  testing::TempDir dir("bv-wiring-sound");
  const std::filesystem::path played = dir.Path() / "played.raw";
  SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "disk");
  SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, played.c_str());
  RuntimeWiringOptions options;
  RuntimeServices services = MakeRuntimeServices(options);
  runtime::SessionDeviceManager& devices = *services.devices;
  // 250 ms of 440 Hz in the 10 ms blocks a session delivers, one block of
  // each session every 10 ms as they come off the network (a burst before the
  // output plays is dropped as delay).
  const std::vector<int16_t> tone = testing::Tone(440, 12000, 0.3);
  const auto push_both = [&] {
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < tone.size(); at += 480) {
      for (const char* session : {"C-1", "C-2"})
        devices.PushAudio(session, reinterpret_cast<const char*>(tone.data() + at), 960);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  };
  const struct {
    const char* name;
    std::function<void()> end;
  } endings[] = {
      {"the last stream removed",
       [&] {
         devices.RemoveAudioStream("C-1");
         EXPECT_TRUE(HoldsOpen(played)) << "another session still plays";
         devices.RemoveAudioStream("C-2");
       }},
      {"the sound closed", [&] { devices.CloseAudio(); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
    push_both();
    ASSERT_TRUE(HoldsOpen(played));
    // The device may mix into more channels than the sessions send.
    SDL_AudioSpec spec{};
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr)) << SDL_GetError();
    ASSERT_EQ(spec.format, SDL_AUDIO_S16LE);
    ASSERT_EQ(spec.freq, 48000);
    // 400 ms played: the tone and some silence after it.
    testing::WaitUntil(5s, [&] { return std::filesystem::file_size(played) >= 38400u * spec.channels; }, 10ms);
    const std::vector<int16_t> heard = ReadChannel(played, spec.channels);
    ASSERT_GE(heard.size(), 19200u);
    const std::vector<int16_t> piece(tone.begin() + 2400, tone.begin() + 3360);
    EXPECT_GT(testing::BestCorrelation(piece, heard, heard.size() - piece.size()), 0.99);
    ending.end();
    EXPECT_FALSE(HoldsOpen(played));
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    std::filesystem::remove(played);
  }

  // Without SDL's audio the sound goes nowhere, and nothing breaks.
  push_both();
  EXPECT_FALSE(std::filesystem::exists(played));
  devices.RemoveAudioStream("C-1");
  devices.CloseAudio();
  SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
  SDL_ResetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE);
}

// The host's automation behind its seams, with no accessibility bus and a
// system bus that does not exist: the lock state is unknown, the lock is
// refused and desktop steps fail with the desktop automation's own codes.
TEST(AutomationBackendTest, SessionLockAndDesktopStepsWithoutTheirBuses) {
  auto lock = runtime_wiring::MakeScreenLock("unix:path=/nonexistent/bv-system-bus");
  EXPECT_EQ(lock->IsScreenLocked(), 0);
  EXPECT_FALSE(lock->LockScreen());
  EXPECT_EQ(lock->IsScreenLocked(), 0);
  auto desktop = runtime_wiring::MakeDesktopAutomation();
  const struct {
    nlohmann::json arguments;
    std::string code;
  } cases[] = {
      {{{"operation", "press"}, {"snapshot_id", "gone"}, {"element_id", 0}}, "STALE_UI_SNAPSHOT"},
      {{{"operation", "open_url"}, {"url", "ftp://example.org/"}}, "INVALID_URL"},
      {{{"operation", "dance"}}, "UNSUPPORTED_OPERATION"},
  };
  for (const auto& c : cases) {
    std::string code;
    try {
      desktop->Handle("C-1", c.arguments);
    } catch (const std::exception& e) {
      code = e.what();
    }
    EXPECT_EQ(code, c.code) << c.arguments.dump();
  }
}

}  // namespace
}  // namespace brennvale
