/*
 * Passes start and stop requests to the shared daemon client.
 */
#include "config_center/system_daemon_control.h"

#include "shell/daemon_client.h"

namespace brennvale {

bool SystemDaemonControl::Start(bool enabled, std::string* error) {
  std::string message;
  const bool started = DaemonClient::Instance().Start(enabled, message);
  // On success *error keeps its old content.
  if (!started && error != nullptr) *error = message;
  return started;
}

}  // namespace brennvale
