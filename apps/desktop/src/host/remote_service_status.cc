#include "host/remote_service_status.h"

namespace brennvale {

namespace {
bool BlocksInput(const std::string& stage) {
  return stage == "lock-screen" || stage == "credential-ui" || stage == "secure-desktop";
}
}  // namespace

void RecordServiceStatus(RemoteServiceStatus& status, bool available, const std::string& interactive_stage) {
  {
    std::lock_guard lock(status.unlock_lock);
    status.interactive_input_allowed = !BlocksInput(interactive_stage);
  }
  status.received = true;
  status.available = available;
  status.stage = interactive_stage;
}

int ServiceStage(const RemoteServiceStatus& status) {
  if (!status.received) return 0;
  if (!status.available) return 1;
  if (status.stage == "lock-screen") return 2;
  if (status.stage == "credential-ui") return 3;
  if (status.stage == "secure-desktop") return 4;
  return 0;
}

void ResetServiceStatus(RemoteServiceStatus& status) {
  {
    std::lock_guard lock(status.unlock_lock);
    status.unlock_state = 0;
    status.unlock_text.clear();
    status.interactive_input_allowed = true;
  }
  status.received = false;
  status.available = false;
  status.stage.clear();
}

}  // namespace brennvale
