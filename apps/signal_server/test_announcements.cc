/*
 * Turns a JSON catalog file into the messages that offer it to a client. Loading checks just the
 * outer shape and yields either a catalog or an error text. The two builders then work from that
 * catalog without changing it: one cuts it into pages of summaries without bodies, the other looks
 * up a single body by id and revision. Both count on the loader having made sure that every item
 * is an object.
 */
#include "signal_server/test_announcements.h"

#include <fstream>
#include <limits>
#include <set>

namespace brennvale::signal_server {
namespace {

using nlohmann::json;

bool PositiveInteger(const json& object, const char* key, int64_t low) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  // The parser stores non-negative integers as unsigned, so this branch must come first: a value
  // above the int64_t maximum is refused here instead of wrapping negative in the cast.
  if (it->is_number_unsigned())
    return it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
           static_cast<int64_t>(it->get<uint64_t>()) >= low;
  return it->is_number_integer() && it->get<int64_t>() >= low;
}

bool StringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::optional<TestAnnouncementCatalog> LoadTestAnnouncements(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read announcement catalog " + path;
    return std::nullopt;
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the next check.
  const json file = json::parse(in, nullptr, false);
  // Items the client would refuse are kept: tests publish them on purpose.
  if (!file.is_object() || !StringMember(file, "catalog_id") || !PositiveInteger(file, "catalog_revision", 0) ||
      !file.contains("items") || !file["items"].is_array()) {
    *error = "announcement catalog " + path + " needs catalog_id, catalog_revision and items";
    return std::nullopt;
  }
  // erase and value, called on the items later, throw on anything but an object.
  for (const json& item : file["items"]) {
    if (!item.is_object()) {
      *error = "announcement catalog " + path + ": every item is an object";
      return std::nullopt;
    }
  }
  TestAnnouncementCatalog catalog;
  catalog.catalog_id = file["catalog_id"].get<std::string>();
  catalog.revision = file["catalog_revision"].get<int64_t>();
  catalog.items = file["items"];
  return catalog;
}

std::vector<json> AnnouncementCatalogPages(const TestAnnouncementCatalog& catalog) {
  std::vector<json> pages;
  const size_t count = catalog.items.size();
  // The offset == 0 test gives an empty catalog its one page. 70 items give offsets 0, 32 and 64,
  // and 64 + 32 >= 70 marks the last; 64 items end at offset 32, with no empty page after it.
  for (size_t offset = 0; offset == 0 || offset < count; offset += kAnnouncementPageItems) {
    json items = json::array();
    for (size_t i = offset; i < count && i < offset + kAnnouncementPageItems; ++i) {
      json summary = catalog.items[i];
      summary.erase("body");
      items.push_back(std::move(summary));
    }
    pages.push_back({{"type", "announcement_catalog"},
                     {"catalog_revision", catalog.revision},
                     {"offset", offset},
                     {"last", offset + kAnnouncementPageItems >= count},
                     {"items", std::move(items)}});
  }
  return pages;
}

json AnnouncementBodyReply(const TestAnnouncementCatalog& catalog, const json& request) {
  const auto request_id = request.find("request_id");
  if (request_id == request.end() || !request_id->is_string()) return nullptr;
  json reply = {{"type", "announcement_body"}, {"request_id", *request_id}};
  const auto id = request.find("id");
  const auto revision = request.find("revision");
  if (id == request.end() || revision == request.end()) return reply;
  reply["id"] = *id;
  reply["revision"] = *revision;
  for (const json& item : catalog.items) {
    // A matching item without a string body is passed over, so the reply stays without one.
    if (item.value("id", json()) == *id && item.value("revision", json()) == *revision && StringMember(item, "body")) {
      reply["body"] = item["body"];
      break;
    }
  }
  return reply;
}

}  // namespace brennvale::signal_server
