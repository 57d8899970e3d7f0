/*
 * Drives a ClipboardController on one thread against an in-memory clipboard and a peer list that
 * records what would be sent, then checks the recorded frames, the notices and the clipboard text.
 * Tests play the media-library threads by calling the Receive methods directly; the effect on the
 * clipboard shows once ProcessMainThreadWork has run. HandleLocalUpdate stands for the poll, and a
 * first poll after Start sets the baseline from which local changes count. Changes a test makes to
 * the fake peers' flags are followed by another poll so that the controller picks them up.
 */
#include "clipboard/clipboard_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/testing/listed_clipboard_peers.h"

namespace brennvale::clipboard {
namespace {

// A view into the string, not a copy. Passing a temporary, as in Bytes(Header(6, 5)), works
// because the temporary lives until the end of the full expression, which includes the receiving
// call; storing the span would leave it dangling.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Four 32-bit words, 16 bytes in all: type, request id, and for text chunks the total length and
// the offset. A browser request without text is just this header.
std::string Header(uint32_t type, uint32_t id, uint32_t w3 = 0, uint32_t w4 = 0) {
  std::string out;
  AppendChunkHeader({type, id, w3, w4}, &out);
  return out;
}

// A clipboard whose change count advances with every write, ours or another application's.
class FakeClipboard : public LocalClipboard {
 public:
  // Starts at 1, since 0 would tell the controller that no counter is available and select its
  // slower way of polling.
  int64_t ChangeCount() override { return count; }
  bool HasText() override { return text.has_value() && !text->empty(); }
  std::optional<std::string> GetText() override {
    if (fail_reads) return std::nullopt;
    return text.value_or("");
  }
  // An attempt is counted in writes even when it fails. A successful write advances the count as a
  // foreign copy would, so the controller can't tell its own write by the count and must compare
  // the text.
  bool SetText(const std::string& value) override {
    ++writes;
    if (fail_writes) return false;
    text = value;
    ++count;
    return true;
  }
  std::string LastError() override { return "fake failure"; }
  void Copy(const std::string& value) {
    text = value;
    ++count;
  }
  // Unset means nothing was ever written, which the tests keep apart from an empty string put
  // there by a browser's empty write. Resetting it directly leaves the count as it was.
  std::optional<std::string> text;
  int64_t count = 1;
  int writes = 0;
  bool fail_reads = false;
  bool fail_writes = false;
};

// One outgoing frame. The label tells plain clipboard traffic from the "web-clipboard" stream.
struct Sent {
  std::string to;
  std::string label;
  std::string bytes;
};

// Records the frame before reporting the result, so a failed send is in the list too and has to be
// taken out before the next expectation.
class FakePeers : public testing::ListedClipboardPeers {
 public:
  bool SupportsChunks(const std::string& id, bool) override { return chunk_peers.count(id) != 0; }
  int SendToViewerPeer(const std::string& id, std::string_view bytes) override {
    sent.push_back({id, "clipboard", std::string(bytes)});
    return fail_sends ? -1 : 0;
  }
  int SendControllerData(const std::string& id, std::string_view bytes, const char* label) override {
    sent.push_back({id, label, std::string(bytes)});
    return fail_sends ? -1 : 0;
  }
  // Empties the record, so that an expectation sees just the frames sent since the previous call.
  std::vector<Sent> Take() { return std::exchange(sent, {}); }

  std::set<std::string> chunk_peers;
  std::vector<Sent> sent;
  bool fail_sends = false;
};

class ClipboardControllerTest : public ::testing::Test {
 protected:
  // Also called repeatedly on the same controller by the table-driven tests, which restart it for
  // their next case.
  void StartHostWithController(const std::string& id = "C-1") {
    peers_.controllers = {id};
    controller_.Start(true);
    controller_.HandleLocalUpdate(1);  // the baseline
  }
  // Sets remote id, device id, active, clipboard_enabled and candidate. The window and last_target
  // flags stay false, so once candidate is cleared the viewer isn't waiting either and host text
  // is ignored rather than held.
  void StartViewer(const std::string& host = "123", bool candidate = true) {
    peers_.viewers = {{host, "dev-" + host, true, true, candidate}};
    controller_.Start(true);
    controller_.HandleLocalUpdate(1);
  }
  // A write from the host's side: poll and hand the text over.
  void Tick() {
    controller_.HandleLocalUpdate(1);
    controller_.ProcessMainThreadWork();
  }
  // Renders frames as "type:request id", for example "3:33" for a Failed answer to request 33.
  // Usable only on frames that begin with a chunk header; raw native text has none, and the header
  // is dereferenced unchecked.
  std::vector<std::string> WebTypes(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const Sent& s : sent) {
      const ChunkHeader h = *ReadChunkHeader(Bytes(s.bytes));
      out.push_back(std::to_string(h.kind) + ":" + std::to_string(h.id));
    }
    return out;
  }
  // The reply, "5:0", is sent within this call, without main-thread work. Tests that care only
  // about later answers therefore call Take right after it.
  void WebHello(const std::string& id = "W-1") {
    controller_.ReceiveWeb(Bytes(Header(4, 0, 1, 0)), id, FakePeers::kHandler);
  }

  // The controller keeps references to both fakes, so they are declared first: built before it and
  // destroyed after it.
  FakeClipboard clipboard_;
  FakePeers peers_;
  ClipboardController controller_{clipboard_, peers_};
};

TEST_F(ClipboardControllerTest, ContentPresentAtStartIsNotSentUntilItChanges) {
  clipboard_.Copy("already there");
  StartHostWithController();
  EXPECT_TRUE(peers_.Take().empty());
  clipboard_.Copy("fresh");
  controller_.HandleLocalUpdate(2);
  const std::vector<Sent> sent = peers_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "C-1");
  EXPECT_EQ(sent[0].label, "clipboard");
  EXPECT_EQ(sent[0].bytes, "fresh");
}

// Text up to 131072 bytes travels as one headerless message. Beyond that a peer with chunk support
// gets frames of 16 header and 16368 text bytes: 131073 = 8 * 16368 + 129 makes 9 frames, and
// 4194304 = 256 * 16368 + 4096 makes 257. Past 4 MiB nothing is sent to anyone, so that notice
// names no peer, whereas the missing chunk support is reported for the one peer concerned.
TEST_F(ClipboardControllerTest, SizesGoRawChunkedOrBecomeANotice) {
  struct Case {
    const char* name;
    size_t length;
    bool chunks_supported;
    size_t messages;
    uint64_t notice_limit;  // 0: no notice
    std::string notice_peer;
  };
  const std::vector<Case> cases = {
      {"128 KiB raw", 131072, false, 1, 0, ""},
      {"one byte more, chunks", 131073, true, 9, 0, ""},
      {"one byte more, no chunks", 131073, false, 0, 131072, "C-1"},
      {"4 MiB chunked", 4194304, true, 257, 0, ""},
      {"past 4 MiB", 4194305, true, 0, 4194304, ""},
  };
  for (const Case& c : cases) {
    // Fresh objects for each case, because the controller remembers the last text and what it has
    // already reported.
    FakeClipboard clipboard;
    FakePeers peers;
    ClipboardController controller(clipboard, peers);
    peers.controllers = {"C-1"};
    if (c.chunks_supported) peers.chunk_peers = {"C-1"};
    controller.Start(true);
    controller.HandleLocalUpdate(1);
    clipboard.Copy(std::string(c.length, 'q'));
    controller.HandleLocalUpdate(2);
    const std::vector<Sent> sent = peers.Take();
    EXPECT_EQ(sent.size(), c.messages) << c.name;
    // Only chunked frames carry a header to strip; the single raw message is the text itself.
    if (c.messages > 1) {
      std::string joined;
      for (const Sent& s : sent) joined += s.bytes.substr(kChunkHeaderBytes);
      EXPECT_EQ(joined.size(), c.length) << c.name;
    }
    const std::optional<ClipboardNotice> notice = controller.TakeNotification();
    ASSERT_EQ(notice.has_value(), c.notice_limit != 0) << c.name;
    if (!notice) continue;
    EXPECT_EQ(notice->state, 2u) << c.name;
    EXPECT_EQ(notice->text_detail->limit, c.notice_limit) << c.name;
    EXPECT_EQ(notice->text_detail->bytes, c.length) << c.name;
    EXPECT_EQ(notice->text_detail->peer_id, c.notice_peer) << c.name;
    // The same content polled again gives no second notice.
    controller.AcknowledgeNotification(notice->id);
    controller.HandleLocalUpdate(1);
    EXPECT_FALSE(controller.TakeNotification()) << c.name;
  }
}

TEST_F(ClipboardControllerTest, ReceivedTextIsWrittenAndNotSentBack) {
  StartHostWithController();
  controller_.ReceiveNativeText(Bytes("from the controller \xC3\xA5"), "C-1", FakePeers::kHandler, false);
  // Receiving runs on a media-library thread in the program, so it may only queue the text.
  EXPECT_EQ(clipboard_.writes, 0) << "only the main thread writes";
  Tick();
  EXPECT_EQ(clipboard_.text, "from the controller \xC3\xA5");
  // Our own write advanced the change count, so this poll does see a change; the comparison with
  // the remembered text is what stops the echo.
  controller_.HandleLocalUpdate(2);
  EXPECT_TRUE(peers_.Take().empty());
  // Copying the same text again locally does not resend it either.
  clipboard_.Copy("from the controller \xC3\xA5");
  controller_.HandleLocalUpdate(2);
  EXPECT_TRUE(peers_.Take().empty());
}

TEST_F(ClipboardControllerTest, InvalidReceivedTextIsDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
  };
  // Fills one chunk exactly: 16368 bytes of text after the 16-byte header.
  const std::string head = std::string(16368, 'a');
  std::string first;
  AppendChunkHeader({1, 0, 16370, 0}, &first);
  std::string last;
  // Announces 16370 bytes in total and starts at offset 16368, so the two bytes added below
  // complete the length. The assembly thus succeeds and only the UTF-8 check can reject the text,
  // whose last sequence lacks its third byte.
  AppendChunkHeader({1, 0, 16370, 16368}, &last);
  // The NUL case gives its length explicitly, since a string made from the literal alone would end
  // at the "a". The surrogate case is U+DC00 written as three bytes, which UTF-8 does not allow.
  const std::vector<Case> cases = {
      {"raw NUL", {std::string("a\0b", 3)}},
      {"raw invalid UTF-8", {"caf\xE9"}},
      {"raw surrogate", {"\xED\xB0\x80"}},
      {"chunked text ending inside a sequence", {first + head, last + "\xE2\x9C"}},
      {"raw over 128 KiB", {std::string(131073, 'a')}},
  };
  for (const Case& c : cases) {
    clipboard_.text.reset();
    StartHostWithController();
    for (const std::string& frame : c.frames) controller_.ReceiveNativeText(Bytes(frame), "C-1", FakePeers::kHandler, false);
    Tick();
    EXPECT_FALSE(clipboard_.text.has_value()) << c.name;
  }
}

TEST_F(ClipboardControllerTest, ChunkedTextArrivesWhole) {
  StartHostWithController();
  // Longer than the 131072 bytes a raw message may have, so it can only arrive in chunks. Native
  // chunks use request id 0.
  const std::string text(200000, 'z');
  for (const std::string& chunk : BuildTextChunks(text, 1, 0)) {
    controller_.ReceiveNativeText(Bytes(chunk), "C-1", FakePeers::kHandler, false);
  }
  Tick();
  EXPECT_EQ(clipboard_.text, text);
}

TEST_F(ClipboardControllerTest, TextFromUnknownPeersOrWithSyncOffIsIgnored) {
  StartHostWithController();
  // C-2 is not among the active controllers, so its text is refused although sync is on.
  controller_.ReceiveNativeText(Bytes("stranger"), "C-2", FakePeers::kHandler, false);
  Tick();
  EXPECT_FALSE(clipboard_.text.has_value());
  controller_.ReceiveNativeText(Bytes("queued"), "C-1", FakePeers::kHandler, false);
  // Off and on again before the main thread runs: sync is on when the queue is processed, but the
  // text was queued under the earlier sync generation and must not be written.
  controller_.SetEnabled(false);
  controller_.SetEnabled(true);
  Tick();
  EXPECT_FALSE(clipboard_.text.has_value()) << "switching sync off drops the pending text";
  controller_.SetEnabled(false);
  controller_.ReceiveNativeText(Bytes("while off"), "C-1", FakePeers::kHandler, false);
  controller_.ProcessMainThreadWork();
  EXPECT_FALSE(clipboard_.text.has_value());
  clipboard_.Copy("local while off");
  controller_.HandleLocalUpdate(2);
  EXPECT_TRUE(peers_.Take().empty());
}

TEST_F(ClipboardControllerTest, ViewerSendsOnlyToTheSessionWithTheExchange) {
  // The two viewers differ only in the last flag, candidate: both are active and enabled, but only
  // 111 holds the keyboard.
  peers_.viewers = {{"111", "dev-a", true, true, true}, {"222", "dev-b", true, true, false}};
  controller_.Start(true);
  controller_.HandleLocalUpdate(1);
  clipboard_.Copy("to the focused host");
  controller_.HandleLocalUpdate(2);
  const std::vector<Sent> sent = peers_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "111");
}

TEST_F(ClipboardControllerTest, SwitchingADeviceOffDropsItsWaitingText) {
  StartViewer("111");
  controller_.ReceiveNativeText(Bytes("from host"), "111", FakePeers::kHandler, true);
  // The text was accepted while the exchange was active and is still queued; it has to be checked
  // again when it is about to be written, or it would land after the switch.
  controller_.SetDeviceEnabled("dev-111", false);
  controller_.ProcessMainThreadWork();
  EXPECT_FALSE(clipboard_.text.has_value());
  // Text arriving while the exchange is not active is ignored as well.
  controller_.SetDeviceEnabled("dev-111", true);
  // With window and last_target unset, losing the keyboard ends the exchange altogether. The text
  // that follows is dropped, not kept for later, which is why "unfocused" never appears once the
  // focus returns.
  peers_.viewers[0].candidate = false;
  controller_.HandleLocalUpdate(1);
  controller_.ReceiveNativeText(Bytes("unfocused"), "111", FakePeers::kHandler, true);
  controller_.ProcessMainThreadWork();
  EXPECT_FALSE(clipboard_.text.has_value());
  peers_.viewers[0].candidate = true;
  controller_.HandleLocalUpdate(1);
  controller_.ReceiveNativeText(Bytes("focused"), "111", FakePeers::kHandler, true);
  controller_.ProcessMainThreadWork();
  EXPECT_EQ(clipboard_.text, "focused");
}

// The stream window that took the keyboard last has let it go (the user
// works in another of the program's windows): what either side copies
// meanwhile reaches the other once the window takes the keyboard again,
// the later copy winning.
TEST_F(ClipboardControllerTest, CopiesMadeWhileTheWindowIsUnfocusedArriveWhenItIsFocusedAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "host:TEXT", "local:TEXT", "other window"
    std::string clipboard;            // the local clipboard once focused again
    std::vector<std::string> sent;    // to the host once focused again
  };
  const Case cases[] = {
      {"the host copies", {"host:from the host"}, "from the host", {}},
      {"this side copies", {"local:from here"}, "from here", {"from here"}},
      {"the host copies last", {"local:from here", "host:from the host"}, "from the host", {}},
      {"this side copies last", {"host:from the host", "local:from here"}, "from here", {"from here"}},
      {"another window takes the keyboard", {"host:from the host", "other window"}, "before", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clipboard;
    FakePeers peers;
    ClipboardController controller{clipboard, peers};
    clipboard.Copy("before");
    // All flags set, including window and last_target, so that clearing candidate alone leaves the
    // viewer waiting.
    peers.viewers = {{"111", "dev-a", true, true, true, true, true}};
    controller.Start(true);
    controller.HandleLocalUpdate(1);
    const auto tick = [&] {
      controller.HandleLocalUpdate(1);
      controller.ProcessMainThreadWork();
    };
    // The keyboard goes to the main window.
    peers.viewers[0].candidate = false;
    tick();
    // Follows what the local clipboard should hold while unfocused: it changes with local copies
    // and not with text from the host.
    std::string copied = "before";
    for (const std::string& step : c.steps) {
      if (step.rfind("host:", 0) == 0) {
        controller.ReceiveNativeText(Bytes(step.substr(5)), "111", FakePeers::kHandler, true);
      } else if (step.rfind("local:", 0) == 0) {
        clipboard.Copy(copied = step.substr(6));
        controller.HandleLocalUpdate(2);
      } else {
        // Ends the waiting state, so host text held for this window is given up and does not come
        // back even when the window regains the keyboard.
        peers.viewers[0].last_target = false;
      }
      // A tick after every step lets the main thread take over held host text together with the
      // local epoch of that moment. A local copy in a later step moves the epoch on, and the held
      // text then loses to it.
      tick();
    }
    EXPECT_EQ(clipboard.text, copied) << "nothing is written while the window is not focused";
    EXPECT_TRUE(peers.Take().empty()) << "nothing is sent while the window is not focused";
    // The window takes the keyboard again.
    if (c.steps.back() == "other window") peers.viewers[0].last_target = true;
    // Both pending directions are settled from here: either the held host text is written or the
    // local copy is sent, never both.
    peers.viewers[0].candidate = true;
    tick();
    // A second tick, so that an echo of the text just written would show up among the sent frames.
    tick();
    EXPECT_EQ(clipboard.text, c.clipboard);
    std::vector<std::string> sent;
    for (const Sent& s : peers.Take()) sent.push_back(s.bytes);
    EXPECT_EQ(sent, c.sent);
  }
}

// There is one slot for received text, not a queue; a newer text replaces the waiting one, hence a
// single write.
TEST_F(ClipboardControllerTest, OnlyTheNewestReceivedTextWaits) {
  StartHostWithController();
  controller_.ReceiveNativeText(Bytes("older"), "C-1", FakePeers::kHandler, false);
  controller_.ReceiveNativeText(Bytes("newer"), "C-1", FakePeers::kHandler, false);
  Tick();
  EXPECT_EQ(clipboard_.text, "newer");
  EXPECT_EQ(clipboard_.writes, 1);
}

TEST_F(ClipboardControllerTest, SendFailureGivesOneNoticePerContent) {
  StartHostWithController();
  peers_.fail_sends = true;
  clipboard_.Copy("doomed");
  controller_.HandleLocalUpdate(2);
  std::optional<ClipboardNotice> notice = controller_.TakeNotification();
  ASSERT_TRUE(notice);
  // A limit of 0 marks a failed send, as opposed to a text that was too long.
  EXPECT_EQ(notice->text_detail->limit, 0u);
  EXPECT_EQ(notice->text_detail->peer_id, "C-1");
  EXPECT_EQ(notice->id, 1u);
  // Copying the same text again after the notice sends it again.
  peers_.fail_sends = false;
  // Discards the failed attempt, which the fake recorded as well.
  peers_.Take();
  // The text is unchanged but the change count moves. Unlike text that was received, text whose
  // sending failed and was reported is not held back as already known.
  clipboard_.Copy("doomed");
  controller_.HandleLocalUpdate(2);
  const std::vector<Sent> sent = peers_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "doomed");
}

TEST_F(ClipboardControllerTest, FailedWriteIsLoggedAndKeepsNothing) {
  StartHostWithController();
  clipboard_.fail_writes = true;
  controller_.ReceiveNativeText(Bytes("unwritable"), "C-1", FakePeers::kHandler, false);
  Tick();
  // The write was attempted once, so the text got as far as the clipboard and was not dropped on
  // the way.
  EXPECT_EQ(clipboard_.writes, 1);
  EXPECT_FALSE(clipboard_.text.has_value());
}

// ---------------------------------------------------------------- browser clipboard

TEST_F(ClipboardControllerTest, BrowserHelloThenReadOfAnEmptyClipboard) {
  StartHostWithController("W-1");
  WebHello();
  controller_.ReceiveWeb(Bytes(Header(6, 5)), "W-1", FakePeers::kHandler);
  controller_.ProcessMainThreadWork();
  const std::vector<Sent> sent = peers_.Take();
  EXPECT_EQ(WebTypes(sent), (std::vector<std::string>{"5:0", "7:5"}));
  for (const Sent& s : sent) EXPECT_EQ(s.label, "web-clipboard");
}

TEST_F(ClipboardControllerTest, BrowserWritesByLength) {
  struct Case {
    size_t length;
    std::vector<std::string> answers;
  };
  // Up to 131072 bytes the write is confirmed with WriteDone (2). The 200000-byte one gets no
  // frame at all, neither WriteDone nor Failed, and leaves the clipboard alone.
  for (const Case& c : std::vector<Case>{{131072, {"2:9"}}, {200000, {}}, {1, {"2:9"}}}) {
    clipboard_.text.reset();
    StartHostWithController("W-1");
    WebHello();
    peers_.Take();
    for (const std::string& chunk : BuildTextChunks(std::string(c.length, 'w'), 1, 9)) {
      controller_.ReceiveWeb(Bytes(chunk), "W-1", FakePeers::kHandler);
    }
    controller_.ProcessMainThreadWork();
    EXPECT_EQ(WebTypes(peers_.Take()), c.answers) << c.length;
    EXPECT_EQ(clipboard_.text.has_value(), !c.answers.empty()) << c.length;
  }
}

TEST_F(ClipboardControllerTest, BrowserWriteSupersededByANewerOne) {
  StartHostWithController("W-1");
  WebHello();
  peers_.Take();
  // A short text fits one chunk, so element 0 is the complete write. Both writes are complete
  // before the main thread runs; the second takes the slot and the first is answered with Failed
  // (3) rather than left open.
  controller_.ReceiveWeb(Bytes(BuildTextChunks("first", 1, 3)[0]), "W-1", FakePeers::kHandler);
  controller_.ReceiveWeb(Bytes(BuildTextChunks("second", 1, 4)[0]), "W-1", FakePeers::kHandler);
  controller_.ProcessMainThreadWork();
  EXPECT_EQ(WebTypes(peers_.Take()), (std::vector<std::string>{"3:3", "2:4"}));
  EXPECT_EQ(clipboard_.text, "second");
  // WriteEmpty (8) has no text chunk, yet is a real write: it is confirmed and leaves an empty
  // string on the clipboard.
  controller_.ReceiveWeb(Bytes(Header(8, 6)), "W-1", FakePeers::kHandler);
  controller_.ProcessMainThreadWork();
  EXPECT_EQ(WebTypes(peers_.Take()), (std::vector<std::string>{"2:6"}));
  EXPECT_EQ(clipboard_.text, "");
}

TEST_F(ClipboardControllerTest, BrowserReadQueueHoldsThirtyTwo) {
  StartHostWithController("W-1");
  clipboard_.Copy("host text");
  // Polled before the hello so that the text isn't pushed to the browser as news later; the frames
  // after the next Take are then answers to reads only.
  controller_.HandleLocalUpdate(1);
  WebHello();
  peers_.Take();
  // One more than kMaxQueuedReads. Read 33 is refused at once on the receiving side, before any
  // main-thread work, while the 32 queued ones are answered afterwards in order of arrival.
  for (uint32_t id = 1; id <= 33; ++id) controller_.ReceiveWeb(Bytes(Header(6, id)), "W-1", FakePeers::kHandler);
  EXPECT_EQ(WebTypes(peers_.Take()), (std::vector<std::string>{"3:33"}));
  controller_.ProcessMainThreadWork();
  const std::vector<Sent> sent = peers_.Take();
  ASSERT_EQ(sent.size(), 32u);
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(WebTypes({sent[i]})[0], "1:" + std::to_string(i + 1));
    EXPECT_EQ(sent[i].bytes.substr(kChunkHeaderBytes), "host text");
  }
}

TEST_F(ClipboardControllerTest, BrowserFramesThatAreIgnored) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"request id 0", Header(6, 0)},
      {"read of 17 bytes", Header(6, 1) + "x"},
      {"unknown type", Header(9, 1)},
      {"short frame", std::string(15, '\x06')},
  };
  StartHostWithController("W-1");
  // Well formed, but without a hello there is no session to answer.
  controller_.ReceiveWeb(Bytes(Header(6, 1)), "W-1", FakePeers::kHandler);
  controller_.ProcessMainThreadWork();
  EXPECT_TRUE(peers_.Take().empty()) << "a request before the hello";
  WebHello();
  peers_.Take();
  for (const Case& c : cases) {
    controller_.ReceiveWeb(Bytes(c.frame), "W-1", FakePeers::kHandler);
    controller_.ProcessMainThreadWork();
    EXPECT_TRUE(peers_.Take().empty()) << c.name;
  }
}

// Read 1 belongs to the first session and is still queued when the second hello replaces it, so it
// goes unanswered; read 2 belongs to the new session and gets ReadEmpty.
TEST_F(ClipboardControllerTest, ASecondHelloReplacesTheSession) {
  StartHostWithController("W-1");
  WebHello();
  controller_.ReceiveWeb(Bytes(Header(6, 1)), "W-1", FakePeers::kHandler);
  WebHello();
  controller_.ReceiveWeb(Bytes(Header(6, 2)), "W-1", FakePeers::kHandler);
  controller_.ProcessMainThreadWork();
  EXPECT_EQ(WebTypes(peers_.Take()), (std::vector<std::string>{"5:0", "5:0", "7:2"}));
}

TEST_F(ClipboardControllerTest, SwitchingSyncOffEndsAHalfReceivedWrite) {
  StartHostWithController("W-1");
  WebHello();
  peers_.Take();
  // Takes two chunks, 16368 and 3632 bytes, so the write is still incomplete after the first.
  const std::vector<std::string> chunks = BuildTextChunks(std::string(20000, 'h'), 1, 11);
  controller_.ReceiveWeb(Bytes(chunks[0]), "W-1", FakePeers::kHandler);
  controller_.SetEnabled(false);
  // The browser is told within SetEnabled itself, so it doesn't wait for a write that can't
  // finish.
  EXPECT_EQ(WebTypes(peers_.Take()), (std::vector<std::string>{"3:11"}));
  controller_.SetEnabled(true);
  // No new hello came after sync was switched on again; the rest of the old write is ignored
  // without an answer.
  controller_.ReceiveWeb(Bytes(chunks[1]), "W-1", FakePeers::kHandler);
  controller_.ProcessMainThreadWork();
  EXPECT_TRUE(peers_.Take().empty());
  EXPECT_FALSE(clipboard_.text.has_value());
}

TEST_F(ClipboardControllerTest, HostPushesNewTextToAReadyBrowser) {
  StartHostWithController("W-1");
  WebHello();
  peers_.Take();
  clipboard_.Copy(std::string(10240, 'p'));
  controller_.HandleLocalUpdate(2);
  const std::vector<Sent> sent = peers_.Take();
  ASSERT_EQ(sent.size(), 1u);
  const ChunkHeader h = *ReadChunkHeader(Bytes(sent[0].bytes));
  EXPECT_EQ(h.kind, 1u);
  // Request id 0 marks a push nobody asked for; answers carry the id of their request, which is
  // never 0.
  EXPECT_EQ(h.id, 0u);
  EXPECT_EQ(h.total, 10240u);
  EXPECT_EQ(h.offset, 0u);
  EXPECT_EQ(sent[0].label, "web-clipboard");
}

}  // namespace
}  // namespace brennvale::clipboard
