/*
 * Keeps a local copy of an announcement catalog, one file per url and user, and stands between a
 * client that asks for announcements and the service that publishes them. AddLoginFields selects
 * the account and loads its file, and ReadLoginResponse turns syncing on if the service's answer
 * is acceptable; until then both message handlers decline everything. After that, list requests
 * are answered from memory, bodies not yet held are requested from the service, and catalog pages
 * are gathered aside until the last one replaces the list. The entry points that touch this state
 * take mutex_, and the helpers they call rely on it being held.
 */
#include "pc/announcement_catalog.h"

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <system_error>

#include "pc/json_members.h"

namespace sorvane {

namespace {

using nlohmann::json;

// A list request with a larger offset is invalid, while one within this bound but past the end is
// moved back to the last page.
constexpr int64_t kMaxListOffset = 2147483647;

// Ids and addresses come from outside as bytes; a text that is not UTF-8
// must not make serialising throw.
std::string Compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool AtLeast(const json& message, const char* name, int64_t minimum, int64_t& out) {
  return IntegerMember(message, name, out) && out >= minimum;
}

bool StringOfAtMost(const json& message, const char* name, size_t max_bytes) {
  // The type check must come first, since operator[] on a const json needs the key to exist. The
  // limit counts bytes, not characters.
  return IsStringMember(message, name) && message[name].get_ref<const std::string&>().size() <= max_bytes;
}

// id, revision and updated_at at least 1 and a bounded title.
bool IsValidSummary(const json& item) {
  int64_t value = 0;
  return item.is_object() && AtLeast(item, "id", 1, value) && AtLeast(item, "revision", 1, value) &&
         AtLeast(item, "updated_at", 1, value) &&
         StringOfAtMost(item, "title", AnnouncementCatalog::kMaxTitleBytes);
}

// The body is optional because catalog pages store summaries, and a body is added only once it has
// been fetched.
bool IsValidStoredItem(const json& item) {
  return IsValidSummary(item) &&
         (!item.contains("body") || StringOfAtMost(item, "body", AnnouncementCatalog::kMaxBodyBytes));
}

// Call this only on items that passed validation, as get would throw on an id of another type.
// Duplicates matter because index_ can point to just one item per id.
bool HasDuplicateIds(const json& items) {
  std::set<int64_t> seen;
  for (const auto& item : items) {
    if (!seen.insert(item["id"].get<int64_t>()).second) return true;
  }
  return false;
}

bool IsValidCatalogId(const json& message) {
  return IsStringMember(message, "catalog_id") &&
         message["catalog_id"].get_ref<const std::string&>().size() ==
             AnnouncementCatalog::kCatalogIdBytes;
}

// A missing, unreadable or oversized file gives nullopt, which LoadFile treats as having no stored
// catalog.
std::optional<std::string> ReadBoundedFile(const std::filesystem::path& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > AnnouncementCatalog::kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.reserve(static_cast<size_t>(size));
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The file may have grown since its size was read.
  if (in.bad() || text.size() > AnnouncementCatalog::kMaxFileBytes) return std::nullopt;
  return text;
}

// Writes through a temporary file so a failed write never replaces a good one.
void WriteReplacing(const std::filesystem::path& path, const std::string& text) {
  std::random_device random("/dev/urandom");
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(static_cast<uint32_t>(random())) + ".tmp";
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Closing before the check lets an error from the final flush show up in the stream state.
      out.close();
    }
    if (!out) {
      std::filesystem::remove(temporary, error);
      return;
    }
  }
  std::filesystem::rename(temporary, path, error);
  if (error) std::filesystem::remove(temporary, error);
}

}  // namespace

AnnouncementCatalog::AnnouncementCatalog(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

// Gives 64 hex digits and ".json", 69 characters in all; a byte 0xaf becomes "af".
std::string AnnouncementCatalog::FileNameForScope(const std::string& scope) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(scope.data()), scope.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(2 * sizeof digest + 5);
  for (unsigned char byte : digest) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0f]);
  }
  return name + ".json";
}

void AnnouncementCatalog::SetScope(const std::string& url, const std::string& user_id) {
  // The JSON array keeps the boundary between the two texts, so "ab" with "c" and "a" with "bc"
  // give different scopes.
  const std::string scope = Compact(json::array({url, user_id}));
  // Logging in again to the same account keeps the catalog in memory and does not reread the file.
  if (scope == scope_) return;
  scope_ = scope;
  file_path_.clear();
  catalog_id_.clear();
  SetItems(-1, json::array());
  // Without a user id file_path_ stays empty, which makes Save do nothing.
  if (user_id.empty()) return;
  // The name is a digest, so no remote text reaches the path.
  file_path_ = directory_ / FileNameForScope(scope_);
  LoadFile();
}

// Loads all or nothing: each check comes before the first assignment, so a rejected file leaves
// the empty catalog at revision -1 that SetScope has just set. The stored scope must also equal
// the current one.
void AnnouncementCatalog::LoadFile() {
  const auto text = ReadBoundedFile(file_path_);
  if (!text) return;
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
  // below.
  const json file = json::parse(*text, nullptr, false);
  int64_t revision = -1;
  if (!file.is_object() || !IsValidCatalogId(file) || !AtLeast(file, "catalog_revision", 0, revision) ||
      !IsStringMember(file, "scope") || file["scope"].get_ref<const std::string&>() != scope_) {
    return;
  }
  const auto items = file.find("items");
  if (items == file.end() || !items->is_array() ||
      !std::all_of(items->begin(), items->end(), IsValidStoredItem) || HasDuplicateIds(*items)) {
    return;
  }
  catalog_id_ = file["catalog_id"].get<std::string>();
  SetItems(revision, *items);
}

// Replaces list, revision and index together. index_ maps an id to its position in items_, so
// adding, removing or reordering items elsewhere would leave it stale; changing a body in place
// does not. Revision -1 stands for having no catalog.
void AnnouncementCatalog::SetItems(int64_t revision, json items) {
  revision_ = revision;
  items_ = std::move(items);
  index_.clear();
  for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i]["id"].get<int64_t>(), i);
}

void AnnouncementCatalog::Save() {
  if (file_path_.empty() || revision_ < 0) return;
  json file = {{"catalog_id", catalog_id_},
               {"catalog_revision", revision_},
               {"items", items_},
               {"scope", scope_}};
  std::string text = Compact(file);
  if (text.size() > kMaxFileBytes) {
    // Bodies are dropped from the copy being written, not from items_, so they stay usable in this
    // run and can be fetched again after a reload. If the summaries alone are too large, the
    // earlier file is left as it is.
    for (auto& item : file["items"]) item.erase("body");
    text = Compact(file);
    if (text.size() > kMaxFileBytes) return;
  }
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) return;
  WriteReplacing(file_path_, text);
}

void AnnouncementCatalog::AddLoginFields(json& login, const std::string& url,
                                         const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // The scope is set first so that the id and revision added below belong to this account. With
  // nothing stored, the login carries revision -1 and no catalog_id.
  SetScope(url, user_id);
  synced_ = false;
  pending_items_ = json::array();
  pending_revision_ = -1;
  login["announcement_sync_version"] = kSyncVersion;
  if (!catalog_id_.empty()) login["catalog_id"] = catalog_id_;
  login["catalog_revision"] = revision_;
}

void AnnouncementCatalog::ReadLoginResponse(const json& response, const std::string& url,
                                            const std::string& user_id) {
  std::lock_guard lock(mutex_);
  SetScope(url, user_id);
  int64_t revision = -1;
  // The service's revision is only checked here, not stored; revision_ changes when a full set of
  // pages has arrived.
  synced_ = response.is_object() &&
            IntegerMemberEquals(response, "announcement_sync_version", kSyncVersion) &&
            AtLeast(response, "catalog_revision", 0, revision) && IsValidCatalogId(response);
  if (!synced_) return;
  const std::string catalog_id = response["catalog_id"].get<std::string>();
  // A revision has meaning only within its own catalog, so a new id discards the items held for
  // the old one.
  if (catalog_id != catalog_id_) {
    catalog_id_ = catalog_id;
    SetItems(-1, json::array());
  }
}

// False means the message is not for this catalog, and neither output is written. On true this
// call has filled either reply, for the client, or to_service, for the remote side.
bool AnnouncementCatalog::HandleOutgoingMessage(const json& message,
                                                std::optional<json>& to_service,
                                                std::optional<json>& reply) {
  std::lock_guard lock(mutex_);
  if (!synced_ || !message.is_object() || OptionalString(message, "type") != "announcements_list" ||
      !StringOfAtMost(message, "request_id", kMaxRequestIdBytes)) {
    return false;
  }
  const std::string request_id = message["request_id"].get<std::string>();
  reply = json{{"type", "announcements"}, {"request_id", request_id}};
  if (!message.contains("detail_id")) {
    int64_t offset = 0;
    const auto summary_only = message.find("summary_only");
    if (revision_ == -1) {
      (*reply)["pending_catalog"] = true;
    } else if (IntegerMember(message, "offset", offset) && offset >= 0 && offset <= kMaxListOffset &&
               summary_only != message.end() && summary_only->is_boolean()) {
      reply = BuildListReply(message);
    } else {
      (*reply)["error"] = "invalid_request";
    }
    return true;
  }
  int64_t id = 0;
  int64_t revision = 0;
  auto it = index_.end();
  // Id and revision must both match the held item, so a request for an outdated revision gets the
  // unavailable error.
  if (AtLeast(message, "detail_id", 1, id) && AtLeast(message, "revision", 1, revision)) {
    it = index_.find(id);
  }
  if (it == index_.end() || items_[it->second]["revision"].get<int64_t>() != revision) {
    (*reply)["error"] = "announcement_unavailable";
    return true;
  }
  const json& item = items_[it->second];
  if (item.contains("body")) {
    (*reply)["body_ready"] = true;
    return true;
  }
  // The service's answer comes back through HandleBody, which uses the same request_id to reply to
  // the client.
  to_service = json{{"type", "announcement_body"},
                    {"request_id", request_id},
                    {"id", item["id"]},
                    {"revision", item["revision"]}};
  reply.reset();
  return true;
}

json AnnouncementCatalog::BuildListReply(const json& request) {
  const bool summary_only = request.value("summary_only", false);
  const int64_t limit = summary_only ? kSummaryPageLimit : kFullPageLimit;
  const auto total = static_cast<int64_t>(items_.size());
  // With a limit of 10 and 25 items the last page starts at (24 / 10) * 10 = 20, so offset 40
  // becomes 20. A smaller offset such as 7 is kept and not rounded to a page start.
  const int64_t last_page_start = total == 0 ? 0 : ((total - 1) / limit) * limit;
  const int64_t offset = std::min(request["offset"].get<int64_t>(), last_page_start);
  json page = json::array();
  for (int64_t i = offset; i < std::min(offset + limit, total); ++i) {
    const json& item = items_[static_cast<size_t>(i)];
    if (summary_only) {
      page.push_back({{"id", item["id"]}, {"revision", item["revision"]}});
      continue;
    }
    json full = item;
    // Filled in the copy only; a body member in items_ would mark the text as already fetched.
    if (!full.contains("body")) full["body"] = "";
    full["published"] = true;
    page.push_back(std::move(full));
  }
  return {{"type", "announcements"},  {"request_id", request["request_id"]},
          {"local_catalog", true},    {"catalog_revision", revision_},
          {"summary_only", summary_only}, {"limit", limit},
          {"total", total},           {"offset", offset},
          {"items", std::move(page)}};
}

bool AnnouncementCatalog::HandleIncomingMessage(const json& message, std::optional<json>& reply) {
  std::lock_guard lock(mutex_);
  if (!synced_) return false;
  const std::string type = OptionalString(message, "type");
  if (type == "announcement_body") return HandleBody(message, reply);
  if (type == "announcement_catalog") {
    HandleCatalogPage(message, reply);
    return true;
  }
  return false;
}

bool AnnouncementCatalog::HandleBody(const json& message, std::optional<json>& reply) {
  // Without a usable request_id no reply could be matched to its request, so the message is
  // consumed silently.
  if (!StringOfAtMost(message, "request_id", kMaxRequestIdBytes)) return true;
  reply = json{{"type", "announcements"}, {"request_id", message["request_id"]}};
  int64_t id = 0;
  int64_t revision = 0;
  if (AtLeast(message, "id", 1, id) && AtLeast(message, "revision", 1, revision) &&
      StringOfAtMost(message, "body", kMaxBodyBytes)) {
    auto it = index_.find(id);
    // A body that arrives after the catalog has moved to another revision is not stored, and the
    // client is told it is unavailable.
    if (it != index_.end() && items_[it->second]["revision"].get<int64_t>() == revision) {
      items_[it->second]["body"] = message["body"];
      Save();
      (*reply)["body_ready"] = true;
      return true;
    }
  }
  (*reply)["error"] = "announcement_unavailable";
  return true;
}

void AnnouncementCatalog::HandleCatalogPage(const json& message, std::optional<json>& reply) {
  int64_t revision = 0;
  int64_t offset = 0;
  const auto last = message.find("last");
  const auto items = message.find("items");
  if (!AtLeast(message, "catalog_revision", 0, revision) || !AtLeast(message, "offset", 0, offset) ||
      last == message.end() || !last->is_boolean() || items == message.end() || !items->is_array() ||
      items->size() > kMaxPageItems) {
    return;
  }
  // Offset 0 starts the collection over, dropping pages gathered so far, so the service can
  // restart a transfer at any time.
  if (offset == 0) {
    pending_items_ = json::array();
    pending_revision_ = revision;
  }
  // Pages arrive in order, without gaps or repeats.
  if (revision != pending_revision_ || offset != static_cast<int64_t>(pending_items_.size())) return;
  for (const auto& item : *items) {
    if (!IsValidSummary(item)) break;
    pending_items_.push_back({{"id", item["id"]},
                              {"revision", item["revision"]},
                              {"updated_at", item["updated_at"]},
                              {"title", item["title"]}});
  }
  // Until the last page arrives items_ stays as it was, so list requests are answered from the
  // previous catalog.
  if (!last->get<bool>()) return;
  if (HasDuplicateIds(pending_items_)) {
    pending_items_ = json::array();
    pending_revision_ = -1;
    return;
  }
  // Carries bodies over from the old list, which must happen before SetItems replaces items_ and
  // index_. If id 7 is held at revision 3 with a body, a new entry at revision 3 keeps it, while
  // one at revision 4 has to be fetched again.
  for (auto& item : pending_items_) {
    auto it = index_.find(item["id"].get<int64_t>());
    if (it == index_.end()) continue;
    const json& stored = items_[it->second];
    if (stored["revision"] == item["revision"] && stored.contains("body")) item["body"] = stored["body"];
  }
  SetItems(pending_revision_, std::move(pending_items_));
  pending_items_ = json::array();
  // Page revisions are at least 0, so -1 matches none, and later pages are ignored until one with
  // offset 0 comes.
  pending_revision_ = -1;
  Save();
  reply = json{{"type", "announcements_changed"}, {"reset_pages", true}};
}

std::filesystem::path AnnouncementCatalog::FilePath() {
  std::lock_guard lock(mutex_);
  return file_path_;
}

std::string AnnouncementCatalog::CatalogId() {
  std::lock_guard lock(mutex_);
  return catalog_id_;
}

// Gives -1 while no catalog is held, the same value AddLoginFields sends.
int64_t AnnouncementCatalog::CatalogRevision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

size_t AnnouncementCatalog::ItemCount() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// False from AddLoginFields until ReadLoginResponse accepts an answer.
bool AnnouncementCatalog::Synced() {
  std::lock_guard lock(mutex_);
  return synced_;
}

}  // namespace sorvane
