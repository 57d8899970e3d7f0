#pragma once

// The runtime's input records to the wired ones and back, for the kinds the
// host applies (other kinds keep only their type).

#include "remote_action/remote_action.h"
#include "runtime_wiring/wired_types.h"

namespace brennvale::runtime_wiring {

WiredAction ToWired(const RemoteAction& action);
RemoteAction FromWired(const WiredAction& action);

}  // namespace brennvale::runtime_wiring
