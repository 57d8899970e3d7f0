#include "file_browser/file_browser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>


namespace brennvale {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kMaxFieldBytes = 4096;
constexpr size_t kMaxPrepareItems = 64;
constexpr size_t kBatchItems = 32;
constexpr size_t kBatchBytes = 44000;
constexpr size_t kMaxAcceptedPage = 2000;
constexpr size_t kMaxCursor = 64;
constexpr char kStagingPrefix[] = ".brennvale-";

std::string Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool LessFolded(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool EntryBefore(const json& a, const json& b) {
  const bool da = a.value("directory", false), db = b.value("directory", false);
  if (da != db) return da;
  const std::string& na = a["name"].get_ref<const std::string&>();
  const std::string& nb = b["name"].get_ref<const std::string&>();
  if (LessFolded(na, nb)) return true;
  if (LessFolded(nb, na)) return false;
  return na < nb;
}

bool IsWindowsPath(const std::string& path) {
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return true;
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

bool IsUnsigned32(const json& value) {
  return value.is_number_unsigned() ? value.get<uint64_t>() <= 0xffffffffull
                                    : value.is_number_integer() && value.get<int64_t>() >= 0 &&
                                          value.get<int64_t>() <= 0xffffffffll;
}

std::string Home() {
  if (const char* home = std::getenv("HOME")) return home;
  std::error_code error;
  return fs::current_path(error).string();
}

}  // namespace

FileBrowser::FileBrowser(Callbacks callbacks) : callbacks_(std::move(callbacks)), worker_([this] { Run(); }) {}

FileBrowser::~FileBrowser() { Stop(); }

int64_t FileBrowser::Now() const {
  if (callbacks_.clock) return callbacks_.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FileBrowser::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    for (auto& [id, listing] : listings_) listing->cancelled = true;
    listings_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool FileBrowser::Post(const std::string& peer, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || jobs_.size() >= kMaxJobs) return false;
    jobs_.push_back(Job{peer, generations_[peer], std::move(work)});
  }
  wake_.notify_all();
  return true;
}

void FileBrowser::Run() {
  while (true) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return stopping_ || !jobs_.empty(); };
      if (callbacks_.clock) {
        // A clock of the caller's cannot be waited on: it is read again
        // every 250 ms.
        wake_.wait_for(lock, std::chrono::milliseconds(250), ready);
      } else {
        // Every deadline is set by a job on this thread: until the nearest
        // one, or the next job, there is nothing to do.
        std::optional<int64_t> due;
        for (const auto& [key, kept] : kept_) due = std::min(due.value_or(kept.deadline_ns), kept.deadline_ns);
        for (const auto& [id, request] : pending_) {
          due = std::min(due.value_or(request.deadline_ns), request.deadline_ns);
        }
        if (due)
          wake_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(*due - Now(), 0)), ready);
        else
          wake_.wait(lock, ready);
      }
      if (stopping_) return;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) {
      bool run = false;
      {
        std::lock_guard lock(mutex_);
        run = !stopping_ && generations_[job->peer] == job->generation;
      }
      if (run) {
        current_peer_ = job->peer;
        current_generation_ = job->generation;
        try {
          job->work();
        } catch (...) {
          // A failing job must not take the worker down.
        }
      }
    }
    SweepDeadlines();
  }
}

void FileBrowser::SweepDeadlines() {
  const int64_t now = Now();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& entry) { return entry.second.deadline_ns <= now; });
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline_ns > now) {
      ++it;
      continue;
    }
    PendingRequest request = std::move(it->second);
    it = pending_.erase(it);
    if (!IsCurrent(request.peer, request.generation)) continue;
    current_peer_ = request.peer;
    current_generation_ = request.generation;
    try {
      request.done(MakeError("timeout"));
    } catch (...) {
    }
  }
}

void FileBrowser::Disconnect(const std::string& peer) {
  {
    std::lock_guard lock(mutex_);
    ++generations_[peer];
    events_.erase(peer);
    for (auto it = listings_.begin(); it != listings_.end();) {
      if (it->second->peer == peer) {
        it->second->cancelled = true;
        it = listings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Post(peer, [this, peer] {
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.peer == peer; });
    std::erase_if(downloads_, [&](const auto& entry) { return entry.second.peer == peer; });
    {
      std::lock_guard lock(mutex_);
      std::erase_if(kept_, [&](const auto& entry) { return entry.first.first == peer; });
    }
    PushEvent(peer, 0, MakeError("disconnected"));
  });
}

uint64_t FileBrowser::GenerationOf(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(peer);
  return it == generations_.end() ? 0 : it->second;
}

bool FileBrowser::IsCurrent(const std::string& peer, uint64_t generation) {
  std::lock_guard lock(mutex_);
  return generations_[peer] == generation;
}

bool FileBrowser::Stale(const std::string& peer) {
  std::lock_guard lock(mutex_);
  return stopping_ || generations_[peer] != current_generation_;
}

std::vector<FileBrowser::Event> FileBrowser::TakeEvents(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(peer);
  if (it == events_.end()) return {};
  std::vector<Event> out(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
  it->second.clear();
  return out;
}

size_t FileBrowser::KeptListings(const std::string& peer) {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(kept_.begin(), kept_.end(), [&](const auto& entry) { return entry.first.first == peer; }));
}

uint32_t FileBrowser::NextId() {
  uint32_t id = 0;
  while (id == 0) id = next_id_.fetch_add(1);
  return id;
}

uint32_t FileBrowser::NextFileId() {
  if (callbacks_.next_file_id) return callbacks_.next_file_id();
  uint32_t id = 0;
  while (id == 0) id = next_file_id_.fetch_add(1);
  return id;
}

bool FileBrowser::Send(const std::string& peer, json message) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || (peer == current_peer_ && generations_[peer] != current_generation_)) return false;
  }
  message["type"] = "file_browser";
  message["version"] = 1;
  return callbacks_.send && callbacks_.send(peer, message);
}

void FileBrowser::SendRequest(const std::string& peer, json request, std::function<void(const json&)> done) {
  if (pending_.size() >= kMaxPending) {
    done(MakeError("busy"));
    return;
  }
  const uint32_t id = NextId();
  request["id"] = id;
  pending_[id] = PendingRequest{peer, current_generation_, Now() + kRequestTimeoutNs, done};
  if (!Send(peer, std::move(request))) {
    pending_.erase(id);
    done(MakeError("disconnected"));
  }
}

void FileBrowser::PushEvent(const std::string& peer, uint32_t id, json event) {
  std::lock_guard lock(mutex_);
  std::deque<Event>& queue = events_[peer];
  if (id != 0) {
    for (Event& queued : queue) {
      if (queued.first == id && queued.second.is_object() && queued.second.value("loading", false)) {
        queued.second = std::move(event);
        return;
      }
    }
  }
  if (queue.size() >= kMaxEvents) return;
  queue.emplace_back(id, std::move(event));
}

void FileBrowser::EmitResult(const std::string& peer, json result, bool as_notice, const std::string& transfer_id) {
  if (!transfer_id.empty()) result["transfer_id"] = transfer_id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || generations_[peer] != current_generation_) return;
  }
  if (!as_notice && callbacks_.event_sink) callbacks_.event_sink(peer, result);
  PushEvent(peer, 0, result);
  if (as_notice) {
    result["op"] = "notice";
    result["id"] = NextId();
    Send(peer, std::move(result));
  }
}

void FileBrowser::Handle(const std::string& peer, json message, HostPlatform platform) {
  Post(peer, [this, peer, message = std::move(message), platform] {
    try {
      Route(peer, message, platform);
    } catch (...) {
      // A malformed message is dropped without an answer.
    }
  });
}

void FileBrowser::Route(const std::string& peer, const json& message, HostPlatform platform) {
  if (!message.is_object()) return;
  const auto version = message.find("version");
  if (version == message.end() || !version->is_number() || *version != 1) return;
  const auto id = message.find("id");
  if (id == message.end() || !IsUnsigned32(*id) || id->get<uint64_t>() == 0) return;
  std::string op;
  if (auto it = message.find("op"); it != message.end()) {
    if (!it->is_string()) return;
    op = it->get<std::string>();
  }
  if (op == "notice") {
    if (!message.contains("ok") || !message["ok"].is_boolean()) return;
    // The end of a download this side asked for closes its door.
    if (auto transfer = message.find("transfer_id"); transfer != message.end() && transfer->is_string()) {
      auto download = downloads_.find(transfer->get<std::string>());
      if (download != downloads_.end() && download->second.peer == peer) downloads_.erase(download);
    }
    if (callbacks_.event_sink) callbacks_.event_sink(peer, message);
    PushEvent(peer, 0, message);
    return;
  }
  if (op == "reply") {
    auto it = pending_.find(id->get<uint32_t>());
    if (it == pending_.end() || it->second.peer != peer || !message.contains("ok") || !message["ok"].is_boolean())
      return;
    PendingRequest request = std::move(it->second);
    pending_.erase(it);
    if (!IsCurrent(peer, request.generation)) return;
    current_generation_ = request.generation;
    request.done(message);
    return;
  }
  HandleRequest(peer, message, platform);
}

std::string FileBrowser::RequireString(const json& object, const std::string& key) {
  const json& value = object.at(key);
  if (!value.is_string()) throw BrowserError("invalid_request");
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxFieldBytes || text.find('\0') != std::string::npos) throw BrowserError("invalid_path");
  return text;
}

int32_t FileBrowser::RequireInt(const json& object, const std::string& key) {
  const json& value = object.at(key);
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > 2147483647ull) throw BrowserError("invalid_request");
    return static_cast<int32_t>(value.get<uint64_t>());
  }
  if (!value.is_number_integer()) throw BrowserError("invalid_request");
  const int64_t number = value.get<int64_t>();
  if (number < -2147483648ll || number > 2147483647ll) throw BrowserError("invalid_request");
  return static_cast<int32_t>(number);
}

void FileBrowser::HandleRequest(const std::string& peer, const json& request, HostPlatform platform) {
  json body;
  try {
    const std::string op = RequireString(request, "op");
    if (op == "list") {
      body = DirectoryPage(peer, request);
    } else if (op == "list_cancel") {
      body = ListCancel(peer, request);
    } else if (op == "copy") {
      body = HandleCopy(peer, request);
    } else if (op == "prepare") {
      std::optional<json> answer = HandlePrepare(peer, request, platform);
      if (!answer) return;  // the session ended meanwhile
      body = std::move(*answer);
    } else if (op == "cancel") {
      body = HandleCancel(peer, request);
    } else if (op == "drop_directory") {
      body = HandleDropDirectory(request);
    } else {
      throw BrowserError("unsupported");
    }
  } catch (const std::exception& error) {
    body = MakeError(error.what());
  }
  if (request.contains("transfer_id")) body["transfer_id"] = RequireString(request, "transfer_id");
  body["op"] = "reply";
  body["id"] = request["id"];
  Send(peer, std::move(body));
}

// ---- Host directory listings ----

std::string FileBrowser::ResolveDirectory(const std::string& path) {
  if (path.empty() || !fs::path(path).has_root_directory()) throw BrowserError("invalid_path");
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error || !fs::is_directory(canonical, error) || error) throw BrowserError("directory_unavailable");
  return canonical.string();
}

json FileBrowser::ReadDirectory(const std::string& asked, const std::function<bool()>& cancelled) {
  if (asked == "@roots") {
    return {{"ok", true},
            {"path", "@roots"},
            {"parent", ""},
            {"entries", json::array({{{"name", "/"},
                                      {"path", "/"},
                                      {"directory", true},
                                      {"size", 0},
                                      {"modified", ""},
                                      {"link", false}}})},
            {"truncated", false}};
  }
  const std::string path = ResolveDirectory(asked.empty() ? Home() : asked);
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return MakeError("directory_unavailable");
  json entries = json::array();
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (cancelled && cancelled()) return MakeError("cancelled");
    if (error) return MakeError("directory_unavailable");
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0) continue;
    std::error_code type_error;
    const fs::file_status own = fs::symlink_status(entry.path(), type_error);
    if (type_error || own.type() == fs::file_type::none || own.type() == fs::file_type::unknown) continue;
    const bool link = fs::is_symlink(own);
    const fs::file_status target = fs::status(entry.path(), type_error);
    const bool directory = !type_error && fs::is_directory(target);
    uint64_t size = 0;
    if (!directory && !link) {
      if (!fs::is_regular_file(own)) continue;  // devices, sockets, pipes
      std::error_code size_error;
      size = fs::file_size(entry.path(), size_error);
      if (size_error) size = 0;
    }
    json item = {{"name", name}, {"directory", directory}, {"size", size}, {"link", link}};
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) {
      const int64_t ms = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
      std::tm local{};
      char text[32] = {0};
      const time_t seconds = info.st_mtim.tv_sec;
      if (localtime_r(&seconds, &local) != nullptr) std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
      item["modified_ms"] = ms;
      item["modified"] = text;
    } else {
      item["modified_ms"] = nullptr;
      item["modified"] = "";
    }
    entries.push_back(std::move(item));
  }
  // A failed advance ends the iteration, so it shows only here; a folder read
  // in part must not pass for the whole folder.
  if (error) return MakeError(cancelled && cancelled() ? "cancelled" : "directory_unavailable");
  std::sort(entries.begin(), entries.end(), EntryBefore);
  const fs::path resolved(path);
  const std::string parent = resolved == resolved.root_path() ? resolved.string() : resolved.parent_path().string();
  return {{"ok", true}, {"path", path}, {"parent", parent}, {"entries", std::move(entries)}, {"truncated", false}};
}

std::pair<std::string, uint64_t> FileBrowser::ParseCursor(const std::string& cursor) {
  const size_t colon = cursor.find(':');
  if (cursor.size() > kMaxCursor || colon == std::string::npos || colon == 0 || colon + 1 == cursor.size())
    throw BrowserError("invalid_listing");
  uint64_t offset = 0;
  for (size_t i = colon + 1; i < cursor.size(); ++i) {
    const char c = cursor[i];
    if (c < '0' || c > '9') throw BrowserError("invalid_listing");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (offset > (UINT64_MAX - digit) / 10) throw BrowserError("invalid_listing");
    offset = offset * 10 + digit;
  }
  return {cursor.substr(0, colon), offset};
}

json FileBrowser::BuildPage(const json& listing, uint64_t offset, const std::string& name) {
  const json& entries = listing.at("entries");
  const uint64_t total = entries.size();
  if (offset > total) throw BrowserError("invalid_listing");
  json page = {{"ok", true},   {"path", listing.at("path")}, {"parent", listing.at("parent")},
               {"entries", json::array()}, {"offset", offset},  {"total", total}};
  size_t bytes = 0;
  uint64_t index = offset;
  for (; index < total && page["entries"].size() < kMaxPageEntries; ++index) {
    const size_t length = Compact(entries[index]).size() + 1;
    if (length >= kMaxPageBytes + 1) throw BrowserError("invalid_listing");
    if (bytes + length > kMaxPageBytes) break;
    bytes += length;
    page["entries"].push_back(entries[index]);
  }
  const bool more = index < total;
  page["truncated"] = more;
  page["next"] = more && !name.empty() ? name + ":" + std::to_string(index) : "";
  return page;
}

json FileBrowser::DirectoryPage(const std::string& peer, const json& request) {
  const int64_t now = Now();
  std::string cursor;
  // A cursor of another kind is a bad request, not a request for the first page.
  if (request.contains("cursor")) cursor = RequireString(request, "cursor");
  if (!cursor.empty()) {
    const auto [name, offset] = ParseCursor(cursor);
    // Only the snapshot's pointer is taken under the lock: a page is a slice,
    // not a copy of the whole listing.
    std::shared_ptr<const json> listing;
    {
      std::lock_guard lock(mutex_);
      auto kept = kept_.find({peer, name});
      if (kept == kept_.end() || kept->second.generation != current_generation_ || kept->second.deadline_ns <= now)
        throw BrowserError("listing_expired");
      listing = kept->second.listing;
    }
    json page = BuildPage(*listing, offset, name);
    std::lock_guard lock(mutex_);
    if (page["next"] == "") {
      kept_.erase({peer, name});
    } else if (auto kept = kept_.find({peer, name}); kept != kept_.end()) {
      kept->second.deadline_ns = now + kListingLifetimeNs;
    }
    return page;
  }
  const std::string path = RequireString(request, "path");
  const uint64_t generation = current_generation_;
  json listing = ReadDirectory(path, [this, peer, generation] {
    std::lock_guard lock(mutex_);
    return stopping_ || generations_[peer] != generation;
  });
  if (listing.value("ok", false) != true) return listing;
  const auto pagination = request.find("pagination");
  if (pagination != request.end() && pagination->is_number() && *pagination == 1) {
    const std::string name = std::to_string(next_listing_++);
    json page = BuildPage(listing, 0, name);
    if (page["next"] == "") return page;
    std::lock_guard lock(mutex_);
    const size_t kept = static_cast<size_t>(
        std::count_if(kept_.begin(), kept_.end(), [&](const auto& entry) { return entry.first.first == peer; }));
    if (kept >= kMaxKeptListings) throw BrowserError("busy");
    kept_[{peer, name}] =
        CachedListing{std::make_shared<json>(std::move(listing)), current_generation_, now + kListingLifetimeNs};
    return page;
  }
  return BuildPage(listing, 0, "");
}

json FileBrowser::ListCancel(const std::string& peer, const json& request) {
  const auto [name, offset] = ParseCursor(RequireString(request, "cursor"));
  std::lock_guard lock(mutex_);
  kept_.erase({peer, name});
  return {{"ok", true}};
}

// ---- Copies and uploads ----

bool FileBrowser::Copy(const std::string& peer, std::vector<std::string> paths, const std::string& destination,
                       bool from_remote, const std::string& transfer_id) {
  return Post(peer, [this, peer, paths = std::move(paths), destination, from_remote, transfer_id] {
    if (!from_remote) {
      // A plan that cannot be made ends the request at once, with why:
      // left unanswered it would wait as "Preparing" for good.
      try {
        PlanUpload(peer, paths, destination, false, transfer_id, nullptr, false);
      } catch (const BrowserError& error) {
        EmitResult(peer, MakeError(error.what()), false, transfer_id);
      } catch (const fs::filesystem_error&) {
        EmitResult(peer, MakeError("file_unreadable"), false, transfer_id);
      } catch (...) {
        EmitResult(peer, MakeError("unknown"), false, transfer_id);
      }
      return;
    }
    json request = {{"op", "copy"}, {"paths", paths}, {"destination", destination}};
    if (!transfer_id.empty()) {
      request["transfer_id"] = transfer_id;
      request["file_results"] = true;
      // The only prepares this side takes from a host are those of its own
      // download, into the folder it asked for.
      if (downloads_.size() >= kMaxPending) downloads_.erase(downloads_.begin());
      downloads_[transfer_id] = Download{peer, destination, current_generation_};
    }
    SendRequest(peer, std::move(request), [this, peer, transfer_id](const json& reply) {
      if (reply.value("ok", false) == true) {
        if (callbacks_.event_sink && !reply.contains("transfer_id"))
          callbacks_.event_sink(peer, {{"op", "legacy"}, {"transfer_id", transfer_id}});
        PushEvent(peer, 0, reply);
      } else {
        downloads_.erase(transfer_id);
        EmitResult(peer, reply, false, transfer_id);
      }
    });
  });
}

bool FileBrowser::CopyToPoint(const std::string& peer, std::vector<std::string> paths, int x, int y,
                              std::function<void()> failure, const std::string& transfer_id) {
  if (!failure) return false;
  return Post(peer, [this, peer, paths = std::move(paths), x, y, failure, transfer_id] {
    SendRequest(peer, {{"op", "drop_directory"}, {"x", x}, {"y", y}},
                [this, peer, paths, failure, transfer_id](const json& reply) {
                  if (reply.value("ok", false) != true) {
                    EmitResult(peer, reply, false, transfer_id);
                    failure();
                    return;
                  }
                  try {
                    const std::string destination = RequireString(reply, "destination");
                    PlanUpload(peer, paths, destination, false, transfer_id, failure, false);
                  } catch (...) {
                    failure();
                  }
                });
  });
}

void FileBrowser::CancelTransfer(const std::string& peer, uint32_t file_id) {
  Post(peer, [this, peer, file_id] {
    SendRequest(peer, {{"op", "cancel"}, {"file_id", file_id}},
                [this, peer](const json& reply) { PushEvent(peer, 0, reply); });
  });
}

std::string FileBrowser::RemoteDirectoryName(const std::string& relative, bool windows_destination) {
  const std::string text = fs::path(relative).generic_string();
  if (windows_destination && text.find('\\') != std::string::npos) throw BrowserError("incompatible_directory_name");
  return text == "." ? "" : text;
}

void FileBrowser::AddPlanItem(Plan& plan, const std::string& path, const std::string& relative) {
  const std::string key = fs::path(path).lexically_normal().string();
  if (plan.seen.count(key) != 0) return;
  if (plan.items.size() >= kMaxPlanItems) throw BrowserError("too_many_files");
  std::error_code error;
  const fs::file_status own = fs::symlink_status(path, error);
  PlanItem item;
  if (!error && fs::is_regular_file(own)) {
    std::ifstream probe(path, std::ios::binary);
    const uint64_t size = fs::file_size(path, error);
    if (!probe || error) throw BrowserError("file_unreadable");
    item.file_id = NextFileId();
    item.source = path;
    item.directory = RemoteDirectoryName(fs::path(relative).parent_path().string(), plan.windows_destination);
    item.size = size;
  } else if (!error && fs::is_directory(own)) {
    item.directory = RemoteDirectoryName(relative, plan.windows_destination);
  } else if (!error && fs::is_symlink(own)) {
    throw BrowserError("symbolic_link");
  } else {
    throw BrowserError("unsupported_file");
  }
  plan.seen.insert(key);
  plan.items.push_back(std::move(item));
}

bool FileBrowser::PlanUpload(const std::string& peer, const std::vector<std::string>& paths,
                             const std::string& destination, bool requested_by_peer,
                             const std::string& transfer_id, std::function<void()> failure, bool file_results) {
  if (paths.empty() || paths.size() > kMaxCopyPaths || destination.empty()) throw BrowserError("invalid_request");
  Plan plan;
  plan.windows_destination = IsWindowsPath(destination);
  for (const std::string& source : paths) {
    const fs::path path(source);
    if (!path.has_root_directory() || path.filename().empty()) throw BrowserError("invalid_path");
    AddPlanItem(plan, source, path.filename().string());
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(path, error))) continue;
    const fs::path base = path.parent_path();
    for (fs::recursive_directory_iterator it(path, fs::directory_options::none), end; it != end; ++it) {
      if (Stale(peer)) return false;
      AddPlanItem(plan, it->path().string(), it->path().lexically_relative(base).string());
    }
  }
  auto job = std::make_shared<UploadJob>();
  job->items = std::move(plan.items);
  for (const PlanItem& item : job->items) {
    if (item.file_id != 0) ++job->file_count;
    job->total_bytes += item.size;
  }
  job->destination = destination;
  job->requested_by_peer = requested_by_peer;
  job->file_results = file_results;
  job->transfer_id = transfer_id;
  job->failure = std::move(failure);
  if (!requested_by_peer && callbacks_.event_sink) {
    callbacks_.event_sink(peer, {{"op", "plan"},
                                 {"transfer_id", transfer_id},
                                 {"file_count", job->file_count},
                                 {"total_bytes", job->total_bytes}});
  }
  UploadNext(peer, job);
  return true;
}

void FileBrowser::UploadNext(const std::string& peer, std::shared_ptr<UploadJob> job) {
  if (Stale(peer)) return;
  if (job->next == job->items.size()) {
    EmitResult(peer, {{"ok", true}, {"message", "queued"}}, job->requested_by_peer, job->transfer_id);
    return;
  }
  const size_t first = job->next;
  json batch = json::array();
  size_t length = job->destination.size();
  while (job->next < job->items.size() && batch.size() < kBatchItems) {
    const PlanItem& item = job->items[job->next];
    json entry = {{"file_id", item.file_id}, {"directory", item.directory}};
    if (item.file_id != 0 && !job->transfer_id.empty()) {
      entry["name"] = fs::path(item.source).filename().string();
      entry["size"] = item.size;
    }
    length += Compact(entry).size();
    if (!batch.empty() && length > kBatchBytes) break;
    batch.push_back(std::move(entry));
    ++job->next;
  }
  const size_t end = job->next;
  SendRequest(peer,
              {{"op", "prepare"},
               {"destination", job->destination},
               {"directory_separator", "/"},
               {"items", std::move(batch)},
               {"transfer_id", job->transfer_id},
               {"file_count", job->file_count},
               {"total_bytes", job->total_bytes}},
              [this, peer, job, first, end](const json& reply) { UploadBatchDone(peer, job, first, end, reply); });
}

void FileBrowser::UploadBatchDone(const std::string& peer, std::shared_ptr<UploadJob> job, size_t first,
                                  size_t end, const json& reply) {
  if (reply.value("ok", false) != true) {
    if (job->failure) job->failure();
    EmitResult(peer, reply, job->requested_by_peer, job->transfer_id);
    return;
  }
  const std::string given = job->requested_by_peer && !job->file_results ? "" : job->transfer_id;
  for (size_t i = first; i < end; ++i) {
    if (Stale(peer)) return;
    const PlanItem& item = job->items[i];
    if (item.file_id == 0) continue;
    if (callbacks_.queue_file && callbacks_.queue_file(peer, item.source, item.file_id, given, job->requested_by_peer))
      continue;
    if (job->file_results) {
      Send(peer, {{"op", "file_result"},
                  {"id", NextId()},
                  {"file_id", item.file_id},
                  {"transfer_id", job->transfer_id},
                  {"status", "failed"}});
      continue;
    }
    if (job->requested_by_peer || !callbacks_.event_sink || given.empty()) {
      if (job->failure) job->failure();
      EmitResult(peer, MakeError("file_unreadable"), job->requested_by_peer, job->transfer_id);
      return;
    }
    callbacks_.event_sink(peer, {{"op", "enqueue_failed"},
                                 {"transfer_id", given},
                                 {"file_id", item.file_id},
                                 {"name", fs::path(item.source).filename().string()},
                                 {"size", item.size}});
  }
  UploadNext(peer, job);
}

json FileBrowser::HandleCopy(const std::string& peer, const json& request) {
  const json& paths = request.at("paths");
  if (!paths.is_array() || paths.empty() || paths.size() > kMaxCopyPaths) throw BrowserError("invalid_request");
  std::vector<std::string> sources;
  for (const json& path : paths) sources.push_back(RequireString(json{{"path", path}}, "path"));
  const std::string destination = RequireString(request, "destination");
  const std::string transfer_id = request.contains("transfer_id") ? RequireString(request, "transfer_id") : "";
  const bool file_results = request.contains("file_results") && request["file_results"] == json(true);
  PlanUpload(peer, sources, destination, true, transfer_id, nullptr, file_results);
  return {{"ok", true}, {"message", "queued"}};
}

std::optional<json> FileBrowser::HandlePrepare(const std::string& peer, const json& request,
                                               HostPlatform platform) {
  const std::string asked = RequireString(request, "destination");
  const std::string transfer_id = request.contains("transfer_id") ? RequireString(request, "transfer_id") : "";
  if (!(callbacks_.accepts_uploads && callbacks_.accepts_uploads(peer))) {
    // A host may only fill a download this side asked for, in its folder.
    auto download = downloads_.find(transfer_id);
    if (transfer_id.empty() || download == downloads_.end() || download->second.peer != peer ||
        download->second.generation != current_generation_ || download->second.destination != asked) {
      throw BrowserError("invalid_request");
    }
  }
  const std::string destination = ResolveDirectory(asked);
  std::error_code home_error;
  const bool home_level = fs::equivalent(destination, Home(), home_error) && !home_error;
  enum class Separator { None, Slash, Backslash } separator;
  separator = platform == HostPlatform::Windows   ? Separator::Backslash
              : platform == HostPlatform::Unknown ? Separator::None
                                                  : Separator::Slash;
  if (auto it = request.find("directory_separator"); it != request.end()) {
    if (!it->is_string() || *it != "/") throw BrowserError("invalid_request");
    separator = Separator::Slash;
  }
  const json& items = request.at("items");
  if (!items.is_array() || items.empty() || items.size() > kMaxPrepareItems) throw BrowserError("invalid_request");
  for (const json& item : items) {
    if (Stale(peer)) return std::nullopt;
    if (!item.is_object() || !item.contains("file_id") || !IsUnsigned32(item["file_id"]))
      throw BrowserError("invalid_request");
    const uint32_t file_id = item["file_id"].get<uint32_t>();
    std::string directory = RequireString(item, "directory");
    if (separator == Separator::Backslash) {
      if (directory.size() > 1 && std::isalpha(static_cast<unsigned char>(directory[0])) && directory[1] == ':')
        throw BrowserError("invalid_path");
      std::replace(directory.begin(), directory.end(), '\\', '/');
    } else if (separator == Separator::None && directory.find('\\') != std::string::npos) {
      throw BrowserError("unknown_directory_separator");
    }
    if (!directory.empty() && directory[0] == '/') throw BrowserError("invalid_path");
    // Hidden names straight under the home folder (.ssh, .bashrc, ...)
    // would let a peer change how this account behaves.
    if (home_level) {
      const std::string top = directory.substr(0, directory.find('/'));
      if (!top.empty() && top[0] == '.') throw BrowserError("invalid_path");
      if (file_id != 0 && directory.empty() && item.contains("name") && item["name"].is_string() &&
          item["name"].get_ref<const std::string&>().rfind('.', 0) == 0)
        throw BrowserError("invalid_path");
    }
    fs::path at(destination);
    size_t start = 0;
    while (start < directory.size()) {
      size_t slash = directory.find('/', start);
      if (slash == std::string::npos) slash = directory.size();
      const std::string component = directory.substr(start, slash - start);
      start = slash + 1;
      if (component.empty()) continue;
      if (component == "." || component == "..") throw BrowserError("invalid_path");
      at /= component;
      std::error_code error;
      if (fs::is_symlink(fs::symlink_status(at, error))) throw BrowserError("symbolic_link");
      fs::create_directory(at, error);
      if (error || !fs::is_directory(fs::symlink_status(at, error))) throw BrowserError("directory_not_writable");
    }
    if (file_id != 0 &&
        !(callbacks_.register_directory && callbacks_.register_directory(peer, file_id, at.string())))
      throw BrowserError("directory_not_writable");
  }
  if (callbacks_.event_sink) callbacks_.event_sink(peer, request);
  return json{{"ok", true}};
}

json FileBrowser::HandleCancel(const std::string& peer, const json& request) {
  const json& file_id = request.at("file_id");
  if (!IsUnsigned32(file_id) || file_id.get<uint64_t>() == 0) throw BrowserError("invalid_request");
  if (callbacks_.cancel_file && callbacks_.cancel_file(peer, file_id.get<uint32_t>()))
    return {{"ok", true}, {"message", "cancelling"}};
  throw BrowserError("already_finished");
}

json FileBrowser::HandleDropDirectory(const json& request) {
  if (!callbacks_.directory_at_point) throw BrowserError("unsupported");
  const int32_t x = RequireInt(request, "x");
  const int32_t y = RequireInt(request, "y");
  const std::string directory = callbacks_.directory_at_point(x, y);
  if (directory.empty()) throw BrowserError("invalid_path");
  return {{"ok", true}, {"destination", ResolveDirectory(directory)}};
}

// ---- Controller listings ----

uint32_t FileBrowser::List(const std::string& peer, const std::string& path, bool local) {
  auto listing = std::make_shared<Listing>();
  listing->id = NextId();
  listing->peer = peer;
  listing->path = path;
  {
    std::lock_guard lock(mutex_);
    listing->generation = generations_[peer];
    listings_[listing->id] = listing;
  }
  Post(peer, [this, listing, local] {
    if (listing->cancelled) return;
    if (!local) {
      ListPage(listing);
      return;
    }
    json result;
    try {
      result = ReadDirectory(listing->path, [listing] { return listing->cancelled.load(); });
    } catch (const BrowserError& error) {
      // A path that is relative, missing or not a directory: the window
      // waiting for it is told, or its pane would wait for ever.
      result = MakeError(error.what());
    }
    DeliverListing(listing, std::move(result));
  });
  return listing->id;
}

void FileBrowser::CloseListing(const std::string& peer, uint32_t listing_id) {
  std::lock_guard lock(mutex_);
  if (auto it = listings_.find(listing_id); it != listings_.end() && it->second->peer == peer) {
    it->second->cancelled = true;
    listings_.erase(it);
  }
  if (auto queue = events_.find(peer); queue != events_.end())
    std::erase_if(queue->second, [&](const Event& event) { return event.first == listing_id; });
}

void FileBrowser::ReleaseList(const std::string& peer, const std::string& cursor) {
  if (cursor.empty()) return;
  SendRequest(peer, {{"op", "list_cancel"}, {"cursor", cursor}}, [](const json&) {});
}

void FileBrowser::ListPage(std::shared_ptr<Listing> listing) {
  // Closed between two pages: the peer still keeps the listing.
  if (listing->cancelled) {
    ReleaseList(listing->peer, listing->cursor);
    return;
  }
  json request = {{"op", "list"}, {"path", listing->path}, {"pagination", 1}};
  if (!listing->cursor.empty()) request["cursor"] = listing->cursor;
  SendRequest(listing->peer, std::move(request), [this, listing](const json& reply) {
    const std::string next = reply.contains("next") && reply["next"].is_string() ? reply["next"].get<std::string>()
                                                                                  : "";
    if (listing->cancelled) {
      ReleaseList(listing->peer, next.empty() ? listing->cursor : next);
      return;
    }
    if (reply.value("ok", false) != true) {
      ReleaseList(listing->peer, listing->cursor);
      DeliverListing(listing, reply);
      return;
    }
    std::string failure = "invalid_listing";
    try {
      const auto count = [&reply](const char* key, uint64_t fallback) {
        if (!reply.contains(key)) return fallback;
        const json& value = reply[key];
        if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0))
          throw BrowserError("invalid_listing");
        return value.get<uint64_t>();
      };
      const json& entries = reply.at("entries");
      if (!entries.is_array() || entries.size() > kMaxAcceptedPage || next.size() > kMaxCursor)
        throw BrowserError("invalid_listing");
      const uint64_t n = entries.size();
      const uint64_t loaded = listing->accumulated.is_null() ? 0 : listing->accumulated["entries"].size();
      const uint64_t offset = count("offset", loaded);
      const uint64_t total = count("total", n);
      if (reply.contains("truncated") && !reply["truncated"].is_boolean()) throw BrowserError("invalid_listing");
      const bool truncated = reply.value("truncated", false);
      if (!next.empty() && !truncated) throw BrowserError("invalid_listing");
      if (truncated && next.empty()) {
        failure = "pagination_unsupported";
        throw BrowserError(failure);
      }
      if (offset != loaded) throw BrowserError("invalid_listing");
      if (!listing->accumulated.is_null() &&
          (listing->accumulated["total"] != total || listing->accumulated["path"] != reply.at("path") ||
           listing->accumulated["parent"] != reply.at("parent")))
        throw BrowserError("invalid_listing");
      if (total < loaded || total - loaded < n) throw BrowserError("invalid_listing");
      // Each page must move the listing on, or a peer could page it for ever.
      if (!next.empty() && (n == 0 || loaded + n >= total || ParseCursor(next).second != loaded + n))
        throw BrowserError("invalid_listing");
      if (next.empty() && total != loaded + n) throw BrowserError("invalid_listing");
      if (listing->accumulated.is_null()) {
        listing->accumulated = {{"ok", true},      {"path", reply.at("path")},     {"parent", reply.at("parent")},
                                {"entries", json::array()}, {"total", total}, {"truncated", false}};
      }
      for (const json& entry : entries) listing->accumulated["entries"].push_back(entry);
      if (next.empty()) {
        DeliverListing(listing, std::move(listing->accumulated));
        return;
      }
      listing->cursor = next;
      PushEvent(listing->peer, listing->id,
                {{"ok", true}, {"loading", true}, {"loaded", loaded + n}, {"total", total}});
      Post(listing->peer, [this, listing] { ListPage(listing); });
    } catch (const std::exception&) {
      ReleaseList(listing->peer, next.empty() ? listing->cursor : next);
      DeliverListing(listing, MakeError(failure));
    }
  });
}

void FileBrowser::DeliverListing(const std::shared_ptr<Listing>& listing, json result) {
  std::lock_guard lock(mutex_);
  if (listing->cancelled || stopping_ || generations_[listing->peer] != listing->generation) return;
  listings_.erase(listing->id);
  std::deque<Event>& queue = events_[listing->peer];
  std::erase_if(queue, [&](const Event& event) { return event.first == listing->id; });
  if (queue.size() < kMaxEvents) queue.emplace_back(listing->id, std::move(result));
}

}  // namespace brennvale
