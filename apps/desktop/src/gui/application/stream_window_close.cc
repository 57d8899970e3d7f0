#include "gui/application/stream_window_close.h"

#include "runtime/remote_session.h"

namespace brennvale {

void CloseStreamWindowSession(StreamWindowCloseHost& host, const std::string& id) {
  const std::shared_ptr<gui_detail::RemoteSession> session = host.FindRemoteSession(id);
  const std::string key = session ? session->remote_id : id;
  // The gallery may know the device by its other key (a LAN endpoint's).
  host.FinishHubRequests(id);
  if (session && session->WallKey() != id) host.FinishHubRequests(session->WallKey());
  host.ForgetPendingConnect(key);
  if (host.HubConnectTarget() == key) host.ClearHubConnectTarget();
  if (host.PasswordPromptDevice() == key) host.ClearPasswordPrompt();
  if (!session) {
    host.ReleaseViewKeyboard(key);
    return;
  }
  if (host.IsControlledSession(*session)) {
    host.ReleaseHubCapture();
  } else {
    host.ReleaseInputCapture();
  }
  host.ReleaseRemotePressedKeys(session->remote_id, kStreamWindowClosedReason);
  host.CloseSession(session);
  host.RemoveSession(session);
  host.ForgetLastConnectedDevice(key);
}

}  // namespace brennvale
