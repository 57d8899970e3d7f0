#pragma once

// The service status a host reports for an outgoing session: whether its
// service is available and which interactive stage its desktop is in. The
// session record holds one of these.

#include <mutex>
#include <string>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

struct RemoteServiceStatus {
  std::mutex unlock_lock;  // also guards the unlock prompt's state
  bool interactive_input_allowed GUARDED_BY(unlock_lock) = true;
  int unlock_state GUARDED_BY(unlock_lock) = 0;
  std::string unlock_text GUARDED_BY(unlock_lock);

  bool received = false;
  bool available = false;
  std::string stage;
};

void RecordServiceStatus(RemoteServiceStatus& status, bool available, const std::string& interactive_stage);
// 0 nothing to show, 1 service unavailable, 2 lock screen, 3 credential
// prompt, 4 secure desktop.
int ServiceStage(const RemoteServiceStatus& status);
void ResetServiceStatus(RemoteServiceStatus& status);

}  // namespace brennvale
