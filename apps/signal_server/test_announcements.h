#pragma once

// A test option of the server: an announcement catalog read from a JSON file
// ({"catalog_id": 32 characters, "catalog_revision": N, "items": [{"id",
// "revision", "updated_at", "title", "body"}]}), offered to clients that log
// in with announcement sync, sent in pages and answered body by body. The
// file is read again at every such login, so a test can publish a new
// revision and reconnect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brennvale::signal_server {

// What the server sends in one "announcement_catalog" message at most.
inline constexpr size_t kAnnouncementPageItems = 32;

struct TestAnnouncementCatalog {
  std::string catalog_id;
  int64_t revision = 0;
  nlohmann::json items = nlohmann::json::array();  // full items, bodies included
};

std::optional<TestAnnouncementCatalog> LoadTestAnnouncements(const std::string& path, std::string* error);

// The catalog's summaries as "announcement_catalog" pages, the last one
// marked; an empty catalog is one empty last page.
std::vector<nlohmann::json> AnnouncementCatalogPages(const TestAnnouncementCatalog& catalog);

// The answer to a client's "announcement_body": the body when id and
// revision name an item, else the message without one (which the client
// takes as unavailable). Null when the request has no usable request_id.
nlohmann::json AnnouncementBodyReply(const TestAnnouncementCatalog& catalog, const nlohmann::json& request);

}  // namespace brennvale::signal_server
