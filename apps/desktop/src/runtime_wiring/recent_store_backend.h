#pragma once

// The recent-connection store behind its two users: the session runtime's
// seam and the settings manager's store factory.

#include <memory>

#include "runtime/runtime_services.h"
#include "settings/settings_sources.h"

namespace brennvale {

class Thumbnail;

namespace runtime_wiring {

// Null without a store: the runtime then remembers nothing.
std::shared_ptr<runtime::Thumbnail> MakeRuntimeRecentStore(std::shared_ptr<brennvale::Thumbnail> store);

// The store that a store made by the factory below wraps, or null.
std::shared_ptr<brennvale::Thumbnail> UnderlyingRecentStore(const std::shared_ptr<RecentConnectionStore>& store);

// Creates real stores; records listed from one store and written into another
// keep their passwords and fields the settings manager does not see.
std::unique_ptr<RecentConnectionStoreFactory> MakeRecentConnectionStoreFactory();

}  // namespace runtime_wiring
}  // namespace brennvale
