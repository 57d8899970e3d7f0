/*
 * Tracks which announcements were read or dismissed and builds the list to show. Entry points take
 * one mutex; helpers ending in Locked expect it held, and as it isn't recursive they must not call
 * an entry point. UpdateScope picks the server and device whose marks file applies. The caller
 * then polls RequestAnnouncements, sends what it returns and passes answers to
 * HandleAnnouncementsReply. A sweep of summaries first fills catalog_ with ids and revisions, then
 * full pages are fetched as far as the list needs them. Marks count only for the exact revision
 * they name.
 */
#include "announcements/announcement_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include "rtc/sorvane.h"

namespace brennvale {
namespace {

using nlohmann::json;
using Lock = std::lock_guard<std::mutex>;

constexpr uintmax_t kMaxReadStateBytes = 16 * 1024 * 1024;
constexpr int64_t kRequestTimeoutNs = 12'000'000'000;
constexpr int32_t kSummaryPage = 200;
constexpr int32_t kFullPage = 20;
// Offsets and totals are narrowed to int32_t further down; this bound, checked on arrival, keeps
// those casts from losing anything.
constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxUpdatedAt = 32503680000;  // the year 3000

// Gives a file name of fixed length in plain characters whatever the scope text contains. Each
// byte yields its high digit, then its low one: 0xA3 becomes "a3".
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw from dump
// instead.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A JSON integer (signed or unsigned) within [low, high].
bool IntegerIn(const json& value, int64_t low, int64_t high, int64_t* out) {
  // The parser stores non-negative numbers as unsigned, and is_number_integer is true for those
  // too, so this branch has to come first: a value above the int64_t range would otherwise be
  // converted before it is compared.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(high) || static_cast<int64_t>(v) < low) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < low || v > high) return false;
    *out = v;
    return true;
  }
  return false;
}

bool MemberIn(const json& object, const char* key, int64_t low, int64_t high, int64_t* out) {
  const auto it = object.find(key);
  return it != object.end() && IntegerIn(*it, low, high, out);
}

// Decimal ids > 0 mapped to revisions >= 1; other entries are skipped.
void ReadRevisions(const json& object, AnnouncementStore::RevisionMap& out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // Nineteen digits at most stay below 2^64, so stoull can't throw; the next check drops those
    // above the int64_t range. Leading zeros pass, so "01" is id 1.
    if (key.empty() || key.size() > 19 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const unsigned long long id = std::stoull(key);
    if (id == 0 || id > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) continue;
    int64_t revision = 0;
    if (!IntegerIn(it.value(), 1, std::numeric_limits<int64_t>::max(), &revision)) continue;
    out[static_cast<int64_t>(id)] = revision;
  }
}

json RevisionsJson(const AnnouncementStore::RevisionMap& map) {
  json out = json::object();
  for (const auto& [id, revision] : map) out[std::to_string(id)] = revision;
  return out;
}

// Missing or unusable members give 0. Ids and revisions are accepted from 1 up, so 0 matches no
// entry.
int64_t ItemInt(const json& item, const char* key) {
  const auto it = item.find(key);
  int64_t v = 0;
  return it != item.end() && IntegerIn(*it, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v)
             ? v
             : 0;
}

}  // namespace

void AnnouncementStore::SetDirectory(const std::filesystem::path& directory) {
  Lock lock(mutex_);
  directory_ = directory;
}

std::filesystem::path AnnouncementStore::file_path() {
  Lock lock(mutex_);
  return file_path_;
}

void AnnouncementStore::ClearListLocked() {
  // The initial record, but with a counter that keeps growing so a reader
  // that showed the old record copies again.
  const uint64_t revision = published_.state_revision;
  published_ = AnnouncementSnapshot{};
  published_.state_revision = revision;
}

void AnnouncementStore::UpdateScope(const std::string& host, int32_t port, const std::string& device_id) {
  Lock lock(mutex_);
  if (directory_.empty() || port <= 0 || host.empty() || device_id.empty()) return;
  // Asked on every tick: the same server and ID need no parse.
  if (scope_port_ == port && scope_host_ == host && scope_device_ == device_id) return;
  SorvaneSignalServerAddress address{};
  // An address that doesn't parse leaves the previous scope, its list and its marks in force.
  if (SorvaneParseSignalServerAddress(host.data(), host.size(), &address) != 0) return;
  std::string name = address.host;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!name.empty() && name.back() == '.') name.pop_back();
  // Lower-casing and dropping one final dot make "LocalHost." and "localhost" share a scope, and
  // so a file. Encoding the parts as a JSON array keeps their borders clear.
  const std::string scope = Dump(json::array({name + address.path, port, device_id}));
  // Remembered even if the scope turns out the same, so another spelling of the host is parsed
  // once and then caught by the early return above.
  scope_host_ = host;
  scope_port_ = port;
  scope_device_ = device_id;
  if (scope == scope_text_) return;
  scope_text_ = scope;
  file_path_ = directory_ / (Sha256Hex(scope_text_) + ".json");
  ClearListLocked();
  catalog_.clear();
  page_ids_.clear();
  page_items_.clear();
  catalog_revision_ = -1;
  visible_limit_ = kFullPage;
  // Needs file_path_ and scope_text_ of the new scope, as the file is found by the one and checked
  // against the other.
  LoadLocked();
  sweep_.clear();
  sweep_revision_ = -1;
  sweep_total_ = 0;
  full_pages_mode_ = 0;
  detail_id_ = 0;
  pending_request_id_.clear();
  published_.loading = false;
  // When offline nothing is asked for yet; SetOnline starts the sweep later.
  request_wanted_ = online_;
  ++published_.state_revision;
}

void AnnouncementStore::LoadLocked() {
  reads_.clear();
  dismissed_.clear();
  std::error_code ec;
  // A missing file sets ec and just means no marks. The size is checked before anything is read,
  // so an oversized file isn't pulled into memory.
  const uintmax_t size = std::filesystem::file_size(file_path_, ec);
  if (ec || size > kMaxReadStateBytes) return;
  std::ifstream in(file_path_, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json file = json::parse(text, nullptr, false);
  if (!file.is_object()) return;
  const auto scope = file.find("scope");
  const auto version = file.find("version");
  const auto reads = file.find("reads");
  int64_t v = 0;
  if (scope == file.end() || !scope->is_string() || scope->get_ref<const std::string&>() != scope_text_) return;
  // Version 1 is still read, and "dismissed" is optional below, so a file without it loads with
  // its read marks alone. SaveLocked writes version 2.
  if (version == file.end() || !IntegerIn(*version, 1, 2, &v)) return;
  if (reads == file.end() || !reads->is_object()) return;
  ReadRevisions(*reads, reads_);
  const auto dismissed = file.find("dismissed");
  if (dismissed != file.end() && dismissed->is_object()) ReadRevisions(*dismissed, dismissed_);
}

bool AnnouncementStore::SaveLocked(const RevisionMap& reads, const RevisionMap& dismissed) {
  if (file_path_.empty()) return false;
  std::error_code ec;
  // Its folder and file are the user's alone, like the rest of the cache.
  const bool made = std::filesystem::create_directories(directory_, ec);
  if (ec) return false;
  // Done just when the folder was created here; the permissions of one that already existed are
  // left as they are.
  if (made) std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, ec);
  const std::string text =
      Dump({{"version", 2}, {"scope", scope_text_}, {"reads", RevisionsJson(reads)}, {"dismissed", RevisionsJson(dismissed)}});
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::filesystem::path temporary = file_path_.string() + ".tmp-" + std::to_string(stamp);
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Closing flushes the buffer, so a write that fails that late, as on a full disk, still
      // shows in fail() below.
      out.close();
      written = !out.fail();
    }
  }
  if (written) {
    // Set while the file has its temporary name, so the marks file is never visible under its real
    // name with wider permissions.
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    written = !ec;
  }
  if (!written) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  // Replaces the old file in one step; up to here each failure leaves the previous marks file
  // untouched.
  std::filesystem::rename(temporary, file_path_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

bool AnnouncementStore::IsDismissedLocked(int64_t id, int64_t revision) {
  const auto it = dismissed_.find(id);
  return it != dismissed_.end() && it->second == revision;
}

// Counts over the whole catalog, not just the listed items, then writes "read" into each listed
// item. A mark for an older revision doesn't count, so an announcement read at 1 and published
// again at 2 is unread.
void AnnouncementStore::RecountLocked() {
  published_.visible_count = 0;
  published_.unread_count = 0;
  for (const auto& [id, revision] : catalog_) {
    if (IsDismissedLocked(id, revision)) continue;
    ++published_.visible_count;
    const auto read = reads_.find(id);
    if (read == reads_.end() || read->second != revision) ++published_.unread_count;
  }
  for (json& item : published_.catalog) {
    const auto read = reads_.find(ItemInt(item, "id"));
    item["read"] = read != reads_.end() && read->second == ItemInt(item, "revision");
  }
}

bool AnnouncementStore::MarkRead(int64_t id, int64_t revision) {
  Lock lock(mutex_);
  json* found = nullptr;
  for (json& item : published_.catalog) {
    if (ItemInt(item, "id") == id && ItemInt(item, "revision") == revision) {
      found = &item;
      break;
    }
  }
  if (!found) return false;
  const auto body = found->find("body");
  // An empty body asks for the detail. This comes before the check for already read and before the
  // save, so opening a read item again, or failing to save, still fetches the text.
  if (online_ && body != found->end() && body->is_string() && body->get_ref<const std::string&>().empty()) {
    detail_id_ = id;
    detail_revision_ = revision;
    request_wanted_ = true;
  }
  const auto read = found->find("read");
  if (read != found->end() && read->is_boolean() && read->get<bool>()) return true;
  // The change is made on a copy and taken over only once the file is written, so marks in memory
  // don't get ahead of the file when saving fails.
  RevisionMap copy = reads_;
  copy[id] = revision;
  const bool saved = SaveLocked(copy, dismissed_);
  if (saved) {
    reads_ = std::move(copy);
    published_.mark_read_failed = published_.dismiss_failed = false;
    RecountLocked();
  } else {
    published_.mark_read_failed = true;
  }
  ++published_.state_revision;
  return saved;
}

bool AnnouncementStore::MarkAllRead() {
  Lock lock(mutex_);
  // Negative until a sweep has finished in this scope; before that there is no complete set of ids
  // to mark.
  if (catalog_revision_ < 0) return false;
  RevisionMap copy = reads_;
  for (const auto& [id, revision] : catalog_)
    if (!IsDismissedLocked(id, revision)) copy[id] = revision;
  // Nothing new to mark, so neither the file nor the state counter is touched.
  if (copy == reads_) return true;
  const bool saved = SaveLocked(copy, dismissed_);
  if (saved) {
    reads_ = std::move(copy);
    published_.mark_read_failed = published_.dismiss_failed = false;
    RecountLocked();
  } else {
    published_.mark_read_failed = true;
  }
  ++published_.state_revision;
  return saved;
}

bool AnnouncementStore::Dismiss(int64_t id, int64_t revision) {
  Lock lock(mutex_);
  const bool listed = std::any_of(published_.catalog.begin(), published_.catalog.end(), [&](const json& item) {
    return ItemInt(item, "id") == id && ItemInt(item, "revision") == revision;
  });
  RevisionMap copy = dismissed_;
  copy[id] = revision;
  if (!listed || !SaveLocked(reads_, copy)) {
    published_.dismiss_failed = true;
    ++published_.state_revision;
    return false;
  }
  dismissed_ = std::move(copy);
  published_.mark_read_failed = published_.dismiss_failed = false;
  // While a sweep is under way a rebuild would switch to full pages and abandon it, so the
  // dismissed item is just taken out of the list and the sweep goes on.
  if (full_pages_mode_ == 0 && (!pending_request_id_.empty() || request_wanted_)) {
    json kept = json::array();
    for (json& item : published_.catalog)
      if (!IsDismissedLocked(ItemInt(item, "id"), ItemInt(item, "revision"))) kept.push_back(std::move(item));
    published_.catalog = std::move(kept);
    RecountLocked();
  } else {
    // A page asked for earlier may no longer be the one needed. With the id cleared its late reply
    // is ignored, and the rebuild decides which page to ask for.
    pending_request_id_.clear();
    published_.loading = false;
    RebuildLocked();
  }
  ++published_.state_revision;
  return true;
}

void AnnouncementStore::Reset() {
  // The directory and the request counter survive, so request ids aren't reused. Afterwards both
  // UpdateScope and SetOnline(true) are needed before anything is requested again.
  Lock lock(mutex_);
  ClearListLocked();
  ++published_.state_revision;
  scope_text_.clear();
  scope_host_.clear();
  scope_port_ = 0;
  scope_device_.clear();
  file_path_.clear();
  pending_request_id_.clear();
  reads_.clear();
  dismissed_.clear();
  catalog_.clear();
  sweep_.clear();
  page_ids_.clear();
  page_items_.clear();
  visible_limit_ = kFullPage;
  catalog_revision_ = -1;
  sweep_revision_ = -1;
  sweep_total_ = 0;
  full_pages_mode_ = 0;
  online_ = false;
  detail_id_ = 0;
  published_.loading = false;
  request_wanted_ = false;
}

AnnouncementSnapshot AnnouncementStore::Snapshot() {
  Lock lock(mutex_);
  return published_;
}

uint64_t AnnouncementStore::Revision() {
  Lock lock(mutex_);
  return published_.state_revision;
}

json AnnouncementStore::RequestAnnouncements(int64_t now_ns) {
  Lock lock(mutex_);
  if (!online_ || scope_text_.empty()) return nullptr;
  // A lapsed request is reported as failed and not repeated by itself: the wanted flag is cleared
  // too, so this call returns null. A restart of the sweep, for one, asks again.
  if (published_.loading && now_ns >= request_deadline_) {
    pending_request_id_.clear();
    request_wanted_ = false;
    published_.loading = false;
    published_.load_failed = true;
    ++published_.state_revision;
  }
  if (!request_wanted_) return nullptr;
  request_wanted_ = false;
  // A fresh number for each request lets HandleAnnouncementsReply ignore answers to those it has
  // given up.
  pending_request_id_ = std::to_string(++request_counter_);
  published_.loading = true;
  published_.load_failed = false;
  ++published_.state_revision;
  // Sent at 5 s, a request lapses at 17 s. The comparison avoids signed overflow when the clock
  // value is close to its maximum.
  request_deadline_ = now_ns > std::numeric_limits<int64_t>::max() - kRequestTimeoutNs
                          ? std::numeric_limits<int64_t>::max()
                          : now_ns + kRequestTimeoutNs;
  // A wanted detail goes ahead of the next page and is cleared as it is handed out, so it is asked
  // for once.
  if (detail_id_ != 0) {
    json request = {{"detail_id", detail_id_},
                    {"request_id", pending_request_id_},
                    {"revision", detail_revision_},
                    {"type", "announcements_list"}};
    detail_id_ = 0;
    return request;
  }
  // Entries swept so far double as the next offset: a catalog of 450 is asked for at 0, 200 and
  // 400. For full pages RebuildLocked has chosen the offset.
  const int64_t offset = full_pages_mode_ ? next_page_offset_ : static_cast<int64_t>(sweep_.size());
  return {{"offset", offset},
          {"request_id", pending_request_id_},
          {"summary_only", full_pages_mode_ == 0},
          {"type", "announcements_list"}};
}

void AnnouncementStore::FailLocked() {
  pending_request_id_.clear();
  request_wanted_ = false;
  published_.loading = false;
  published_.load_failed = true;
  ++published_.state_revision;
}

void AnnouncementStore::CancelRequest(const std::string& request_id) {
  Lock lock(mutex_);
  // An id that was already replaced or dropped is ignored, so a late cancel can't fail a newer
  // request.
  if (!pending_request_id_.empty() && request_id == pending_request_id_) FailLocked();
}

// Starts over with summaries but keeps catalog_ and the published list, so the user goes on seeing
// the old items until the new sweep is complete.
void AnnouncementStore::RestartSweepLocked() {
  detail_id_ = 0;
  sweep_.clear();
  sweep_revision_ = -1;
  sweep_total_ = 0;
  full_pages_mode_ = 0;
  pending_request_id_.clear();
  published_.loading = false;
  request_wanted_ = online_;
}

void AnnouncementStore::SetOnline(bool online) {
  Lock lock(mutex_);
  online_ = online;
  RestartSweepLocked();
}

void AnnouncementStore::OnAnnouncementsChanged(bool reset_pages) {
  Lock lock(mutex_);
  // Without this the cached pages stay, and the finished sweep keeps them if neither the catalog
  // revision nor its local flag has changed.
  if (reset_pages) {
    page_ids_.clear();
    page_items_.clear();
  }
  RestartSweepLocked();
}

void AnnouncementStore::LoadMore() {
  Lock lock(mutex_);
  // Refused while a request is open or wanted, after a failure, before the first finished sweep,
  // and when the list already reaches the last visible entry.
  if (!online_ || published_.loading || request_wanted_ || published_.load_failed || catalog_revision_ < 0 || visible_limit_ >= published_.visible_count)
    return;
  visible_limit_ += std::min(published_.visible_count - visible_limit_, kFullPage);
  RebuildLocked();
  ++published_.state_revision;
}

void AnnouncementStore::HandleAnnouncementsReply(const json& message) {
  Lock lock(mutex_);
  if (!message.is_object()) return;
  const auto request_id = message.find("request_id");
  if (request_id == message.end() || pending_request_id_.empty() || !request_id->is_string() ||
      request_id->get_ref<const std::string&>() != pending_request_id_)
    return;
  auto flag = [&](const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
  };
  // The answer will come later and not under this id, so the id is dropped and the deadline moved
  // out of reach. The list stays in the loading state until something such as
  // OnAnnouncementsChanged restarts the sweep.
  if (flag("pending_catalog")) {
    pending_request_id_.clear();
    request_deadline_ = std::numeric_limits<int64_t>::max();
    published_.loading = true;
    published_.load_failed = false;
    ++published_.state_revision;
    return;
  }
  // This reply isn't searched for the text. The stored page objects are dropped but their id order
  // is kept, so after a sweep with unchanged revision the pages are fetched again, this time for
  // their bodies.
  if (flag("body_ready")) {
    page_items_.clear();
    detail_id_ = 0;
    RestartSweepLocked();
    ++published_.state_revision;
    return;
  }
  if (message.contains("error")) return FailLocked();

  const bool full = full_pages_mode_ == 1;
  const int64_t limit = full ? kFullPage : kSummaryPage;
  int64_t offset = 0, total = 0, revision = 0;
  const auto summary_only = message.find("summary_only");
  const auto items = message.find("items");
  if (!MemberIn(message, "offset", 0, kMaxOffset, &offset) || !MemberIn(message, "total", 0, kMaxOffset, &total) ||
      !MemberIn(message, "catalog_revision", 0, std::numeric_limits<int64_t>::max(), &revision) ||
      summary_only == message.end() || !summary_only->is_boolean() || summary_only->get<bool>() != !full ||
      items == message.end() || !items->is_array() || static_cast<int64_t>(items->size()) > limit)
    return FailLocked();
  // A page must be exactly as long as its place requires: at offset 40 of 45 a full page has 5
  // items, neither more nor fewer. An empty catalog passes with 0 of 0.
  if (total < offset || static_cast<int64_t>(items->size()) != std::min(total - offset, limit)) return FailLocked();
  const int64_t known = full ? catalog_revision_ : sweep_revision_;
  // The catalog moved on between two pages. Pages of different revisions can't be joined, so the
  // sweep starts again, and this isn't reported as a failure.
  if (known >= 0 && revision != known) {
    RestartSweepLocked();
    return;
  }
  for (const json& item : *items) {
    int64_t id = 0, item_revision = 0, updated_at = 0;
    if (!item.is_object() || !MemberIn(item, "id", 1, std::numeric_limits<int64_t>::max(), &id) ||
        !MemberIn(item, "revision", 1, std::numeric_limits<int64_t>::max(), &item_revision))
      return FailLocked();
    if (full) {
      const auto title = item.find("title");
      const auto body = item.find("body");
      // A full item has to agree with the sweep on id and revision, or the list would show
      // something the counts and marks don't cover.
      const auto listed = catalog_.find(id);
      if (!MemberIn(item, "updated_at", 1, kMaxUpdatedAt, &updated_at) || title == item.end() || !title->is_string() ||
          title->get_ref<const std::string&>().size() > 240 || body == item.end() || !body->is_string() ||
          body->get_ref<const std::string&>().size() > 8000 || listed == catalog_.end() ||
          listed->second != item_revision)
        return FailLocked();
    }
  }
  pending_request_id_.clear();
  published_.loading = false;
  if (full) {
    // The page must be the one RebuildLocked asked for, since its offset becomes the key in the
    // page maps.
    if (total != static_cast<int64_t>(catalog_.size()) || offset != next_page_offset_) return FailLocked();
    std::vector<int64_t> ids;
    std::set<int64_t> seen;
    for (const json& item : *items) {
      const int64_t id = ItemInt(item, "id");
      if (!seen.insert(id).second) return FailLocked();
      ids.push_back(id);
    }
    page_ids_[static_cast<int32_t>(offset)] = std::move(ids);
    page_items_[static_cast<int32_t>(offset)] = *items;
  } else {
    // The first page fixes the revision and total that the rest of the sweep has to match.
    if (sweep_revision_ < 0) {
      sweep_revision_ = revision;
      sweep_total_ = static_cast<int32_t>(total);
    } else if (total != sweep_total_) {
      return FailLocked();
    }
    if (offset != static_cast<int64_t>(sweep_.size())) return FailLocked();
    for (const json& item : *items)
      if (!sweep_.emplace(ItemInt(item, "id"), ItemInt(item, "revision")).second) return FailLocked();
    // More summaries are needed. catalog_ is replaced only by a complete sweep, so counts and list
    // don't shrink to a partial one meanwhile.
    if (static_cast<int64_t>(sweep_.size()) < total) {
      request_wanted_ = true;
      ++published_.state_revision;
      return;
    }
    const bool local = flag("local_catalog");
    // Page order and contents belong to one catalog revision from one source; if either differs,
    // the cached pages no longer apply.
    if (revision != catalog_revision_ || local != local_catalog_) {
      page_ids_.clear();
      page_items_.clear();
    }
    local_catalog_ = local;
    catalog_ = std::move(sweep_);
    sweep_.clear();
    catalog_revision_ = revision;
    // Marks for withdrawn announcements are dropped in memory here; the file loses them with the
    // next successful save.
    std::erase_if(reads_, [&](const auto& entry) { return !catalog_.count(entry.first); });
    std::erase_if(dismissed_, [&](const auto& entry) { return !catalog_.count(entry.first); });
  }
  RebuildLocked();
  published_.load_failed = false;
  ++published_.state_revision;
}

// Builds the list from cached pages in server order until it holds enough visible items, and asks
// for the first page that is missing. With 45 entries, number 5 dismissed and a limit of 20, the
// page at offset 0 gives just 19, so the one at 20 is requested for the last item. Each arriving
// page leads back here, so pages are fetched one at a time.
void AnnouncementStore::RebuildLocked() {
  RecountLocked();
  const int32_t count = std::min(published_.visible_count, visible_limit_);
  full_pages_mode_ = 1;
  request_wanted_ = false;
  json list = json::array();
  std::set<int32_t> used;
  std::set<int64_t> in_list;
  if (count > 0) {
    int32_t visible_seen = 0;
    for (int64_t o = 0; o < static_cast<int64_t>(catalog_.size()); o += kFullPage) {
      const int32_t offset = static_cast<int32_t>(o);
      const auto ids = page_ids_.find(offset);
      if (ids == page_ids_.end()) {
        next_page_offset_ = offset;
        request_wanted_ = online_;
        break;
      }
      std::set<int64_t> wanted;
      for (const int64_t id : ids->second) {
        const auto listed = catalog_.find(id);
        if (listed == catalog_.end() || IsDismissedLocked(id, listed->second)) continue;
        if (visible_seen < count) wanted.insert(id);
        ++visible_seen;
      }
      // Nothing on this page belongs in the list, for instance when all of it is dismissed. Its
      // objects are freed but its ids stay, so the page needn't be fetched to know that.
      if (wanted.empty()) {
        page_items_.erase(offset);
        continue;
      }
      used.insert(offset);
      const auto objects = page_items_.find(offset);
      // The ids are known but the objects were freed or dropped, so this page has to be fetched
      // again.
      if (objects == page_items_.end()) {
        next_page_offset_ = offset;
        request_wanted_ = online_;
        break;
      }
      for (const json& item : objects->second) {
        const int64_t id = ItemInt(item, "id");
        if (!wanted.count(id)) continue;
        list.push_back(item);
        in_list.insert(id);
      }
      if (static_cast<int32_t>(list.size()) >= count) break;
    }
  }
  // Once the list is complete, the objects of pages it doesn't use are freed; their ids stay in
  // page_ids_ for later rebuilds.
  if (static_cast<int32_t>(list.size()) >= count) {
    for (auto it = page_items_.begin(); it != page_items_.end();) it = used.count(it->first) ? std::next(it) : page_items_.erase(it);
  } else {
    // A page is still missing: keep what was shown until it arrives.
    for (const json& item : published_.catalog) {
      if (static_cast<int32_t>(list.size()) >= count) break;
      const int64_t id = ItemInt(item, "id");
      const int64_t revision = ItemInt(item, "revision");
      const auto listed = catalog_.find(id);
      // An old item is carried over only if it isn't listed yet and is still in the catalog at the
      // same revision and not dismissed, so no outdated or duplicate item fills the gap.
      if (in_list.count(id) || listed == catalog_.end() || listed->second != revision || IsDismissedLocked(id, revision))
        continue;
      list.push_back(item);
      in_list.insert(id);
    }
  }
  published_.catalog = std::move(list);
  published_.loaded = true;
  // Counted again because the list is new: its items came from the pages without a current "read"
  // value.
  RecountLocked();
}

}  // namespace brennvale
