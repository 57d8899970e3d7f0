// One installation in its own process for the end-to-end trust test: a host
// set to trusted devices only, or a controller with its own device key. It
// talks only through the media library's C header and runs the trust gate
// and dispatcher on its "control_data" stream. One line per event on stdout:
//   signal <status>            status <status> <id>      join <result>
//   admitted <key>             replayed <key> <text>     closed <key>
//   rejection-notice           proof-sent
// It runs until stdin closes or --seconds pass.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "rtc/sorvane.h"
#include "trust/device_trust_runtime.h"
#include "testing/line_print.h"

namespace {

using namespace brennvale;

constexpr char kLabel[] = "control_data";

constexpr auto Print = brennvale::testing::PrintLine;

bool StdinClosed() {
  pollfd fd{0, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0) return false;
  char byte;
  return read(0, &byte, 1) <= 0;
}

// Any unique address names this driver's handler.
const char kHandlerTag = 0;
const PeerEventHandler* const kHandler = reinterpret_cast<const PeerEventHandler*>(&kHandlerTag);

struct Driver;

class DriverSession final : public ControllerSession {
 public:
  explicit DriverSession(Driver& driver) : driver_(driver) {}
  const PeerEventHandler* Handler() const override { return kHandler; }
  bool Live() const override;
  bool Closing() const override { return false; }
  bool Connected() const override { return Live(); }
  bool UnlockWindowReady() const override { return false; }
  void MarkTrustRejected() override { Print("rejection-notice"); }
  std::string LocalDeviceId() const override;
  std::string DeviceKeyText() const override { return "[]"; }
  std::string RemoteId() const override;
  bool SendControlData(const std::string& text) override;

 private:
  Driver& driver_;
};

struct Driver final : TrustRuntimeHooks {
  bool host = false;
  std::string user_id;
  std::string transmission_id;
  SorvanePeer* peer = nullptr;
  std::atomic<bool> logged_in{false};
  std::atomic<bool> connected{false};
  std::mutex remote_mutex;
  std::string remote;  // the connected remote user
  std::shared_ptr<DriverSession> session = std::make_shared<DriverSession>(*this);
  SteadyTrustClock clock;
  DeviceTrustRuntime gate{*this, clock};

  std::string Remote() {
    std::lock_guard lock(remote_mutex);
    return remote;
  }
  bool Send(const std::string& to, const std::string& text) {
    return SorvaneSendReliableDataFrameToPeer(peer, text.data(), text.size(), kLabel, to.data(), to.size()) == 0;
  }

  bool TrustedDevicesOnly() const override { return host; }
  void WithRegisteredHandler(const std::string&, const PeerEventHandler* handler,
                             const std::function<void()>& action) override {
    if (handler == kHandler) action();
  }
  void DispatchConnected(const std::string& key, const PeerEventHandler* handler) override {
    if (gate.BeginControllerTrust(key, handler)) Print("admitted %s", key.c_str());
  }
  void DispatchControlData(const std::string& key, const PeerEventHandler*, std::span<const uint8_t> bytes) override {
    Print("replayed %s %.*s", key.c_str(), static_cast<int>(bytes.size()), reinterpret_cast<const char*>(bytes.data()));
  }
  bool SendToController(const std::string& key, const std::string& text) override { return Send(key, text); }
  void CancelFileTransfers(const std::string&, const PeerEventHandler*) override {}
  void DropQueuedInput(const std::string&) override {}
  void CloseServerController(const std::string& key) override {
    Print("closed %s", key.c_str());
    SorvaneDisconnectPeerConnection(peer, transmission_id.c_str(), key.c_str());
  }
  bool IsActiveController(const std::string&) override { return false; }
  std::shared_ptr<ControllerSession> FindRemoteSession(const std::string&) override {
    return host ? nullptr : session;
  }
  std::string LocalHostName() const override { return "driver-" + user_id; }
  UnlockBindingInputs UnlockBinding(const PeerEventHandler*) override { return {}; }
};

bool DriverSession::Live() const { return driver_.connected; }
std::string DriverSession::LocalDeviceId() const { return driver_.user_id; }
std::string DriverSession::RemoteId() const { return driver_.Remote(); }
bool DriverSession::SendControlData(const std::string& text) {
  if (text.find("device_trust_proof") != std::string::npos) Print("proof-sent");
  return driver_.Send(driver_.Remote(), text);
}

void OnSignalStatus(int32_t status, const char*, size_t, void* user_data) {
  if (status == 1) static_cast<Driver*>(user_data)->logged_in = true;
  Print("signal %d", status);
}

void OnSignalMessage(const char*, size_t, void*) {}

void OnConnectionStatus(SorvaneConnectionStatus status, const char* id, size_t size, void* user_data) {
  auto* driver = static_cast<Driver*>(user_data);
  const std::string key(id ? id : "", id ? size : 0);
  Print("status %d %s", static_cast<int>(status), key.c_str());
  if (status == SORVANE_CONNECTION_CONNECTED) {
    {
      std::lock_guard lock(driver->remote_mutex);
      driver->remote = key;
    }
    driver->connected = true;
    if (driver->host) {
      if (driver->gate.BeginControllerTrust(key, kHandler)) Print("admitted %s", key.c_str());
    } else {
      driver->Send(key, R"({"device_trust_version":1,"type":3})");
    }
  } else if (status == SORVANE_CONNECTION_DISCONNECTED || status == SORVANE_CONNECTION_FAILED ||
             status == SORVANE_CONNECTION_CLOSED) {
    driver->connected = false;
    if (driver->host) driver->gate.EndControllerTrust(key, kHandler);
  }
}

void OnData(const char* data, size_t size, const char* remote, size_t remote_size, const char* label,
            size_t label_size, void* user_data) {
  auto* driver = static_cast<Driver*>(user_data);
  if (std::string(label, label_size) != kLabel) return;
  const std::string key(remote, remote_size);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size);
  if (driver->gate.HandleTrustMessage(key, kHandler, bytes)) return;
  if (driver->host && !driver->gate.PassesTrustedDevicesOnly(key)) return;
  Print("data %s %.*s", key.c_str(), static_cast<int>(size), data);
}

}  // namespace

int main(int argc, char** argv) {
  Driver driver;
  std::string url, join, state, trust_file, log_folder = "logs";
  int seconds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--url") url = value;
    else if (key == "--user-id") driver.user_id = value;
    else if (key == "--join") join = value;
    else if (key == "--role") driver.host = value == "host";
    else if (key == "--state") state = value;
    else if (key == "--trust") trust_file = value;
    else if (key == "--log-folder") log_folder = value;
    else if (key == "--seconds") seconds = std::stoi(value);
  }
  if (url.empty() || driver.user_id.empty() || state.empty()) {
    std::fprintf(stderr, "usage: %s --url URL --user-id ID --state DIR [--role host|controller] [--join TID] "
                 "[--trust PAIRING-FILE] [--log-folder DIR] [--seconds N]\n", argv[0]);
    return 2;
  }
  driver.transmission_id = driver.host ? driver.user_id : join;
  if (!trust_file.empty()) {
    // Pairing happens before the restriction applies (the store refuses to
    // start restricted without a list).
    std::ifstream in(trust_file, std::ios::binary);
    const std::string code{std::istreambuf_iterator<char>(in), {}};
    const auto device = TrustedDevices::DecodePairingCode(
        std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
    try {
      if (!device) throw std::runtime_error("invalid pairing text");
      TrustedDevices(state + "/trusted-devices", state + "/cache", false).Add(*device);
    } catch (const std::exception& error) {
      Print("error pairing %s", error.what());
      return 1;
    }
    Print("paired %s", device->device_id.c_str());
  }
  driver.gate.InitializeTrustedDevices(state + "/trusted-devices", state + "/cache");
  if (!driver.gate.Store()) {
    Print("error store");
    return 1;
  }

  SorvaneParams params{};
  std::snprintf(params.signal_server_host, sizeof params.signal_server_host, "%s", url.c_str());
  params.signal_server_port = -1;
  params.enable_srtp = true;
  params.on_signal_status = OnSignalStatus;
  params.on_signal_message = OnSignalMessage;
  params.on_connection_status = OnConnectionStatus;
  params.on_receive_data_buffer = OnData;
  params.user_id = driver.user_id.c_str();
  params.user_data = &driver;
  driver.peer = SorvaneCreatePeerWithSignalingProxy(&params, log_folder.c_str(), 0, "");
  if (!driver.peer) {
    Print("error create");
    return 1;
  }
  if (SorvaneAddDataStream(driver.peer, kLabel, 1) != 0) Print("error add-data");
  if (SorvaneInit(driver.peer) != 0) {
    Print("error init");
    SorvaneDestroyPeer(&driver.peer);
    return 1;
  }
  Print("started");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool joined = join.empty();
  while (std::chrono::steady_clock::now() < deadline && !StdinClosed()) {
    if (!joined && driver.logged_in) {
      joined = true;
      Print("join %d", SorvaneJoinConnection(driver.peer, join.c_str()));
    }
    if (driver.host) driver.gate.TickControllerTrust();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Print("stopping");
  SorvaneDestroyPeer(&driver.peer);
  Print("stopped");
  return 0;
}
