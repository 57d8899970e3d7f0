/*
 * Runs two file browser services in one process and checks what each sends, queues, registers and
 * reports. The fixture wires them back to back: a message one service sends is recorded and then,
 * while delivery is on, handed straight to the other's Handle. The services do their work on
 * worker threads, so tests poll the records or TakeEvents until the expected message shows up.
 * Tests that play the peer themselves switch delivery off and feed hand-made messages to one side.
 * Time in the fixture comes from a shared fake clock that tests push forward, so expiry is checked
 * without waiting for it.
 */
#include "file_browser/file_browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_stats.h"

namespace brennvale {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Polls every millisecond on the calling thread until the predicate holds or the limit passes.
// Predicates here often have side effects, such as draining events or copying out a reply, so the
// predicate is not run again once it has returned true.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    // The deadline is looked at after a failed check, so the predicate runs at least once however
    // short the limit is.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Creates the file or replaces its content. The default content is a single byte, which is the
// size of 1 the listing test expects for f1000. The parent folder has to exist already.
void Touch(const fs::path& path, const std::string& bytes = "x") {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The arguments of one queue_file call, kept so that a test can check them after the worker has
// moved on.
struct Queued {
  std::string peer, path, transfer_id;
  uint32_t file_id;
  bool requested_by_peer;
};

// One side of a pair of services: what it sent, queued and registered.
struct Side {
  // The name the other service knows this side by; sends are delivered only if they are addressed
  // to it.
  std::string name;
  std::unique_ptr<FileBrowser> browser;
  // Guards the four record vectors, which callbacks fill while the test thread reads them. It is
  // not recursive: a test that holds it must not call Sent or Sink on the same side.
  std::mutex mutex;
  std::vector<json> sent;
  std::vector<json> sink;
  std::vector<Queued> queued;
  std::vector<std::pair<uint32_t, std::string>> registered;
  // Read by the callback at each call. The fixture turns it on for the host alone, so the
  // controller can accept files only through a download it started.
  bool accepts_uploads = false;
  bool queue_ok = true;
  // The owner's file ids; empty lets the service count them itself.
  std::function<uint32_t()> next_file_id;

  // Copies the recorded messages of one op in the order they were sent. Records pile up over a
  // whole test, so callers that expect a new message compare against an earlier count.
  std::vector<json> Sent(const std::string& op) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const json& message : sent)
      if (message.value("op", "") == op) out.push_back(message);
    return out;
  }
  // Works like Sent, for events given to the sink. An event without an "op" reads as "", so
  // Sink("") finds those; failed uploads are reported that way.
  std::vector<json> Sink(const std::string& op) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const json& event : sink)
      if (event.value("op", "") == op) out.push_back(event);
    return out;
  }
};

// Nanoseconds, starting at 1000 s. Tests only add to it and it is not reset between them, so just
// differences mean anything. It is atomic because the services read it while a test moves it.
std::atomic<int64_t> fake_now{1'000'000'000'000};

// Two services wired to each other: "controller" browses "host".
class BrowserPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string that
    // outlives the call.
    std::string pattern = (fs::temp_directory_path() / "bv-fb-XXXXXX").string();
    // The canonical form matters because tests compare paths as text, both with what the service
    // returns and with link targets under /proc. A temp folder reached through a symbolic link
    // would otherwise fail those comparisons.
    dir_ = fs::canonical(::mkdtemp(pattern.data()));
    controller_.name = "controller";
    host_.name = "host";
    host_.accepts_uploads = true;
    // The host's service does not exist yet at this point. That works because the send callback
    // looks up the other side's browser when a message goes out, and nothing is sent until both
    // are made.
    Make(controller_, host_);
    Make(host_, controller_);
  }
  // Both services are stopped while both objects still exist, since each one's send callback
  // reaches into the other. The folder goes last, after the services that work in it.
  void TearDown() override {
    controller_.browser->Stop();
    host_.browser->Stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Builds a service for one side with callbacks that record into that side. The callbacks hold
  // references to both sides, which the fixture keeps alive. Calling it again replaces the side's
  // service, as the file id test does.
  void Make(Side& side, Side& other) {
    FileBrowser::Callbacks callbacks;
    callbacks.send = [this, &side, &other](const std::string& peer, const json& message) {
      {
        // The lock covers the record alone and is released before delivery. Handing the message
        // over with it held could deadlock if the other service answered on the same thread and
        // this side then had to send again.
        std::lock_guard lock(side.mutex);
        side.sent.push_back(message);
      }
      // With delivery off the message is still recorded and reported as sent, so the sender goes
      // on waiting for an answer that a test can supply or withhold.
      if (deliver_ && peer == other.name) other.browser->Handle(side.name, message, HostPlatform::Linux);
      return true;
    };
    callbacks.queue_file = [&side](const std::string& peer, const std::string& path, uint32_t id,
                                   const std::string& transfer, bool requested) {
      std::lock_guard lock(side.mutex);
      // The callback gets the id before the transfer, while the struct holds the transfer before
      // the id, so the order here differs from the parameter list on purpose.
      side.queued.push_back(Queued{peer, path, transfer, id, requested});
      return side.queue_ok;
    };
    callbacks.register_directory = [&side](const std::string&, uint32_t id, const std::string& directory) {
      std::lock_guard lock(side.mutex);
      side.registered.emplace_back(id, directory);
      return true;
    };
    // File 7 stands for a transfer that can still be cancelled; any other id looks finished.
    callbacks.cancel_file = [](const std::string&, uint32_t id) { return id == 7; };
    // One point on the screen has a folder under it. Its negative y checks that signed coordinates
    // get through, and the empty string elsewhere means there is no folder there.
    callbacks.directory_at_point = [this](int x, int y) { return x == 10 && y == -20 ? dir_.string() : ""; };
    callbacks.event_sink = [&side](const std::string&, const json& event) {
      std::lock_guard lock(side.mutex);
      side.sink.push_back(event);
    };
    callbacks.accepts_uploads = [&side](const std::string&) { return side.accepts_uploads; };
    callbacks.clock = [] { return fake_now.load(); };
    // Copied when the service is built, so a test that sets an id source has to do so before
    // calling Make.
    callbacks.next_file_id = side.next_file_id;
    side.browser = std::make_unique<FileBrowser>(callbacks);
  }

  // Sends one request to the host as the controller would, and waits for
  // the host's reply to it.
  json AskHost(json request) {
    // Static, so no two requests in a run share an id. The reply is found by this id among
    // everything the host has sent, and a repeated one could match an earlier answer.
    static uint32_t next = 1000000;
    const uint32_t id = ++next;
    request["type"] = "file_browser";
    request["version"] = 1;
    request["id"] = id;
    // The controller's service did not issue this request, so the host's reply is recorded but not
    // passed on to it.
    deliver_ = false;
    host_.browser->Handle("controller", request, HostPlatform::Linux);
    json reply;
    EXPECT_TRUE(WaitFor([&] {
      // The comma expression stores the reply and then returns true. If none arrives in time, the
      // expectation fails and the caller gets a null json.
      for (const json& message : host_.Sent("reply"))
        if (message["id"] == id) return reply = message, true;
      return false;
    }));
    // Delivery is on after this call, whatever it was before. A test that needs it off has to
    // switch it off again after using AskHost.
    deliver_ = true;
    return reply;
  }

  // Events of the controller for one listing, waiting for its result.
  json ListingResult(uint32_t id, std::vector<json>* progress = nullptr) {
    json result;
    EXPECT_TRUE(WaitFor([&] {
      for (auto& [event_id, event] : controller_.browser->TakeEvents("host")) {
        // TakeEvents removes what it returns, so events of other listings are lost here. Wait for
        // one listing at a time.
        if (event_id != id) continue;
        // An event with "loading" set reports progress between pages; the first one without it
        // ends the listing, whether it succeeded or failed.
        if (event.value("loading", false)) {
          if (progress) progress->push_back(event);
        } else {
          result = event;
        }
      }
      return !result.is_null();
    }));
    return result;
  }

  fs::path dir_;
  // Applies to both directions at once. It is atomic because the send callbacks read it while the
  // test thread changes it.
  std::atomic<bool> deliver_{true};
  Side controller_, host_;
};

// Builds a folder that mixes every kind of entry the listing treats specially with enough plain
// files to exceed one page. Two things in it must not be listed: the pipe, and the file whose name
// starts with the staging prefix.
fs::path MakeBigFolder(const fs::path& root) {
  const fs::path folder = root / "big";
  fs::create_directories(folder / "sub");
  // Names run from f1000 to f1508. Being equally long, they sort the same way as text and as
  // numbers. With the four other visible entries they make 513, one more than a page may hold.
  for (int i = 0; i < 509; ++i) Touch(folder / ("f" + std::to_string(1000 + i)));
  fs::create_directory_symlink(folder / "sub", folder / "link_to_dir");
  // The target is never created, so the link itself can be listed but nothing can be read about
  // what it points to.
  fs::create_symlink(folder / "missing", folder / "dangling");
  ::mkfifo((folder / "pipe").c_str(), 0600);
  Touch(folder / ".brennvale-123-staging");
  // Has the staging text in the middle of its name and must still be listed: only names that begin
  // with it are hidden.
  Touch(folder / "keep.brennvale-x");
  return folder;  // 513 entries listed: sub, link_to_dir, dangling, keep..., 509 files
}

TEST_F(BrowserPair, HostListsInPagesWithACursor) {
  const fs::path folder = MakeBigFolder(dir_);
  // The number 1 asks for pages with cursors. The value true, used further down, gets the first
  // page alone, with no cursor and nothing kept on the host.
  json first = AskHost({{"op", "list"}, {"path", folder.string()}, {"pagination", 1}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["total"], 513);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["offset"], 0);
  // A page ends at 512 entries or 45000 bytes, whichever comes first.
  size_t bytes = 0;
  // The extra byte per entry stands for the comma between entries in the array.
  for (const json& entry : first["entries"]) bytes += entry.dump().size() + 1;
  EXPECT_LE(bytes, FileBrowser::kMaxPageBytes);
  EXPECT_LE(first["entries"].size(), FileBrowser::kMaxPageEntries);
  // One more entry the size of the first would break the byte limit. This shows that the page was
  // ended by its bytes and filled as far as they allow, not cut short.
  EXPECT_GT(bytes + first["entries"][0].dump().size() + 1, FileBrowser::kMaxPageBytes);
  EXPECT_EQ(host_.browser->KeptListings("controller"), 1u);
  std::vector<json> pages{first};
  std::string last_cursor;
  while (pages.back()["next"] != "") {
    const std::string next = pages.back()["next"];
    // A cursor is the listing's number, a colon and the index of the next entry. A page at offset
    // 0 with 300 entries would have to hand out one ending in ":300".
    EXPECT_EQ(next.substr(next.find(':') + 1),
              std::to_string(pages.back()["offset"].get<size_t>() + pages.back()["entries"].size()));
    last_cursor = next;
    // Later pages are asked for by cursor alone; the host remembers which folder it belongs to.
    pages.push_back(AskHost({{"op", "list"}, {"cursor", next}}));
    ASSERT_EQ(pages.back()["ok"], true) << pages.back().dump();
    // Also stops the loop if the host kept handing out cursors without reaching the end.
    ASSERT_LE(pages.size(), 3u);
  }
  EXPECT_EQ(pages.back()["truncated"], false);
  // Serving the last page frees the kept listing, which is why the cursor that led to that page
  // has expired in the next check.
  EXPECT_EQ(host_.browser->KeptListings("controller"), 0u);
  EXPECT_EQ(AskHost({{"op", "list"}, {"cursor", last_cursor}})["error"], "listing_expired");

  size_t listed = 0;
  for (const json& page : pages) listed += page["entries"].size();
  EXPECT_EQ(listed, 513u);

  // Truncated with an empty cursor tells the caller that entries are missing and cannot be
  // fetched. The host must keep nothing, as nobody could ask for it.
  json unpaged = AskHost({{"op", "list"}, {"path", folder.string()}, {"pagination", true}});
  EXPECT_EQ(unpaged["entries"].size(), first["entries"].size());
  EXPECT_EQ(unpaged["truncated"], true);
  EXPECT_EQ(unpaged["next"], "");
  EXPECT_EQ(host_.browser->KeptListings("controller"), 0u);

  // Directories first, then names without regard to case; links, no pipe,
  // nothing of the staging prefix.
  std::vector<std::string> names;
  for (const json& page : pages)
    for (const json& entry : page["entries"]) names.push_back(entry["name"]);
  // A link to a folder sorts among the folders, so link_to_dir comes before sub. The dangling link
  // counts as a file and leads the files because "d" sorts before "f".
  EXPECT_EQ(names[0], "link_to_dir");
  EXPECT_EQ(names[1], "sub");
  EXPECT_EQ(names[2], "dangling");
  EXPECT_EQ(names.back(), "keep.brennvale-x");
  EXPECT_EQ(std::count(names.begin(), names.end(), "pipe"), 0);
  // Looking at the first page is enough: the three entries checked sort to positions 0, 2 and 3.
  // On a later page these checks would be skipped without a failure.
  for (const json& entry : first["entries"]) {
    if (entry["name"] == "link_to_dir") {
      EXPECT_EQ(entry["directory"], true);
      EXPECT_EQ(entry["link"], true);
      EXPECT_EQ(entry["size"], 0);
    }
    if (entry["name"] == "dangling") {
      EXPECT_EQ(entry["directory"], false);
      EXPECT_EQ(entry["link"], true);
      EXPECT_TRUE(entry["modified_ms"].is_null());
    }
    if (entry["name"] == "f1000") {
      EXPECT_EQ(entry["size"], 1);
      EXPECT_TRUE(entry["modified_ms"].is_number_integer());
      EXPECT_EQ(entry["modified"].get<std::string>().size(), 19u);
    }
  }
}

// Puts /dev/null in place of the directory that a read holds open, so that
// the reader's next advance fails partway through (ENOTDIR).
bool BreakOpenDirectory(const fs::path& directory) {
  std::vector<int> held;
  // Each entry here is a link to what the descriptor has open. Descriptors can close during the
  // walk, so a link that cannot be read is passed over.
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target == directory) held.push_back(std::stoi(fd.path().filename().string()));
  }
  // Exactly one match is required. With none the reader does not have the folder open, and with
  // several there is no telling which one is the reader's.
  if (held.size() != 1) return false;
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return false;
  // dup2 replaces the open file behind the same descriptor number in one step, so the reader goes
  // on using its number and finds something that is not a directory.
  const bool swapped = ::dup2(null_fd, held[0]) == held[0];
  ::close(null_fd);
  return swapped;
}

TEST_F(BrowserPair, ReadErrorMidwayIsDirectoryUnavailable) {
  for (const char* name : {"a", "b", "c"}) Touch(dir_ / name);
  bool tried = false, broken = false;
  // The callback runs during the read, while the folder is open, and returning false lets the read
  // go on to the failure.
  const json listing = FileBrowser::ReadDirectory(dir_.string(), [&] {
    // The swap is made once. On a second call no descriptor would point to the folder any more,
    // and broken would be overwritten with false.
    if (!tried) broken = BreakOpenDirectory(dir_);
    tried = true;
    return false;
  });
  ASSERT_TRUE(broken);
  // The whole result has to equal the error, so names read before the failure are not passed off
  // as a complete listing.
  EXPECT_EQ(listing, FileBrowser::MakeError("directory_unavailable")) << listing.dump();
}

// Folders come first, so Z leads although it is last in the alphabet. "A" and "a" are equal when
// case is ignored, and the tie is broken with the capital first.
TEST_F(BrowserPair, ListingOrder) {
  for (const char* name : {"b", "A", "a"}) Touch(dir_ / name);
  fs::create_directory(dir_ / "Z");
  json listing = FileBrowser::ReadDirectory(dir_.string(), nullptr);
  std::vector<std::string> names;
  for (const json& entry : listing["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "A", "a", "b"}));
  EXPECT_EQ(listing["path"], dir_.string());
  EXPECT_EQ(listing["parent"], dir_.parent_path().string());
}

TEST_F(BrowserPair, PathRules) {
  Touch(dir_ / "file");
  struct Row {
    std::string path;
    std::string error;
  };
  // The row with the zero byte gives its length explicitly; without it the string would end at
  // "/tmp", a valid folder. The last row is 4097 bytes long. A plain file and a missing path get
  // the same error, while badly formed paths get a different one.
  const Row rows[] = {{"relative/dir", "invalid_path"},
                      {(dir_ / "file").string(), "directory_unavailable"},
                      {(dir_ / "missing").string(), "directory_unavailable"},
                      {std::string("/tmp\0x", 6), "invalid_path"},
                      {"/" + std::string(4096, 'a'), "invalid_path"}};
  for (const Row& row : rows) EXPECT_EQ(AskHost({{"op", "list"}, {"path", row.path}})["error"], row.error) << row.path;
  // "@roots" is a name the service understands in place of a path. On this platform it yields the
  // single root, and the empty parent means there is nothing above it.
  json roots = AskHost({{"op", "list"}, {"path", "@roots"}});
  ASSERT_EQ(roots["entries"].size(), 1u);
  EXPECT_EQ(roots["entries"][0]["path"], "/");
  EXPECT_EQ(roots["parent"], "");
  // A field of the wrong type is refused as a bad request, not as a bad path, and a wrong cursor
  // is refused even next to a valid path.
  EXPECT_EQ(AskHost({{"op", "list"}, {"path", 5}})["error"], "invalid_request");
  EXPECT_EQ(AskHost({{"op", "list"}, {"path", dir_.string()}, {"cursor", 7}})["error"], "invalid_request");
  EXPECT_EQ(AskHost({{"op", "frobnicate"}})["error"], "unsupported");
}

TEST_F(BrowserPair, CursorRules) {
  // Both halves need digits, and nothing may follow them. The row of 63 zeros has the value 0 and
  // leading zeros are accepted elsewhere, so it is refused for its length. The two long rows are
  // the largest 64-bit number and the one after it, which must be refused and not wrap to 0.
  const std::pair<std::string, bool> rows[] = {
      {"1:", false}, {":5", false}, {"1:5a", false}, {"15", false}, {"1:" + std::string(63, '0'), false},
      {"1:007", true}, {"9:0", true}, {"1:18446744073709551615", true}, {"1:18446744073709551616", false},
  };
  for (const auto& [cursor, valid] : rows) {
    bool parsed = true;
    try {
      FileBrowser::ParseCursor(cursor);
    } catch (const BrowserError& error) {
      parsed = false;
      EXPECT_STREQ(error.what(), "invalid_listing");
    }
    EXPECT_EQ(parsed, valid) << cursor;
  }
  EXPECT_EQ(FileBrowser::ParseCursor("12:007").second, 7u);
  EXPECT_EQ(AskHost({{"op", "list_cancel"}, {"cursor", "1:"}})["error"], "invalid_listing");
  // The cursor is well formed but names no listing. Cancelling it still succeeds, so a cancel that
  // arrives after the listing has ended does no harm.
  EXPECT_EQ(AskHost({{"op", "list_cancel"}, {"cursor", "99:0"}})["ok"], true);
}

TEST_F(BrowserPair, KeptListingsExpireAreCappedAndDieWithTheSession) {
  const fs::path folder = MakeBigFolder(dir_);
  std::vector<std::string> cursors;
  // Sixteen unfinished listings are as many as the host keeps for a peer; the next one that needs
  // keeping is answered "busy".
  for (int i = 0; i < 16; ++i) {
    json page = AskHost({{"op", "list"}, {"path", folder.string()}, {"pagination", 1}});
    ASSERT_EQ(page["ok"], true);
    cursors.push_back(page["next"]);
  }
  EXPECT_EQ(AskHost({{"op", "list"}, {"path", folder.string()}, {"pagination", 1}})["error"], "busy");
  // A listing that fits in one page does not count.
  EXPECT_EQ(AskHost({{"op", "list"}, {"path", (folder / "sub").string()}, {"pagination", 1}})["ok"], true);
  EXPECT_EQ(AskHost({{"op", "list_cancel"}, {"cursor", cursors[0]}})["ok"], true);
  EXPECT_EQ(AskHost({{"op", "list"}, {"cursor", cursors[0]}})["error"], "listing_expired");
  // Touched at 29 s, a listing lives on; untouched for 30 s, it is gone.
  fake_now += 29'000'000'000;
  // Serving this page frees the listing too, as it is the last one of the 513 entries.
  json page = AskHost({{"op", "list"}, {"cursor", cursors[1]}});
  ASSERT_EQ(page["ok"], true);
  // Now 31 s after the start, past the 30 s limit for the fourteen listings nobody touched. None
  // is left, since cursors[0] was cancelled and cursors[1] was read to its end.
  fake_now += 2'000'000'000;
  EXPECT_EQ(AskHost({{"op", "list"}, {"cursor", cursors[2]}})["error"], "listing_expired");
  EXPECT_EQ(host_.browser->KeptListings("controller"), 0u);
  EXPECT_EQ(AskHost({{"op", "list"}, {"cursor", cursors[1]}})["error"], "listing_expired");

  json fresh = AskHost({{"op", "list"}, {"path", folder.string()}, {"pagination", 1}});
  // Ending the session drops the listings kept for that peer, though no time has passed on the
  // clock. The host's service goes on answering requests under the same name.
  host_.browser->Disconnect("controller");
  EXPECT_EQ(AskHost({{"op", "list"}, {"cursor", fresh["next"]}})["error"], "listing_expired");
}

TEST_F(BrowserPair, ControllerCollectsARemoteListingPageByPage) {
  const fs::path folder = MakeBigFolder(dir_);
  std::vector<json> progress;
  // The last argument picks the side: false lists the peer's folder over messages, true lists a
  // local one. Both report through events under the id returned here.
  const uint32_t id = controller_.browser->List("host", folder.string(), false);
  json result = ListingResult(id, &progress);
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["entries"].size(), 513u);
  EXPECT_EQ(result["total"], 513);
  EXPECT_EQ(result["truncated"], false);
  // The whole listing takes two pages, so at most one progress event can come before the result.
  EXPECT_LE(progress.size(), 1u);
  EXPECT_EQ(host_.browser->KeptListings("controller"), 0u);
  json local = ListingResult(controller_.browser->List("host", folder.string(), true));
  // The remote entries, put together from pages, must match a direct local read of the same
  // folder, in order and in content.
  EXPECT_EQ(local["entries"], result["entries"]);
  json roots = ListingResult(controller_.browser->List("host", "@roots", false));
  EXPECT_EQ(roots["entries"].size(), 1u);
  // A local path that cannot be listed ends its listing with the reason.
  const struct {
    std::string path;
    const char* error;
  } failures[] = {{"relative/dir", "invalid_path"},
                  {(dir_ / "missing").string(), "directory_unavailable"},
                  {(folder / "f1000").string(), "directory_unavailable"}};
  // Local failures must arrive as a result event as well, otherwise whoever waits for the listing
  // would wait forever.
  for (const auto& f : failures) {
    json failed = ListingResult(controller_.browser->List("host", f.path, true));
    EXPECT_EQ(failed["ok"], false) << f.path;
    EXPECT_EQ(failed["error"], f.error) << f.path;
  }
}

// The pages a peer sends are checked before the listing takes them: every
// page must fit the ones before and move the listing on, and a failure
// tells the peer to drop the listing it keeps.
TEST_F(BrowserPair, ControllerChecksEveryPageItIsSent) {
  const auto entries = [](int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"name", "f" + std::to_string(i)}, {"is_dir", false}});
    return list;
  };
  // Builds a reply that is valid for a complete one-page listing. The fields in extra are added to
  // it or replace its own, such as the parent in the mismatch case.
  const auto page = [&](int count, json extra) {
    json reply = {{"ok", true}, {"path", "/d"}, {"parent", "/"}, {"entries", entries(count)}};
    reply.update(extra);
    return reply;
  };
  // One scripted exchange: the pages the peer sends in turn, the outcome expected, and the cursors
  // the controller must hand back with "list_cancel".
  struct Case {
    const char* name;
    std::vector<json> pages;
    const char* error;  // nullptr: the listing arrives whole
    size_t entries;
    std::vector<std::string> released;
  };
  // A cursor is released when the listing fails while the peer still keeps it. If the bad page
  // carries a cursor, that one is released; if the second page fails, it is the cursor from the
  // first. Where no cursor was given, or the listing arrived whole, there is nothing to release.
  const Case cases[] = {
      {"an older peer truncating without a cursor", {page(512, {{"truncated", true}})}, "pagination_unsupported", 0,
       {}},
      {"one page without offset or total", {page(3, json::object())}, nullptr, 3, {}},
      {"a negative offset", {page(3, {{"offset", -1}, {"total", 3}})}, "invalid_listing", 0, {}},
      {"a cursor on a page not truncated",
       {page(1, {{"offset", 0}, {"total", 5}, {"truncated", false}, {"next", "N:1"}})},
       "invalid_listing",
       0,
       {"N:1"}},
      {"an empty page with a cursor",
       {page(0, {{"offset", 0}, {"total", 5}, {"truncated", true}, {"next", "N:0"}})},
       "invalid_listing",
       0,
       {"N:0"}},
      {"a cursor past the entries sent",
       {page(2, {{"offset", 0}, {"total", 5}, {"truncated", true}, {"next", "N:7"}})},
       "invalid_listing",
       0,
       {"N:7"}},
      {"a second page of another parent",
       {page(2, {{"offset", 0}, {"total", 4}, {"truncated", true}, {"next", "N:2"}}),
        page(2, {{"offset", 2}, {"total", 4}, {"parent", "/other"}})},
       "invalid_listing",
       0,
       {"N:2"}},
      {"a second page the peer refuses",
       {page(2, {{"offset", 0}, {"total", 4}, {"truncated", true}, {"next", "N:2"}}),
        {{"ok", false}, {"error", "busy"}}},
       "busy",
       0,
       {"N:2"}},
      {"two pages that fit",
       {page(2, {{"offset", 0}, {"total", 4}, {"truncated", true}, {"next", "N:2"}}),
        page(2, {{"offset", 2}, {"total", 4}})},
       nullptr,
       4,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent messages pile up over the cases, so each case counts from what was there when it began.
    const size_t lists_before = controller_.Sent("list").size();
    const size_t cancels_before = controller_.Sent("list_cancel").size();
    deliver_ = false;
    const uint32_t id = controller_.browser->List("host", "/d", false);
    // The controller asks for page two only after accepting page one. Waiting for each request in
    // turn therefore also checks that good pages move the listing on.
    for (size_t i = 0; i < c.pages.size(); ++i) {
      json request;
      ASSERT_TRUE(WaitFor([&] {
        const std::vector<json> lists = controller_.Sent("list");
        if (lists.size() <= lists_before + i) return false;
        request = lists.back();
        return true;
      }));
      json reply = c.pages[i];
      reply["type"] = "file_browser";
      reply["version"] = 1;
      reply["op"] = "reply";
      // The request's own id has to be copied, as the controller matches replies to requests by
      // it.
      reply["id"] = request["id"];
      controller_.browser->Handle("host", reply, HostPlatform::Linux);
    }
    const json result = ListingResult(id);
    if (c.error) {
      EXPECT_EQ(result.value("ok", true), false) << result.dump();
      EXPECT_EQ(result.value("error", ""), c.error) << result.dump();
    } else {
      EXPECT_EQ(result.value("ok", false), true) << result.dump();
      EXPECT_EQ(result["entries"].size(), c.entries);
    }
    std::vector<std::string> released;
    if (!c.released.empty()) {
      // The cancel can go out after the result event, so it is waited for before the cursors are
      // compared.
      EXPECT_TRUE(WaitFor([&] { return controller_.Sent("list_cancel").size() >= cancels_before + c.released.size(); }));
    }
    const std::vector<json> cancels = controller_.Sent("list_cancel");
    for (size_t i = cancels_before; i < cancels.size(); ++i) released.push_back(cancels[i]["cursor"]);
    EXPECT_EQ(released, c.released);
  }
  deliver_ = true;
}

// A listing closed while its next page waits for the worker still tells
// the peer to drop what it keeps.
TEST_F(BrowserPair, AListingClosedBetweenPagesReleasesThePeersCopy) {
  deliver_ = false;
  const uint32_t id = controller_.browser->List("host", "/d", false);
  json request;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<json> lists = controller_.Sent("list");
    if (lists.empty()) return false;
    request = lists.back();
    return true;
  }));
  json reply = {{"type", "file_browser"}, {"version", 1},   {"op", "reply"},        {"id", request["id"]},
                {"ok", true},             {"path", "/d"},   {"parent", "/"},        {"offset", 0},
                {"total", 4},             {"truncated", true}, {"next", "N:2"},
                {"entries", json::array({{{"name", "a"}}, {{"name", "b"}}})}};
  // The worker is held before the page and again after it, so the next
  // page's job queues behind the second hold.
  std::mutex first_gate, gate;
  // Both gates are closed by the test thread before any job can reach them, so the order of the
  // worker's jobs is fixed from here on.
  std::unique_lock first(first_gate), held(gate);
  ASSERT_TRUE(controller_.browser->Post("host", [&first_gate] { std::lock_guard wait(first_gate); }));
  // Queued behind the first hold. The second hold is posted next, so it is in the queue before
  // this page is handled and before the job for the following page exists.
  controller_.browser->Handle("host", reply, HostPlatform::Linux);
  ASSERT_TRUE(controller_.browser->Post("host", [&gate] { std::lock_guard wait(gate); }));
  first.unlock();
  // The progress event shows that the first page was accepted. The worker then stops at the second
  // gate, with the request for the next page still waiting behind it.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& [event_id, event] : controller_.browser->TakeEvents("host"))
      if (event_id == id && event.value("loading", false)) return true;
    return false;
  }));
  // Closes the listing at just that moment. The waiting job must then see that the listing is gone
  // and release cursor N:2 without asking for more.
  controller_.browser->CloseListing("host", id);
  held.unlock();
  ASSERT_TRUE(WaitFor([&] { return !controller_.Sent("list_cancel").empty(); }));
  EXPECT_EQ(controller_.Sent("list_cancel")[0]["cursor"], "N:2");
  // Still the opening request alone: the second page was never asked for.
  EXPECT_EQ(controller_.Sent("list").size(), 1u);
  deliver_ = true;
}

// The files a copy plans take their ids from the owner's source, which the
// other transfers of the run share; alone, the service counts from 1.
TEST_F(BrowserPair, PlannedFilesTakeTheirIdsFromTheOwnersSource) {
  const fs::path tree = dir_ / "host" / "two";
  fs::create_directories(tree);
  Touch(tree / "a.txt", "a");
  Touch(tree / "b.txt", "b");
  fs::create_directories(dir_ / "downloads");
  // The id source is taken over when a service is built, so the host's service is stopped and made
  // anew with the source in place.
  host_.browser->Stop();
  std::atomic<uint32_t> owner_ids{5000};
  host_.next_file_id = [&owner_ids] { return owner_ids.fetch_add(1); };
  Make(host_, controller_);
  // The arguments are the peer, the paths, the destination, whether it is a download, and the
  // transfer id. For a download the host plans the files, so the host's id source is the one used.
  ASSERT_TRUE(controller_.browser->Copy("host", {tree.string()}, (dir_ / "downloads").string(), true, "T-ids"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(host_.mutex);
    return host_.queued.size() == 2;
  }));
  {
    std::lock_guard lock(host_.mutex);
    // A set, because the test does not care which of the two files got which id.
    std::set<uint32_t> ids{host_.queued[0].file_id, host_.queued[1].file_id};
    EXPECT_EQ(ids, (std::set<uint32_t>{5000, 5001}));
  }

  // The controller's service has no source: its upload plan counts alone.
  const fs::path upload = dir_ / "mine";
  fs::create_directories(upload);
  Touch(upload / "c.txt", "c");
  // An upload is planned by the controller, whose service was given no source. Its first file
  // therefore gets id 1, independent of the host's 5000s.
  ASSERT_TRUE(controller_.browser->Copy("host", {upload.string()}, (dir_ / "host").string(), false, "T-up"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(controller_.mutex);
    return controller_.queued.size() == 1;
  }));
  std::lock_guard lock(controller_.mutex);
  EXPECT_EQ(controller_.queued[0].file_id, 1u);
}

// 33 files in a folder: a download of it plans the folder and its files in
// walk order and prepares them in two batches.
TEST_F(BrowserPair, DownloadOfATreeInTwoPrepares) {
  const fs::path tree = dir_ / "host" / "photos";
  fs::create_directories(tree / "2020");
  Touch(tree / "2020" / "x.jpg", "jpeg");
  // Sizes run from 0 to 30 bytes, so the plan also has to carry an empty file.
  for (int i = 0; i < 31; ++i) Touch(tree / ("p" + std::to_string(i) + ".txt"), std::string(i, 'p'));
  fs::create_directories(dir_ / "downloads");
  const std::string destination = (dir_ / "downloads").string();
  ASSERT_TRUE(controller_.browser->Copy("host", {tree.string()}, destination, true, "T-1"));
  // The checks below read the records without waiting. They rely on the notice being sent after
  // all prepares have been answered and all files queued.
  ASSERT_TRUE(WaitFor([&] { return !host_.Sent("notice").empty(); }));
  const json notice = host_.Sent("notice")[0];
  EXPECT_EQ(notice["ok"], true);
  EXPECT_EQ(notice["message"], "queued");
  EXPECT_EQ(notice["transfer_id"], "T-1");

  const auto prepares = host_.Sent("prepare");
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[0]["items"].size(), 32u);
  EXPECT_EQ(prepares[1]["items"].size(), 2u);  // 34 items: photos, 2020, x.jpg and 31 files
  EXPECT_EQ(prepares[0]["items"][0]["directory"], "photos");
  // Id 0 marks an item that is a folder to create; files have ids from 1 up.
  EXPECT_EQ(prepares[0]["items"][0]["file_id"], 0);
  // Counts files alone: 34 items less the folders photos and 2020.
  EXPECT_EQ(prepares[0]["file_count"], 32);
  EXPECT_EQ(prepares[0]["destination"], destination);
  for (const json& prepare : prepares) EXPECT_EQ(prepare["transfer_id"], "T-1");

  // Taken after the calls to Sent, which lock the same mutex. Holding both sides' mutexes below is
  // fine because the callbacks hold one at a time.
  std::lock_guard lock(host_.mutex);
  ASSERT_EQ(host_.queued.size(), 32u);
  for (const Queued& file : host_.queued) {
    EXPECT_EQ(file.transfer_id, "T-1");
    EXPECT_TRUE(file.requested_by_peer);
  }
  std::lock_guard other(controller_.mutex);
  // One registration per file and none for the folders. The count matches the queued files, so
  // every file has a place to arrive.
  ASSERT_EQ(controller_.registered.size(), 32u);
  EXPECT_TRUE(fs::is_directory(dir_ / "downloads" / "photos" / "2020"));
  bool found = false;
  for (const auto& [id, directory] : controller_.registered)
    if (directory == (dir_ / "downloads" / "photos" / "2020").string()) found = true;
  EXPECT_TRUE(found);
}

TEST_F(BrowserPair, CopyRefusals) {
  const fs::path many = dir_ / "many";
  fs::create_directories(many);
  for (int i = 0; i < 4096; ++i) Touch(many / std::to_string(i));  // with the folder: 4097 items
  fs::create_directories(dir_ / "withlink");
  fs::create_symlink("/etc", dir_ / "withlink" / "etc");
  // The folder with the link is refused as soon as the walk meets the link, which is not followed.
  // The same folder with a trailing slash fails earlier, on the form of the path.
  const std::pair<json, std::string> rows[] = {
      {json::array({many.string()}), "too_many_files"},
      {json::array({(dir_ / "withlink").string()}), "symbolic_link"},
      {json::array({(dir_ / "withlink").string() + "/"}), "invalid_path"},
      {json::array({"relative"}), "invalid_path"},
      {json::array({(dir_ / "nothing").string()}), "unsupported_file"},
      {json::array(), "invalid_request"},
  };
  for (const auto& [paths, error] : rows) {
    json reply = AskHost({{"op", "copy"}, {"paths", paths}, {"destination", "/tmp"}, {"transfer_id", "T"}});
    EXPECT_EQ(reply["error"], error) << paths.dump();
    // The transfer id comes back with a refusal too, so that the asking side can tell which copy
    // failed.
    EXPECT_EQ(reply["transfer_id"], "T");
  }
  // The plan is finished before the first batch goes out, so a copy that is refused has not made
  // the peer create anything.
  EXPECT_TRUE(host_.Sent("prepare").empty());
  // The controller's download ends with the host's error.
  controller_.browser->Copy("host", {many.string()}, (dir_).string(), true, "T-big");
  ASSERT_TRUE(WaitFor([&] { return !controller_.Sink("reply").empty(); }));
  EXPECT_EQ(controller_.Sink("reply")[0]["error"], "too_many_files");
  EXPECT_EQ(controller_.Sink("reply")[0]["transfer_id"], "T-big");

  // An upload this side cannot plan ends with why, not as a request that
  // waits for good; the host is never asked.
  const std::pair<std::string, std::string> uploads[] = {
      {many.string(), "too_many_files"},
      {(dir_ / "withlink").string(), "symbolic_link"},
      {"relative", "invalid_path"},
  };
  for (const auto& [path, error] : uploads) {
    // Each row gets its own transfer id, because events of earlier rows stay in the sink and would
    // otherwise match.
    const std::string transfer = "U-" + error;
    ASSERT_TRUE(controller_.browser->Copy("host", {path}, "/tmp", false, transfer));
    json result;
    ASSERT_TRUE(WaitFor([&] {
      for (const json& event : controller_.Sink(""))
        if (event.value("transfer_id", "") == transfer) return result = event, true;
      return false;
    })) << path;
    EXPECT_EQ(result["ok"], false) << path;
    EXPECT_EQ(result["error"], error) << path;
  }
  // Planning failed on this side each time, so the host was not bothered with a single batch.
  EXPECT_TRUE(controller_.Sent("prepare").empty());
}

TEST_F(BrowserPair, PrepareRulesOnTheHost) {
  const std::string destination = dir_.string();
  struct Row {
    std::string directory;
    std::string error;  // "" for success
    HostPlatform platform;
    bool slash;
  };
  // When the request names "/" as its separator, a backslash is an ordinary character and odd\name
  // is one folder. Without it the sender's platform decides: Windows splits at backslashes, and
  // for an unknown platform a name with a backslash is refused because it could mean either.
  const Row rows[] = {
      {"a/b", "", HostPlatform::Linux, true},
      {"up/../../escape", "invalid_path", HostPlatform::Linux, true},
      {"/etc", "invalid_path", HostPlatform::Linux, true},
      {"./here", "invalid_path", HostPlatform::Linux, true},
      {"docs\\2024", "", HostPlatform::Windows, false},
      {"C:\\Windows", "invalid_path", HostPlatform::Windows, false},
      {"odd\\name", "unknown_directory_separator", HostPlatform::Unknown, false},
      {"odd\\name", "", HostPlatform::Unknown, true},
  };
  for (const Row& row : rows) {
    json request = {{"type", "file_browser"}, {"version", 1}, {"op", "prepare"}, {"id", 77},
                    {"destination", destination}, {"transfer_id", "T"},
                    {"items", json::array({{{"file_id", 0}, {"directory", row.directory}}})}};
    if (row.slash) request["directory_separator"] = "/";
    deliver_ = false;
    // All rows use the same request id, so the new reply is recognised by the count going up.
    const size_t before = host_.Sent("reply").size();
    host_.browser->Handle("controller", request, row.platform);
    ASSERT_TRUE(WaitFor([&] { return host_.Sent("reply").size() > before; }));
    const json reply = host_.Sent("reply").back();
    EXPECT_EQ(reply.value("error", ""), row.error) << row.directory;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir_ / "docs" / "2024"));
  EXPECT_TRUE(fs::is_directory(dir_ / "odd\\name"));
  // The path is created part by part: "up" was made before the ".." after it was refused. What
  // matters is that nothing appears outside the destination.
  EXPECT_TRUE(fs::is_directory(dir_ / "up"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
}

TEST_F(BrowserPair, HiddenNamesAreRefusedStraightUnderHome) {
  const char* saved = std::getenv("HOME");
  // Copied right away, since the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", dir_.c_str(), 1);
  // The rule looks at the first name below the home folder: .config/autostart is refused for its
  // first part, while docs/.git passes because the hidden name lies deeper. It holds for folders,
  // sent with id 0, and for files alike.
  const std::pair<json, std::string> rows[] = {
      {{{"file_id", 0}, {"directory", ".ssh"}}, "invalid_path"},
      {{{"file_id", 0}, {"directory", ".config/autostart"}}, "invalid_path"},
      {{{"file_id", 9}, {"directory", ""}, {"name", ".bashrc"}, {"size", 1}}, "invalid_path"},
      {{{"file_id", 10}, {"directory", "docs/.git"}}, ""},
      {{{"file_id", 11}, {"directory", ""}, {"name", "notes.txt"}, {"size", 1}}, ""},
  };
  for (const auto& [item, error] : rows) {
    json reply = AskHost({{"op", "prepare"}, {"destination", dir_.string()}, {"directory_separator", "/"},
                          {"transfer_id", "T"}, {"items", json::array({item})}});
    EXPECT_EQ(reply.value("error", ""), error) << item.dump();
  }
  EXPECT_FALSE(fs::exists(dir_ / ".ssh"));
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

// A controller takes a "prepare" only for its own download into the folder
// it asked for: a host cannot push files into it unasked.
TEST_F(BrowserPair, ControllerRefusesPreparesItDidNotAskFor) {
  fs::create_directories(dir_ / "downloads");
  fs::create_directories(dir_ / "elsewhere");
  // Plays the host: sends one prepare for file 42 and returns the controller's answer, found by
  // the reply count because the id is the same each time.
  auto prepare = [&](const std::string& transfer, const fs::path& destination) {
    const size_t before = controller_.Sent("reply").size();
    controller_.browser->Handle("host",
                                {{"type", "file_browser"}, {"version", 1}, {"op", "prepare"}, {"id", 5},
                                 {"destination", destination.string()}, {"directory_separator", "/"},
                                 {"transfer_id", transfer},
                                 {"items", json::array({{{"file_id", 42}, {"directory", ""}}})}},
                                HostPlatform::Linux);
    EXPECT_TRUE(WaitFor([&] { return controller_.Sent("reply").size() > before; }));
    return controller_.Sent("reply").back();
  };
  EXPECT_EQ(prepare("T-unknown", dir_ / "downloads")["error"], "invalid_request");
  deliver_ = false;  // the host never answers the copy below
  // The path "/x" need not exist, as the request does not reach the host. What counts is that the
  // controller now has a download under way with this id and destination.
  ASSERT_TRUE(controller_.browser->Copy("host", {"/x"}, (dir_ / "downloads").string(), true, "T-2"));
  ASSERT_TRUE(WaitFor([&] { return !controller_.Sent("copy").empty(); }));
  // The refusal does not use up the download: the same transfer is accepted right after with the
  // proper folder.
  EXPECT_EQ(prepare("T-2", dir_ / "elsewhere")["error"], "invalid_request");
  EXPECT_EQ(prepare("T-2", dir_ / "downloads")["ok"], true);
  std::lock_guard lock(controller_.mutex);
  // One entry for three prepares, so the refused ones registered nothing.
  ASSERT_EQ(controller_.registered.size(), 1u);
  EXPECT_EQ(controller_.registered[0].first, 42u);
}

TEST_F(BrowserPair, CancelAndDropDirectory) {
  // The fixture's cancel callback knows file 7 alone. Id 0 is refused before it counts as a
  // finished file, since no file can have it.
  EXPECT_EQ(AskHost({{"op", "cancel"}, {"file_id", 7}})["message"], "cancelling");
  EXPECT_EQ(AskHost({{"op", "cancel"}, {"file_id", 8}})["error"], "already_finished");
  EXPECT_EQ(AskHost({{"op", "cancel"}, {"file_id", 0}})["error"], "invalid_request");
  EXPECT_EQ(AskHost({{"op", "drop_directory"}, {"x", 10}, {"y", -20}})["destination"], dir_.string());
  EXPECT_EQ(AskHost({{"op", "drop_directory"}, {"x", 1}, {"y", 1}})["error"], "invalid_path");
  EXPECT_EQ(AskHost({{"op", "drop_directory"}, {"x", 1.5}, {"y", 1}})["error"], "invalid_request");
  // 4294967296 is 2 to the power 32 and would become 0 if cut to 32 bits. It has to be refused,
  // not looked up as a different point.
  EXPECT_EQ(AskHost({{"op", "drop_directory"}, {"x", 4294967296ll}, {"y", 1}})["error"], "invalid_request");
}

TEST_F(BrowserPair, EnvelopeChecksDropMessagesWithoutAReply) {
  deliver_ = false;
  // In turn: a wrong version, the ids 0, -1 and 2 to the power 32, and an op that is not text.
  // Without a usable id there is nothing a reply could be matched to.
  for (const json& message : {json{{"type", "file_browser"}, {"version", 2}, {"op", "list"}, {"id", 3}},
                              json{{"type", "file_browser"}, {"version", 1}, {"op", "list"}, {"id", 0}},
                              json{{"type", "file_browser"}, {"version", 1}, {"op", "list"}, {"id", -1}},
                              json{{"type", "file_browser"}, {"version", 1}, {"op", "list"}, {"id", 4294967296ll}},
                              json{{"type", "file_browser"}, {"version", 1}, {"op", 5}, {"id", 3}}}) {
    host_.browser->Handle("controller", message, HostPlatform::Linux);
  }
  // A request after them is answered, and is the only answer.
  AskHost({{"op", "cancel"}, {"file_id", 7}});
  // Messages are handled in order, so by the time the last one is answered, any reply to the
  // earlier ones would have been recorded as well.
  EXPECT_EQ(host_.Sent("reply").size(), 1u);
}

// On the steady clock, with nothing under way, the worker sleeps until work
// comes: an idle program's file browser wakes no one.
TEST(FileBrowserWorker, SleepsWithNothingUnderWayAndWakesForWork) {
  // Taken before the service exists, so that its worker can be told apart as the thread that is
  // new afterwards.
  const std::set<pid_t> before = testing::OwnThreads();
  FileBrowser::Callbacks callbacks;
  // No clock callback is set here, which leaves the service on the steady clock. With the fake
  // clock this test would not show how an idle program behaves.
  callbacks.send = [](const std::string&, const json&) { return true; };
  FileBrowser browser(callbacks);
  pid_t worker = 0;
  for (pid_t tid : testing::OwnThreads()) {
    if (!before.count(tid)) worker = tid;
  }
  ASSERT_NE(worker, 0);
  const long long woken = testing::ThreadWakeups(worker);
  ASSERT_GE(woken, 0);
  // Within 1.5 s the old 250 ms sweep woke it five or six times.
  EXPECT_FALSE(WaitFor([&] { return testing::ThreadWakeups(worker) > woken + 1; }, std::chrono::milliseconds(1500)))
      << testing::ThreadWakeups(worker) - woken << " wake-ups";
  // Work arriving must still wake the sleeping worker. A disconnect reports an event even when
  // nothing was under way with that peer.
  browser.Disconnect("host");
  std::vector<FileBrowser::Event> events;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& event : browser.TakeEvents("host")) events.push_back(event);
    return !events.empty();
  }));
  EXPECT_EQ(events[0].second["error"], "disconnected");
}

TEST_F(BrowserPair, RequestsTimeOutAndLateRepliesAreDropped) {
  deliver_ = false;
  // Any request would do here; with delivery off it is sent and stays unanswered.
  controller_.browser->CancelTransfer("host", 5);
  ASSERT_TRUE(WaitFor([&] { return !controller_.Sent("cancel").empty(); }));
  const json request = controller_.Sent("cancel")[0];
  // One nanosecond past 12 s, the time a request may wait for its reply.
  fake_now += 12'000'000'001;
  std::vector<FileBrowser::Event> events;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& event : controller_.browser->TakeEvents("host")) events.push_back(event);
    return !events.empty();
  }));
  EXPECT_EQ(events[0].second["error"], "timeout");
  // Answers with the id of the request that has already timed out. It must not produce a second
  // outcome for it.
  controller_.browser->Handle("host", {{"type", "file_browser"}, {"version", 1}, {"op", "reply"},
                                       {"id", request["id"]}, {"ok", true}},
                              HostPlatform::Linux);
  // The disconnect serves as an end marker: it is handled after the late reply, so once its event
  // is there, a total of two proves that the reply was dropped.
  controller_.browser->Disconnect("host");
  ASSERT_TRUE(WaitFor([&] {
    for (auto& event : controller_.browser->TakeEvents("host")) events.push_back(event);
    return events.size() >= 2;
  }));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second["error"], "disconnected");
}

}  // namespace
}  // namespace brennvale
