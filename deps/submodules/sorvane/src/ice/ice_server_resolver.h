#pragma once

// Addresses of a TURN host for the browser path's relay list.

#include <string>
#include <vector>

namespace sorvane {

// At most four distinct numeric addresses, in the order the system resolver
// returned them; a literal address is returned as it is. Blocks for the
// lookup; a failure is logged and gives what was found (normally nothing).
std::vector<std::string> ResolveTurnServerAddresses(const std::string& host);

}  // namespace sorvane
