/*
 * Sends requests through HandleDesktopRequest to a recording backend and compares the replies, the
 * error codes and what reached the backend. A fresh Fixture per test holds the backend, the
 * snapshot store and a clock that moves only when the test changes it, so the expected ids start
 * at ui_1 and expiry can be checked to the millisecond. Most tests take a snapshot with a tree
 * request and then name its id in later requests, so the order of calls matters. The last test
 * checks CleanUiText on its own, byte for byte.
 */
#include "gui/features/automation/desktop_automation.h"

#include <gtest/gtest.h>

#include "gui/features/automation/testing/fake_desktop_backend.h"

namespace brennvale {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeDesktopBackend;

// The tree has four elements with ids 0 to 3. The store's clock captures this, and the elements
// capture the address of backend, so a Fixture has to stay where it was built.
struct Fixture {
  Fixture() {
    // The parents come out as -1, 0 and 1, which makes the buttons a chain with element 0 as its
    // root.
    for (int i = 0; i < 3; ++i) {
      backend.tree.elements.push_back(
          backend.Element({{"role", "button"}, {"name", "b" + std::to_string(i)}, {"parent", i - 1}, {"secure", false}}));
    }
    // This is element 3, the only secure one, and it hangs below element 0.
    backend.tree.elements.push_back(
        backend.Element({{"role", "password text"}, {"name", "pw"}, {"parent", 0}, {"secure", true}}));
  }
  // Returns the exception's message, or an empty string when the request succeeds, so comparing
  // with a code also fails if the request was wrongly accepted.
  std::string Error(const std::string& controller, const json& request) {
    try {
      HandleDesktopRequest(backend, store, controller, request);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Lets an exception escape, which fails the calling test.
  json Ok(const std::string& controller, const json& request) {
    return HandleDesktopRequest(backend, store, controller, request);
  }
  DesktopSnapshotStore::Clock::time_point now = DesktopSnapshotStore::Clock::now();
  FakeDesktopBackend backend;
  // The clock reads now at each call, so a change to f.now takes effect at the next request.
  DesktopSnapshotStore store{[this] { return now; }};
};

// Both controllers draw ids from one counter: a gets ui_1, b gets ui_2, then a gets ui_3.
TEST(DesktopAutomationTest, SnapshotIdsCountAcrossControllers) {
  Fixture f;
  EXPECT_EQ(f.Ok("a", {{"operation", "tree"}})["snapshot_id"], "ui_1");
  EXPECT_EQ(f.Ok("b", {{"operation", "windows"}})["snapshot_id"], "ui_2");
  const json reply = f.Ok("a", {{"operation", "tree"}, {"pid", 42}, {"max_nodes", 5}, {"max_depth", 2}});
  EXPECT_EQ(reply["snapshot_id"], "ui_3");
  EXPECT_EQ(reply["expires_in_ms"], 30000);
  EXPECT_EQ(reply["coordinate_space"], "desktop_native");
  EXPECT_EQ(reply["truncated"], false);
  ASSERT_EQ(reply["elements"].size(), 4u);
  EXPECT_EQ(reply["elements"][2]["element_id"], 2);
  // Three requests but two tree calls, because the windows request takes its list from
  // DesktopWindows.
  ASSERT_EQ(f.backend.tree_calls.size(), 2u);
  EXPECT_EQ(f.backend.tree_calls[1].pid, 42);
  EXPECT_EQ(f.backend.tree_calls[1].max_nodes, 5);
  // The windows list was never filled, so ui_2 was issued for an empty one.
  EXPECT_EQ(f.backend.windows.elements.size(), 0u);
}

TEST(DesktopAutomationTest, RequestErrorsTable) {
  Fixture f;
  f.Ok("a", {{"operation", "tree"}});  // ui_1 owned by a
  struct Row {
    const char* name;
    json request;
    std::string code;
  };
  // These run as controller b, and some rows fix the order of checks: "dance" with an unknown
  // snapshot reports the stale snapshot, not the operation. The long url is 8 + 4089 = 4097 bytes.
  // The NUL row gives the length 3 explicitly, as a plain literal would end at the NUL and leave a
  // valid "a".
  const std::vector<Row> rows = {
      {"other controller's snapshot", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 0}},
       "STALE_UI_SNAPSHOT"},
      {"unknown snapshot on windows", {{"operation", "windows"}, {"snapshot_id", "ui_9"}, {"element_id", 0}},
       "STALE_UI_SNAPSHOT"},
      {"unknown operation, stale snapshot", {{"operation", "dance"}, {"snapshot_id", "ui_9"}, {"element_id", 0}},
       "STALE_UI_SNAPSHOT"},
      {"unknown operation", {{"operation", "dance"}}, "UNSUPPORTED_OPERATION"},
      {"max_nodes 0", {{"operation", "windows"}, {"max_nodes", 0}}, "INVALID_ARGUMENT"},
      {"max_nodes a fraction", {{"operation", "tree"}, {"max_nodes", 6.5}}, "INVALID_ARGUMENT"},
      {"max_nodes past 64 bits", {{"operation", "tree"}, {"max_nodes", 6.6e33}}, "INVALID_ARGUMENT"},
      {"pid past int64", {{"operation", "tree"}, {"pid", 18446744073709551615ull}}, "INVALID_ARGUMENT"},
      {"max_nodes 129", {{"operation", "windows"}, {"max_nodes", 129}}, "INVALID_ARGUMENT"},
      {"max_depth 17", {{"operation", "tree"}, {"max_depth", 17}}, "INVALID_ARGUMENT"},
      {"pid -1", {{"operation", "tree"}, {"pid", -1}}, "INVALID_ARGUMENT"},
      {"capital scheme", {{"operation", "open_url"}, {"url", "HTTPS://example.org"}}, "INVALID_URL"},
      {"file scheme", {{"operation", "open_url"}, {"url", "file:///etc/passwd"}}, "INVALID_URL"},
      {"empty url", {{"operation", "open_url"}, {"url", ""}}, "INVALID_ARGUMENT"},
      {"long url", {{"operation", "open_url"}, {"url", "https://" + std::string(4089, 'a')}}, "INVALID_ARGUMENT"},
      {"url with newline", {{"operation", "open_url"}, {"url", "https://a\nb"}}, "INVALID_ARGUMENT"},
      {"application with line feed", {{"operation", "launch"}, {"application", "a\nb"}}, "INVALID_ARGUMENT"},
      {"application with NUL", {{"operation", "launch"}, {"application", std::string("a\0b", 3)}},
       "INVALID_ARGUMENT"},
      {"press without element", {{"operation", "press"}}, "INVALID_ELEMENT"},
  };
  for (const Row& row : rows) EXPECT_EQ(f.Error("b", row.request), row.code) << row.name;
  // Controller a owns ui_1, so the request gets past the snapshot check to the element check. Ids
  // run from 0 to 3, which makes 4 the first one past the end.
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 4}}), "INVALID_ELEMENT");
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", -1}}), "INVALID_ELEMENT");
  // A careless conversion to int could turn some of these into a valid index. The string "0" is
  // refused too, although element 0 exists.
  for (const json& id : {json(1e300), json(0.5), json(UINT64_MAX), json("0")})
    EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", id}}), "INVALID_ELEMENT")
        << id.dump();
  // This still reports the argument and not a stale snapshot, so the refused requests before it
  // left ui_1 in place.
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 0},
                          {"value", std::string(16385, 'v')}}),
            "INVALID_ARGUMENT")
      << "press checks the value it ignores";
  EXPECT_TRUE(f.backend.actions.empty());
  // Only a part is compared, because the library puts its own prefix before this text.
  EXPECT_EQ(f.Error("a", json::object()).find("key 'operation' not found") != std::string::npos, true)
      << "the JSON reader's own error";
  EXPECT_EQ(f.store.issued, 1u) << "failed requests consume no snapshot id";
}

TEST(DesktopAutomationTest, SecureElementsRefuseActionsAndTheSnapshotStays) {
  Fixture f;
  f.Ok("a", {{"operation", "tree"}});
  // The refusal does not use up ui_1: the press on element 1 below names the same snapshot and
  // succeeds.
  EXPECT_EQ(f.Error("a", {{"operation", "set_value"}, {"snapshot_id", "ui_1"}, {"element_id", 3}, {"value", "x"}}),
            "SECURE_ELEMENT");
  EXPECT_EQ(f.Ok("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 1}}),
            (json{{"accepted", true}}));
  // One recorded action means the refused set_value never reached the element.
  ASSERT_EQ(f.backend.actions.size(), 1u);
  EXPECT_EQ(f.backend.actions[0].first, "press");
  // Consumed by the action.
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 1}}), "STALE_UI_SNAPSHOT");
}

TEST(DesktopAutomationTest, SnapshotsExpireAfterThirtySecondsAndTheNinthEvictsTheOldest) {
  Fixture f;
  f.Ok("a", {{"operation", "tree"}});
  // One millisecond before ui_1 expires. The tree request below walks from its element 0 and
  // issues ui_2.
  f.now += 29999ms;
  EXPECT_NE(f.Ok("a", {{"operation", "tree"}, {"snapshot_id", "ui_1"}, {"element_id", 0}})["snapshot_id"], "")
      << "a tree from an element keeps its snapshot";
  // Exactly 30000 ms after ui_1 was made, which already counts as expired.
  f.now += 1ms;
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 0}}), "STALE_UI_SNAPSHOT");
  // The clock stands still from here, so ui_2 is 1 ms old and can only be lost by eviction.
  for (int i = 0; i < 8; ++i) f.Ok("a", {{"operation", "tree"}});  // ui_3 .. ui_10; ui_2 evicted
  EXPECT_EQ(f.store.snapshots().size(), 8u);
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_2"}, {"element_id", 0}}), "STALE_UI_SNAPSHOT");
  // ui_3 is now the oldest of the eight kept, which shows that only one snapshot was evicted.
  EXPECT_EQ(f.Ok("a", {{"operation", "focus"}, {"snapshot_id", "ui_3"}, {"element_id", 0}}),
            (json{{"accepted", true}}));
}

TEST(DesktopAutomationTest, ReplyBudgetCutsTheListAndTheCutElementsAreInvalid) {
  Fixture f;
  f.backend.tree.elements.clear();
  // Four names take 39,600 bytes and a fifth would make 49,500, so the size of the reply ends the
  // list long before the element count does.
  for (int i = 0; i < 10; ++i) {
    f.backend.tree.elements.push_back(f.backend.Element({{"role", "label"}, {"name", std::string(9900, 'n')}}));
  }
  const json reply = f.Ok("a", {{"operation", "tree"}});
  EXPECT_EQ(reply["elements"].size(), 4u);
  EXPECT_EQ(reply["truncated"], true);
  // Element 4 was in the backend's list but not in the reply, so it cannot be acted on.
  EXPECT_EQ(f.Error("a", {{"operation", "press"}, {"snapshot_id", "ui_1"}, {"element_id", 4}}), "INVALID_ELEMENT");

  f.backend.tree.elements.clear();
  // These are small enough for the size budget, so here the count limits the list. The fake
  // ignores max_nodes and returns all 130, which leaves the cut to 128 to the request handler.
  for (int i = 0; i < 130; ++i) f.backend.tree.elements.push_back(f.backend.Element({{"role", "x"}}));
  const json many = f.Ok("a", {{"operation", "tree"}});
  EXPECT_EQ(many["elements"].size(), 128u);
  EXPECT_EQ(many["truncated"], true);

  f.backend.tree.elements.clear();
  // An empty tree is a success and still takes the next id.
  const json empty = f.Ok("a", {{"operation", "tree"}});
  EXPECT_TRUE(empty["elements"].empty());
  EXPECT_EQ(empty["snapshot_id"], "ui_3");
}

TEST(DesktopAutomationTest, LaunchOpenAndCapabilities) {
  Fixture f;
  EXPECT_EQ(f.Ok("a", {{"operation", "launch"}, {"application", "org.example.App"}}),
            (json{{"accepted", true}, {"state", "requested"}}));
  EXPECT_EQ(f.Ok("a", {{"operation", "open_url"}, {"url", "http://example.org/x"}}), (json{{"accepted", true}}));
  EXPECT_EQ(f.backend.launched, std::vector<std::string>{"org.example.App"});
  EXPECT_EQ(f.backend.opened, std::vector<std::string>{"http://example.org/x"});
  f.backend.trusted = false;
  // The snapshot id names nothing in the store, yet without an element_id the request goes
  // through.
  const json caps = f.Ok("a", {{"operation", "capabilities"}, {"snapshot_id", "ignored"}});
  EXPECT_EQ(caps["tree"], false);
  EXPECT_EQ(caps["launch"], true);
}

TEST(CleanUiTextTest, CutsAtCharacterBoundariesAndReplacesControlBytes) {
  struct Row {
    std::string in;
    size_t limit;
    std::string out;
  };
  // With a limit of 3, two characters of two bytes each are cut to one, since the third byte would
  // split the second character. The literal before "A" is closed first because A is a hex digit
  // and would be read as part of the escape.
  const std::vector<Row> rows = {
      {"abc", 256, "abc"},
      {"a\tb\rc\nd", 256, "a b c\nd"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"x\xFFy", 256, "x\xEF\xBF\xBDy"},
      {std::string(300, 'a'), 256, std::string(256, 'a')},
      // A sequence broken off is one replacement character, and the byte that broke it is read again.
      {"\xE2\x82\x41", 256, "\xEF\xBF\xBD" "A"},
      {"x\xE2\x82", 256, "x\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", 256, "\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) EXPECT_EQ(CleanUiText(row.in, row.limit), row.out) << row.in;
}

}  // namespace
}  // namespace brennvale
