#pragma once

// Ending a device's remote session when its stream window (or the gallery
// holding it) closes: everything that waits for the device is dropped
// first, so that nothing queued brings the session back, then the input
// it holds is let go and the session is closed and forgotten. Main thread.

#include <memory>
#include <string>

namespace brennvale {

namespace gui_detail {
struct RemoteSession;
}

// The log reason of the keys released for a closed stream window.
inline constexpr char kStreamWindowClosedReason[] = "stream_window_closed";

class StreamWindowCloseHost {
 public:
  using Session = gui_detail::RemoteSession;
  virtual ~StreamWindowCloseHost() = default;

  virtual std::shared_ptr<Session> FindRemoteSession(const std::string& key) = 0;
  // Every gallery request of that device key ends and loses its password.
  virtual void FinishHubRequests(const std::string& key) = 0;
  // A connect queued behind a peer being torn down, the reconnect flag and
  // a presence probe of the device.
  virtual void ForgetPendingConnect(const std::string& key) = 0;
  virtual std::string HubConnectTarget() = 0;
  virtual void ClearHubConnectTarget() = 0;
  virtual std::string PasswordPromptDevice() = 0;
  // Clears the prompt's device and its flag.
  virtual void ClearPasswordPrompt() = 0;
  // The gallery controls this session.
  virtual bool IsControlledSession(const Session& session) = 0;
  virtual void ReleaseHubCapture() = 0;
  virtual void ReleaseInputCapture() = 0;
  virtual void ReleaseRemotePressedKeys(const std::string& device_id, const char* reason) = 0;
  // Closes the session and drops its decoded frames.
  virtual void CloseSession(const std::shared_ptr<Session>& session) = 0;
  virtual void RemoveSession(const std::shared_ptr<Session>& session) = 0;
  virtual void ForgetLastConnectedDevice(const std::string& key) = 0;
  // A window whose session the runtime no longer lists lets go of the
  // keyboard it may still hold.
  virtual void ReleaseViewKeyboard(const std::string& key) = 0;
};

// `id`: the device ID (or gallery key) the close names.
void CloseStreamWindowSession(StreamWindowCloseHost& host, const std::string& id);

}  // namespace brennvale
