/*
 * Drives transfer sessions through whole sends and receives and checks the bytes, status codes and
 * files they leave. Link joins two sessions by a pair of queues and owns a simulated nanosecond
 * clock: each step lets both ends send, then carries the queued frames and feedback across,
 * applying the faults asked for. Because time moves only as a test advances it, stalls and
 * time-outs of many seconds run quickly and the random faults come from a fixed seed. Tests of a
 * single rule skip Link and feed hand-made frames or feedback records straight into one Session.
 * Status codes in the expectations read 0 for still receiving, 1 complete, 2 failed and 3
 * cancelled.
 */
#include "file_transfer/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "file_transfer/file_channel.h"
#include "file_transfer/testing/file_bytes.h"

namespace brennvale::file_transfer {
namespace {
namespace fs = std::filesystem;
using testing::Pattern;
using testing::Read;
using testing::Tree;
using testing::Write;

// Simulated times are signed 64-bit nanosecond counts, so kSecond is 1,000,000,000.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;

// A scratch folder for one test. Tests declare it before their sessions, so the sessions are
// destroyed first and the folder is removed only when no session is left to use it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bv-ft-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
    // std::string rather than a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One send callback's worth of data, copied because the buffer passed to the callback belongs to
// the session. The label decides in Link::Carry which method of the other end gets the bytes.
struct Message {
  std::string label;
  std::vector<uint8_t> bytes;
  int64_t due_ns = 0;
};

// How the in-memory link mistreats what it carries.
struct Faults {
  const char* what = "clean";
  int reorder_window = 0;        // messages held and released in random order
  double duplicate_frames = 0;   // chance a data frame is delivered twice
  double duplicate_feedback = 0; // chance a feedback record is delivered twice
  double drop_frames = 0;
  double drop_feedback = 0;
  int64_t stall_ns = 0;          // the link delivers nothing for this long, once
  int64_t stall_after_ns = 0;
};

class Link;

// One end: a session in both roles, with what it saw.
struct End {
  std::vector<ReceiveState> states;
  // Make adds only incoming reports whose fraction is exactly 1.0, so the size of this list is the
  // number of files reported as complete.
  std::vector<std::pair<double, std::string>> finals;  // receive 1.0 reports with their paths
  // Declared last so that it is destroyed first: the session's callbacks hold references to the
  // lists above.
  std::unique_ptr<Session> session;
};

class Link {
 public:
  // Options are given per end, so a test can configure the receiver b and leave the sender a at
  // its defaults by passing {} for the first. The seed is fixed to make a failing run repeatable.
  Link(Faults faults, Session::Options options_a = {}, Session::Options options_b = {})
      : faults_(faults), rng_(1234) {
    // Each end writes into the queue that leads to the other one. The callbacks keep references to
    // the queue, the End and this Link, so a Link must stay where it was built.
    a_.session = Make(a_, to_b_, options_a);
    b_.session = Make(b_, to_a_, options_b);
  }

  End& a() { return a_; }
  End& b() { return b_; }
  // The end is recognised by its address, so pass the reference that a() or b() returned, not a
  // copy.
  uint64_t payload_bytes_delivered_to(const End& end) const { return &end == &a_ ? payload_to_a_ : payload_to_b_; }
  int64_t now() const { return now_; }

  // Advances time in steps of `step_ns`, stepping both sides and the link.
  void Run(int64_t duration_ns, int64_t step_ns = kMs) {
    const int64_t until = now_ + duration_ns;
    while (now_ < until) {
      // The single | is deliberate: || would skip b whenever a had sent something. SendChunks is
      // also the only call here that tells a session with no incoming messages what time it is, so
      // the receiver's time-out depends on it. At most 16 rounds run per step, which keeps a fast
      // sender from filling the queue without limit.
      for (int i = 0; i < 16 && (a_.session->SendChunks(now_) | b_.session->SendChunks(now_)); ++i) {
      }
      // Frames from a go first, so b's answers to them are already in to_a_ for the next line and
      // reach a in the same step. Answers from a to b wait in to_b_ for the next step.
      Carry(to_b_, b_, payload_to_b_);
      Carry(to_a_, a_, payload_to_a_);
      now_ += step_ns;
    }
  }
  // Runs until both sides are idle on the send side or the time is up.
  void RunUntilSendsEnd(int64_t limit_ns) {
    const int64_t until = now_ + limit_ns;
    while (now_ < until && (a_.session->Progress().state == SendState::Sending ||
                            b_.session->Progress().state == SendState::Sending)) {
      // One default step at a time, so the loop stops within a simulated millisecond of the last
      // send ending.
      Run(kMs);
    }
    // An end may stop sending while messages are still queued, for instance a cancel or a final
    // record; ten more steps deliver them before a test looks at the other side.
    Run(10 * kMs);  // the last answers
  }

 private:
  std::unique_ptr<Session> Make(End& end, std::deque<Message>& out, Session::Options options) {
    return std::make_unique<Session>(
        [this, &out](const std::string& label, const uint8_t* data, size_t size) {
          out.push_back(Message{label, std::vector<uint8_t>(data, data + size), now_});
          return 0;
        },
        [&end](const std::string&, double fraction, bool outgoing, const std::string& path) {
          // Comparing with exactly 1.0 drops the reports of partial progress.
          if (!outgoing && fraction == 1.0) end.finals.emplace_back(fraction, path);
        },
        options, [&end](const ReceiveState& state) { end.states.push_back(state); });
  }

  // A zero chance draws no random number, so faults that are switched off do not disturb the
  // sequence used by the others.
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // Empties the queue in one call unless the link is stalled. Messages added to this same queue
  // during the loop would be delivered too.
  void Carry(std::deque<Message>& queue, End& to, uint64_t& payload) {
    // A stall holds messages back without losing them; they are all delivered in the first step
    // after it. The window includes its start and excludes its end.
    if (faults_.stall_ns != 0 && now_ >= faults_.stall_after_ns && now_ < faults_.stall_after_ns + faults_.stall_ns)
      return;
    while (!queue.empty()) {
      if (faults_.reorder_window > 0 && queue.size() > 1) {
        // Swaps the front with one of the first `reach` messages: with a window of 24 and 10
        // queued, pick is 0 to 9. The displaced message goes back to position pick and can be
        // displaced again, so it may fall behind by more than the window. Only messages queued
        // together can change places.
        const size_t reach = std::min<size_t>(queue.size(), static_cast<size_t>(faults_.reorder_window));
        const size_t pick = std::uniform_int_distribution<size_t>(0, reach - 1)(rng_);
        std::swap(queue.front(), queue[pick]);
      }
      Message message = std::move(queue.front());
      queue.pop_front();
      const bool data = message.label == "file";
      // Dropping is decided once per message and before duplication, so a dropped message has no
      // surviving copy.
      if (Chance(data ? faults_.drop_frames : faults_.drop_feedback)) continue;
      const int copies = Chance(data ? faults_.duplicate_frames : faults_.duplicate_feedback) ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        if (data) {
          DecodedChunk chunk;
          // Counts every delivered copy before the session has judged it, so a frame that was sent
          // twice or refused still adds to the total.
          if (DecodeChunk(message.bytes.data(), message.bytes.size(), &chunk)) payload += chunk.payload_size;
          to.session->ReceiveChunk(message.bytes.data(), message.bytes.size(), now_);
        } else {
          to.session->HandleFeedback(message.bytes.data(), message.bytes.size(), now_);
        }
      }
    }
  }

  Faults faults_;
  std::mt19937 rng_;
  // Starts at 1000 s rather than zero; stall_after_ns is compared with this clock, so a stall 3 ms
  // into a run is written as 1000 * kSecond + 3 * kMs.
  int64_t now_ = 1000 * kSecond;
  std::deque<Message> to_a_, to_b_;
  uint64_t payload_to_a_ = 0, payload_to_b_ = 0;
  // Declared after the queues, so both sessions are destroyed while the queues their send
  // callbacks write to still exist.
  End a_, b_;
};

// Searches each listed name for the markers of unfinished work, wherever they stand in it.
bool NoLeftovers(const fs::path& root) {
  for (const std::string& name : Tree(root)) {
    if (name.find(".partial") != std::string::npos || name.find(".brennvale-") != std::string::npos) return false;
  }
  return true;
}

TEST(SessionTest, FilesCrossBothWaysUnderReorderingDuplicatedFeedbackAndStalls) {
  // These faults must all be survived. Data frames are reordered but neither lost nor repeated,
  // and the 25 s stall is to stay inside the time-out that the 31 s stall in the next test
  // exceeds.
  const Faults conditions[] = {
      {"clean"},
      {"reordered", 24},
      {"feedback duplicated", 0, 0, 0.5},
      {"reordered and feedback duplicated", 8, 0, 0.3},
      {"stalled 25 s", 0, 0, 0, 0, 0, 25 * kSecond, 1000 * kSecond + 3 * kMs},
  };
  // The sizes surround the 65536-byte frame payload: 65536 fits one frame, 65537 needs a second
  // one for a single byte, and 3 * 65536 + 17 needs four. Zero covers a file without any payload.
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 17, 3 * 1048576 + 5};
  for (const Faults& faults : conditions) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(faults.what) + ", " + std::to_string(size) + " bytes");
      TempDir dir;
      fs::create_directories(dir.path() / "a_out");
      fs::create_directories(dir.path() / "b_out");
      // The opposite file has another length and pattern, so mixing up the two directions shows.
      // At size 0 it still has 3 bytes.
      const std::string to_b = Pattern(size, 1), to_a = Pattern(size / 2 + 3, 2);
      Write(dir.path() / "from_a.bin", to_b);
      Write(dir.path() / "from_b.bin", to_a);
      Link link(faults);
      link.a().session->SetReceiveDirectory(dir.path() / "a_in");
      link.b().session->SetReceiveDirectory(dir.path() / "b_in");
      ASSERT_TRUE(link.a().session->StartSend(dir.path() / "from_a.bin", "from_a.bin", link.now(), 0));
      ASSERT_TRUE(link.b().session->StartSend(dir.path() / "from_b.bin", "from_b.bin", link.now(), 0));
      link.RunUntilSendsEnd(60 * kSecond);

      EXPECT_EQ(link.a().session->Progress().state, SendState::Done);
      EXPECT_EQ(link.b().session->Progress().state, SendState::Done);
      EXPECT_EQ(Read(dir.path() / "b_in" / "from_a.bin"), to_b);
      EXPECT_EQ(Read(dir.path() / "a_in" / "from_b.bin"), to_a);
      // Nothing is sent twice: the payload that crossed is the file, once.
      EXPECT_EQ(link.payload_bytes_delivered_to(link.b()), to_b.size());
      EXPECT_EQ(link.payload_bytes_delivered_to(link.a()), to_a.size());
      EXPECT_EQ(Tree(dir.path() / "b_in"), std::vector<std::string>{"from_a.bin"});
      EXPECT_EQ(Tree(dir.path() / "a_in"), std::vector<std::string>{"from_b.bin"});
      ASSERT_FALSE(link.b().states.empty());
      EXPECT_EQ(link.b().states.back().status, 1);
      EXPECT_EQ(link.b().states.back().received, to_b.size());
      // Exactly one completion report is expected, also when feedback records arrive twice.
      ASSERT_EQ(link.b().finals.size(), 1u);
      EXPECT_EQ(fs::path(link.b().finals[0].second), dir.path() / "b_in" / "from_a.bin");
      EXPECT_EQ(link.a().session->Progress().acknowledged, to_b.size());
      EXPECT_TRUE(NoLeftovers(dir.path()));
    }
  }
}

// A link that loses or repeats data frames cannot deliver the file; the
// transfer must end as failed on both sides with nothing left on disk.
TEST(SessionTest, LostOrRepeatedFramesFailCleanlyOnBothSides) {
  struct Row {
    Faults faults;
    int64_t within_ns;
  };
  // A repeated frame must fail the transfer at once, so that row gets only 5 s, less than the 25 s
  // silence a transfer survives. The other rows fail through silence or a gap that nothing fills,
  // and need the time-out to pass.
  const Row rows[] = {
      {{"frames duplicated", 0, 0.2}, 5 * kSecond},
      {{"frames dropped", 0, 0, 0, 0.05}, 40 * kSecond},
      {{"all feedback dropped", 0, 0, 0, 0, 1.0}, 40 * kSecond},
      {{"stalled 31 s", 0, 0, 0, 0, 0, 31 * kSecond, 1000 * kSecond + 2 * kMs}, 40 * kSecond},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.faults.what);
    TempDir dir;
    // More than may be unacknowledged: without feedback the sender stalls.
    const std::string bytes = Pattern(2 * kMaxUnacknowledged + 100, 3);
    Write(dir.path() / "big.bin", bytes);
    Link link(row.faults);
    link.b().session->SetReceiveDirectory(dir.path() / "in");
    ASSERT_TRUE(link.a().session->StartSend(dir.path() / "big.bin", "big.bin", link.now(), 0));
    link.RunUntilSendsEnd(row.within_ns);
    // Steps of 100 ms cover the 31 s in 310 rounds instead of 31,000.
    link.Run(31 * kSecond, 100 * kMs);  // the receiver's own time-out
    EXPECT_EQ(link.a().session->Progress().state, SendState::Failed);
    EXPECT_EQ(link.b().session->ActiveReceives(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path() / "in"));
    ASSERT_FALSE(link.b().states.empty());
    EXPECT_EQ(link.b().states.back().status, 2);
  }
}

// Data is written on the session's writer thread; a write that fails there
// still fails the transfer on both sides and leaves nothing behind.
TEST(SessionTest, AFailedWriteFailsTheTransferOnBothSides) {
  TempDir dir;
  const std::string bytes = Pattern(3 * 1048576, 4);
  // Written before the limit is lowered, since at 3 MiB the source itself would exceed it.
  Write(dir.path() / "big.bin", bytes);
  // Files of this process may not grow past 1 MiB: the writer's pwrite
  // gets EFBIG instead of a signal.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Must come before the lower limit takes effect: the default action of SIGXFSZ ends the process.
  // The limit is raised again before the old handler returns, for the same reason.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Copying the saved limits leaves the hard limit alone, so the soft one can be raised again
  // without privileges.
  struct rlimit limited = saved;
  limited.rlim_cur = 1048576;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Link link(Faults{});
  link.b().session->SetReceiveDirectory(dir.path() / "in");
  ASSERT_TRUE(link.a().session->StartSend(dir.path() / "big.bin", "big.bin", link.now(), 0));
  link.RunUntilSendsEnd(5 * kSecond);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(link.a().session->Progress().state, SendState::Failed);
  EXPECT_EQ(link.b().session->ActiveReceives(), 0u);
  ASSERT_FALSE(link.b().states.empty());
  EXPECT_EQ(link.b().states.back().status, 2);
  // The bytes below 1 MiB could be written, but a partly stored file must not be reported as
  // complete.
  EXPECT_TRUE(link.b().finals.empty());
  EXPECT_TRUE(fs::is_empty(dir.path() / "in"));
}

TEST(SessionTest, CollidingNamesGetTheMillisecondNames) {
  TempDir dir;
  Write(dir.path() / "a.txt", "one");
  Session::Options fixed_clock;
  // A frozen clock makes the third and fourth copies collide on the millisecond name as well,
  // which brings out the _2 and _3 suffixes.
  fixed_clock.wall_clock_ms = [] { return int64_t{1700000000123}; };
  Link link(Faults{}, {}, fixed_clock);
  link.b().session->SetReceiveDirectory(dir.path() / "in");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(link.a().session->StartSend(dir.path() / "a.txt", "a.txt", link.now(), 0));
    link.RunUntilSendsEnd(kSecond);
    ASSERT_EQ(link.a().session->Progress().state, SendState::Done);
  }
  // The first copy keeps its plain name; the expected order is by character code, where '.' comes
  // before '_'.
  EXPECT_EQ(Tree(dir.path() / "in"), (std::vector<std::string>{"a.txt", "a_1700000000123.txt",
                                                                "a_1700000000123_2.txt", "a_1700000000123_3.txt"}));
  EXPECT_EQ(Read(dir.path() / "in" / "a_1700000000123_3.txt"), "one");
}

TEST(SessionTest, KeptStagingDirectoriesHoldOneFileEach) {
  TempDir dir;
  Write(dir.path() / "a.txt", "one");
  Session::Options keep;
  keep.keep_staging_directories = true;
  Link link(Faults{}, {}, keep);
  link.b().session->SetReceiveDirectory(dir.path() / "in");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(link.a().session->StartSend(dir.path() / "a.txt", "a.txt", link.now(), 0));
    link.RunUntilSendsEnd(kSecond);
    ASSERT_EQ(link.a().session->Progress().state, SendState::Done);
  }
  ASSERT_EQ(link.b().finals.size(), 2u);
  // Both files keep the name a.txt, so the paths can differ only in the folder between it and the
  // receive directory.
  EXPECT_NE(link.b().finals[0].second, link.b().finals[1].second);
  for (const auto& [fraction, path] : link.b().finals) {
    EXPECT_EQ(fs::path(path).filename(), "a.txt");
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), dir.path() / "in");
    EXPECT_EQ(Read(path), "one");
  }
}

TEST(SessionTest, KeptStagingWithoutAReceiveDirectoryIsRefused) {
  Session::Options keep;
  keep.keep_staging_directories = true;
  Link link(Faults{}, {}, keep);
  const std::string name = "x";
  // The arguments are id 5, offset 0, total 1, one payload byte, the name, then the first and last
  // flags. The frame is a complete one-byte file, so the refusal comes from the missing directory
  // and not from the frame.
  const auto frame = EncodeChunk(5, 0, 1, reinterpret_cast<const uint8_t*>("x"), 1, &name, true, true);
  EXPECT_FALSE(link.b().session->ReceiveChunk(frame.data(), frame.size(), 0));
}

TEST(SessionTest, CancelSendStopsBothSides) {
  TempDir dir;
  // Larger than what may be unacknowledged, so it cannot all leave at once.
  Write(dir.path() / "big.bin", Pattern(2 * kMaxUnacknowledged, 4));
  Link link(Faults{});
  link.b().session->SetReceiveDirectory(dir.path() / "in");
  ASSERT_TRUE(link.a().session->StartSend(dir.path() / "big.bin", "big.bin", link.now(), 0));
  // StartSend was given 0 as id, which leaves the choice to the session; the id it took is read
  // back here.
  const uint32_t id = link.a().session->Progress().id;
  link.Run(2 * kMs);
  // Confirms that the receive is under way, as otherwise the cancel would have nothing to stop.
  ASSERT_EQ(link.b().session->ActiveReceives(), 1u);
  EXPECT_TRUE(link.a().session->CancelSend());
  link.Run(5 * kMs);
  EXPECT_EQ(link.a().session->Progress().state, SendState::Cancelled);
  EXPECT_EQ(link.b().session->ActiveReceives(), 0u);
  EXPECT_EQ(link.b().states.back().status, 3);
  EXPECT_TRUE(fs::is_empty(dir.path() / "in"));
  // The id stays refused for the time-out, then may be announced again.
  EXPECT_FALSE(link.b().session->ExpectFile(id, dir.path()));
  // The refusal expires on simulated time, so the link has to run for b to learn that it has
  // passed.
  link.Run(31 * kSecond, 100 * kMs);
  EXPECT_TRUE(link.b().session->ExpectFile(id, dir.path()));
  // Nothing is being sent any more, so there is nothing to cancel.
  EXPECT_FALSE(link.a().session->CancelSend());
}

TEST(SessionTest, CancelReceiveStopsTheSender) {
  TempDir dir;
  Write(dir.path() / "big.bin", Pattern(2 * kMaxUnacknowledged, 5));
  Link link(Faults{});
  link.b().session->SetReceiveDirectory(dir.path() / "in");
  ASSERT_TRUE(link.a().session->StartSend(dir.path() / "big.bin", "big.bin", link.now(), 0));
  const uint32_t id = link.a().session->Progress().id;
  link.Run(2 * kMs);
  ASSERT_EQ(link.b().session->ActiveReceives(), 1u);
  link.b().session->CancelReceive(id, link.now());
  link.Run(5 * kMs);
  // The sender ends as Failed, not Cancelled: Cancelled is what its own CancelSend gives, while
  // the receiver reports status 3.
  EXPECT_EQ(link.a().session->Progress().state, SendState::Failed);
  EXPECT_EQ(link.b().states.back().status, 3);
  EXPECT_TRUE(fs::is_empty(dir.path() / "in"));
}

TEST(SessionTest, CancelOfAnExpectedFileReportsCancelledWithoutName) {
  TempDir dir;
  Link link(Faults{});
  ASSERT_TRUE(link.b().session->ExpectFile(77, dir.path() / "sub"));
  // An id can be expected once at a time, and 0 is refused as an id.
  EXPECT_FALSE(link.b().session->ExpectFile(77, dir.path() / "sub"));
  EXPECT_FALSE(link.b().session->ExpectFile(0, dir.path()));
  link.b().session->CancelReceive(77, link.now());
  ASSERT_EQ(link.b().states.size(), 1u);
  EXPECT_EQ(link.b().states[0].id, 77u);
  // No frame has arrived, so the receiver does not know a name yet.
  EXPECT_EQ(link.b().states[0].name, "");
  EXPECT_EQ(link.b().states[0].status, 3);
  EXPECT_EQ(link.b().session->ExpectedFiles(), 0u);
}

TEST(SessionTest, ExpectedFileGoesToItsOwnDirectory) {
  TempDir dir;
  Write(dir.path() / "a.txt", "routed");
  Link link(Faults{});
  link.b().session->SetReceiveDirectory(dir.path() / "default");
  // The id links the two sides: StartSend below uses the same 900, which routes the file here. The
  // session has to create both missing folders.
  ASSERT_TRUE(link.b().session->ExpectFile(900, dir.path() / "chosen" / "deep"));
  ASSERT_TRUE(link.a().session->StartSend(dir.path() / "a.txt", "a.txt", link.now(), 900));
  link.RunUntilSendsEnd(kSecond);
  EXPECT_EQ(Read(dir.path() / "chosen" / "deep" / "a.txt"), "routed");
  // A folder that gets no file is not created.
  EXPECT_FALSE(fs::exists(dir.path() / "default"));
}

TEST(SessionTest, ReverseOrderKeepsTheFallbackPartialNameUntilTheNameArrives) {
  TempDir dir;
  std::vector<uint8_t> answers;
  Session receiver(
      [&](const std::string&, const uint8_t* data, size_t size) {
        answers.assign(data, data + size);
        return 0;
      },
      nullptr, {}, nullptr);
  receiver.SetReceiveDirectory(dir.path());
  const std::string bytes = Pattern(3 * 65536, 6);
  const std::string name = "weird:name.txt";
  // Cuts the 196608-byte file into three parts. Only offset 0 carries the first flag, and only
  // offset 131072 the last flag, since 131072 + 65536 = 196608.
  auto part = [&](uint64_t offset) {
    return EncodeChunk(11, offset, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()) + offset, 65536,
                       &name, offset == 0, offset + 65536 == bytes.size());
  };
  // The part with the last flag arrives first, so that flag alone must not complete the file.
  for (uint64_t offset : {2 * 65536, 65536}) {
    const auto frame = part(offset);
    ASSERT_TRUE(receiver.ReceiveChunk(frame.data(), frame.size(), 0));
    FeedbackRecord record;
    ASSERT_TRUE(DecodeFeedback(answers.data(), answers.size(), &record));
    EXPECT_EQ(record.received, 0u);  // the gap at the front is still open
  }
  const std::vector<std::string> before = Tree(dir.path());
  // The staging folder and the partial file inside it.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(fs::path(before[1]).filename(), "received_file.partial");
  const auto frame = part(0);
  ASSERT_TRUE(receiver.ReceiveChunk(frame.data(), frame.size(), 0));
  FeedbackRecord record;
  ASSERT_TRUE(DecodeFeedback(answers.data(), answers.size(), &record));
  EXPECT_EQ(record.status, kFeedbackComplete);
  // Filling the gap at the front moves the count from 0 to all 196608 bytes in one answer.
  EXPECT_EQ(record.received, bytes.size());
  EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"weird_name.txt"});
  EXPECT_EQ(Read(dir.path() / "weird_name.txt"), bytes);
}

// One receiver fed single frames; each row is one frame after an optional
// accepted first frame of the same file.
TEST(SessionTest, ReceiverRules) {
  const std::string name = "f.bin";
  const std::string data(20, 'd');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // Opens id 1 with bytes 0 to 9 of 20, so the valid continuation starts at offset 10.
  const auto first = EncodeChunk(1, 0, 20, p, 10, &name, true, false);
  auto with_extra = EncodeChunk(1, 10, 20, p, 10, nullptr, false, true);
  with_extra.insert(with_extra.end(), 5, 0);
  auto cancel_with_name = EncodeChunk(1, 0, 20, nullptr, 0, &name, true, false);
  // Byte 30 holds the flags. Overwriting it turns a first frame into a cancel that still carries
  // its name bytes.
  cancel_with_name[30] = kFlagCancel;
  struct Row {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t status;
    // For a refused data frame this is the frame's own offset, not the count already held: the
    // overlap at 5 expects 5 and the empty frame at 12 expects 12, though 10 bytes are stored. The
    // accepted frame after a gap reports the 10 bytes without a hole, not 15 or 20.
    uint64_t received;
    // A bad cancel is answered with status 2 but leaves the file open, so it counts 1 here; a bad
    // data frame ends the file.
    size_t active_after;
  };
  const Row rows[] = {
      {"the rest of the file", EncodeChunk(1, 10, 20, p, 10, nullptr, false, true), 1, 20, 0},
      {"five trailing bytes", with_extra, 2, 10, 0},
      {"last flag short of the end", EncodeChunk(1, 10, 20, p, 5, nullptr, false, true), 2, 10, 0},
      {"end reached without last flag", EncodeChunk(1, 10, 20, p, 10, nullptr, false, false), 2, 10, 0},
      {"overlapping range", EncodeChunk(1, 5, 20, p, 10, nullptr, false, true), 2, 5, 0},
      {"second name", EncodeChunk(1, 0, 20, p, 10, &name, true, false), 2, 0, 0},
      {"other total", EncodeChunk(1, 10, 21, p, 11, nullptr, false, true), 2, 10, 0},
      {"empty payload without last", EncodeChunk(1, 12, 20, nullptr, 0, nullptr, false, false), 2, 12, 0},
      {"gap then end", EncodeChunk(1, 15, 20, p, 5, nullptr, false, true), 0, 10, 1},
      {"cancel frame carrying a name", cancel_with_name, 2, 0, 1},
      {"well-formed cancel of the wrong size", EncodeCancel(1, 19), 2, 0, 1},
      {"well-formed cancel", EncodeCancel(1, 20), 2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    std::vector<FeedbackRecord> answers;
    Session receiver(
        [&](const std::string& label, const uint8_t* bytes, size_t size) {
          EXPECT_EQ(label, "file_feedback");
          FeedbackRecord record;
          EXPECT_TRUE(DecodeFeedback(bytes, size, &record));
          answers.push_back(record);
          return 0;
        },
        nullptr, {}, nullptr);
    receiver.SetReceiveDirectory(dir.path());
    ASSERT_TRUE(receiver.ReceiveChunk(first.data(), first.size(), 0));
    receiver.ReceiveChunk(row.frame.data(), row.frame.size(), 1);
    // One answer for the opening frame and one for the row's frame.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, row.status);
    EXPECT_EQ(answers[1].received, row.received);
    EXPECT_EQ(receiver.ActiveReceives(), row.active_after);
    if (row.status == 1) {
      EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"f.bin"});
    } else if (row.active_after == 0) {
      EXPECT_TRUE(fs::is_empty(dir.path()));
      // A dead id stays refused: a late frame opens nothing.
      const auto late = EncodeChunk(1, 10, 20, p, 10, nullptr, false, true);
      EXPECT_FALSE(receiver.ReceiveChunk(late.data(), late.size(), 2));
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

TEST(SessionTest, EmptyFileIsOneFrameAcknowledgedComplete) {
  TempDir dir;
  Write(dir.path() / "empty", "");
  std::vector<std::vector<uint8_t>> frames;
  Session sender(
      [&](const std::string& label, const uint8_t* data, size_t size) {
        if (label == "file") frames.emplace_back(data, data + size);
        return 0;
      },
      nullptr, {}, nullptr);
  ASSERT_TRUE(sender.StartSend(dir.path() / "empty", "empty", 0, 0));
  EXPECT_TRUE(sender.SendChunks(1));
  // The single frame is out and unacknowledged, so there is nothing more to send although the file
  // is not Done yet.
  EXPECT_FALSE(sender.SendChunks(2));
  ASSERT_EQ(frames.size(), 1u);
  // A 31-byte header followed by the five letters of the name "empty", with no payload.
  EXPECT_EQ(frames[0].size(), 31u + 5);
  EXPECT_EQ(frames[0][30], kFlagFirst | kFlagLast);
  FeedbackRecord done;
  done.id = sender.Progress().id;
  done.status = kFeedbackComplete;
  const auto bytes = EncodeFeedback(done);
  sender.HandleFeedback(bytes.data(), bytes.size(), 3);
  EXPECT_EQ(sender.Progress().state, SendState::Done);
}

// Each row is wrong in one respect and must leave both state and count untouched. The rows share
// one sender, so a record wrongly accepted in one would also show in those after it.
TEST(SessionTest, SenderIgnoresFeedbackThatDoesNotMatch) {
  TempDir dir;
  Write(dir.path() / "f", Pattern(100000, 7));
  Session sender([](const std::string&, const uint8_t*, size_t) { return 0; }, nullptr, {}, nullptr);
  ASSERT_TRUE(sender.StartSend(dir.path() / "f", "f", 0, 500));
  // One call sends one frame, leaving 34464 of the 100000 bytes unsent. That makes 65537 one more
  // than was sent, and a complete status premature.
  ASSERT_TRUE(sender.SendChunks(0));  // 65536 bytes out
  struct Row {
    const char* what;
    uint32_t id;
    uint64_t received, total;
    uint32_t status;
  };
  const Row rows[] = {
      {"other id", 501, 10, 100000, 2},
      {"other total", 500, 10, 99999, 2},
      {"more than was sent", 500, 65537, 100000, 0},
      {"status above 3", 500, 10, 100000, 4},
      {"complete before the last frame", 500, 65536, 100000, 1},
  };
  for (const Row& row : rows) {
    FeedbackRecord record;
    record.id = row.id;
    record.received = row.received;
    record.total = row.total;
    record.status = row.status;
    const auto bytes = EncodeFeedback(record);
    sender.HandleFeedback(bytes.data(), bytes.size(), 1);
    EXPECT_EQ(sender.Progress().state, SendState::Sending) << row.what;
    EXPECT_EQ(sender.Progress().acknowledged, 0u) << row.what;
  }
}

// No feedback arrives and the time stays at 0, so only the limit can end the loop; the file is
// three times as large, so its end cannot.
TEST(SessionTest, SenderKeepsAtMostTheUnacknowledgedLimitInFlight) {
  TempDir dir;
  Write(dir.path() / "f", Pattern(3 * kMaxUnacknowledged, 8));
  int frames = 0;
  Session sender([&](const std::string&, const uint8_t*, size_t) { return ++frames, 0; }, nullptr, {}, nullptr);
  ASSERT_TRUE(sender.StartSend(dir.path() / "f", "f", 0, 0));
  while (sender.SendChunks(0)) {
  }
  EXPECT_EQ(frames, static_cast<int>(kMaxUnacknowledged / kMaxChunkPayload));
}

TEST(SessionTest, RefusedSendFailsTheFile) {
  TempDir dir;
  Write(dir.path() / "f", "abc");
  // Any frame is refused by this callback through a nonzero result; the others here return 0 to
  // accept.
  Session sender([](const std::string&, const uint8_t*, size_t) { return -1; }, nullptr, {}, nullptr);
  ASSERT_TRUE(sender.StartSend(dir.path() / "f", "f", 0, 0));
  sender.SendChunks(0);
  EXPECT_EQ(sender.Progress().state, SendState::Failed);
}

TEST(SessionTest, StartSendRefusals) {
  TempDir dir;
  Write(dir.path() / "f", "abc");
  auto send = [](const std::string&, const uint8_t*, size_t) { return 0; };
  Session no_send(nullptr, nullptr, {}, nullptr);
  EXPECT_FALSE(no_send.StartSend(dir.path() / "f", "f", 0, 0));
  Session sender(send, nullptr, {}, nullptr);
  EXPECT_FALSE(sender.StartSend(dir.path(), "dir", 0, 0));
  EXPECT_FALSE(sender.StartSend(dir.path() / "missing", "missing", 0, 0));
  EXPECT_FALSE(sender.StartSend(dir.path() / "f", "", 0, 0));
  EXPECT_FALSE(sender.StartSend(dir.path() / "f", std::string(65536, 'n'), 0, 0));
  // Succeeds on the session that has just refused four files, which shows that a refusal does not
  // leave it busy.
  EXPECT_TRUE(sender.StartSend(dir.path() / "f", "f", 0, 0));
  EXPECT_FALSE(sender.StartSend(dir.path() / "f", "f", 0, 0));
  sender.Abort();
  EXPECT_EQ(sender.Progress().state, SendState::Failed);
  // Abort is final: the session takes no new file, although none is being sent.
  EXPECT_FALSE(sender.StartSend(dir.path() / "f", "f", 0, 0));
}

TEST(SessionTest, SecondFileRefusedWhileTheLimitIsReached) {
  TempDir dir;
  Session::Options one;
  one.max_active_receives = 1;
  Session receiver([](const std::string&, const uint8_t*, size_t) { return 0; }, nullptr, one, nullptr);
  receiver.SetReceiveDirectory(dir.path());
  const std::string name = "n";
  const std::string data(10, 'x');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const auto a = EncodeChunk(1, 0, 20, p, 10, &name, true, false);
  // Another id with the same name: files are told apart by id, so this is a second file and not a
  // repeat of the first.
  const auto b = EncodeChunk(2, 0, 20, p, 10, &name, true, false);
  EXPECT_TRUE(receiver.ReceiveChunk(a.data(), a.size(), 0));
  EXPECT_FALSE(receiver.ReceiveChunk(b.data(), b.size(), 0));
  EXPECT_EQ(receiver.ActiveReceives(), 1u);
}

TEST(SessionTest, AbortReportsFailureAndRemovesPartialFiles) {
  TempDir dir;
  std::vector<ReceiveState> states;
  Session receiver([](const std::string&, const uint8_t*, size_t) { return 0; }, nullptr, {},
                   [&](const ReceiveState& state) { states.push_back(state); });
  receiver.SetReceiveDirectory(dir.path());
  const std::string name = "n";
  const std::string data(10, 'x');
  const auto frame = EncodeChunk(1, 0, 20, reinterpret_cast<const uint8_t*>(data.data()), 10, &name, true, false);
  ASSERT_TRUE(receiver.ReceiveChunk(frame.data(), frame.size(), 0));
  EXPECT_FALSE(fs::is_empty(dir.path()));
  receiver.Abort();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(states.back().status, 2);
  // This frame opened the file before the abort; now it must be refused and must not create
  // anything on disk.
  EXPECT_FALSE(receiver.ReceiveChunk(frame.data(), frame.size(), 0));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SessionTest, ExpectationsAreBounded) {
  Session receiver(nullptr, nullptr, {}, nullptr);
  // Ids start at 1 because 0 is refused. No frames follow, so nothing is written to the folder
  // named here.
  for (uint32_t id = 1; id <= kMaxExpectedFiles; ++id) ASSERT_TRUE(receiver.ExpectFile(id, "/tmp"));
  EXPECT_FALSE(receiver.ExpectFile(kMaxExpectedFiles + 1, "/tmp"));
}

TEST(SessionTest, SanitizeFileName) {
  // Only the part after the last slash or backslash counts, and trailing dots and spaces are cut.
  // An explicit length of 10 takes in the terminating zero, so that, the tab and \x01 each become
  // an underscore. A name of 241 characters is replaced by the fallback, not shortened to 240.
  const std::pair<std::string, std::string> rows[] = {
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"..", "received_file"},
      {". . .", "received_file"},
      {".partial", "received_file"},
      {"x.partial", "x.partial"},
      {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {std::string("tab\there\x01", 10), "tab_here__"},
      {"name. . ", "name"},
      {"", "received_file"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), "received_file"},
      {"../../etc/passwd", "passwd"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(SanitizeFileName(in), out) << in;
}

}  // namespace
}  // namespace brennvale::file_transfer
