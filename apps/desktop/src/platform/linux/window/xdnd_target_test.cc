/*
 * Feeds hand-built messages to an XdndTarget and checks the Step that comes back, with no X server
 * involved. Small builders pack the fields the way a source would, and the tests then play whole
 * drags in order: Enter, Position, Drop and the fetched list. One drag is followed to an accepted
 * drop; the others cover refusals, messages to be ignored and fetches that bring nothing. A Step
 * whose reply_to is None means silence, which is different from a refusal sent to the source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Last: Xlib's macros clash with gtest's names.
#include "platform/linux/window/xdnd_target.h"

namespace brennvale {
namespace {

// Atoms as a server might number them; only their identity matters.
XdndAtoms Atoms() {
  XdndAtoms a;
  // All values differ from each other and from None, so an answer with the wrong atom in it cannot
  // pass.
  a.enter = 101, a.position = 102, a.status = 103, a.leave = 104, a.drop = 105, a.finished = 106;
  a.action_copy = 110, a.uri_list = 120;
  return a;
}
constexpr Atom kOtherType = 130, kMoreTypes = 131;
constexpr Window kTarget = 0x400001, kSource = 0x600001, kStranger = 0x700001;

// Puts the version in the top byte of data[1] and up to three types in data[2] to data[4]; further
// ones are left out. `listed` sets bit 0, after which Handle looks only at the list passed beside
// the message.
XdndTarget::Message Enter(Window source, long version, std::vector<Atom> types, bool listed = false) {
  XdndTarget::Message m;
  m.type = Atoms().enter;
  m.data[0] = long(source);
  m.data[1] = (version << 24) | (listed ? 1 : 0);
  for (size_t i = 0; i < types.size() && i < 3; ++i) m.data[2 + i] = long(types[i]);
  return m;
}
XdndTarget::Message Position(Window source, int x, int y) {
  XdndTarget::Message m;
  m.type = Atoms().position;
  m.data[0] = long(source);
  // Packs the point as Handle unpacks it: (300, 40) becomes 19660840. The two fields after it are
  // filled too, but Handle does not read them.
  m.data[2] = long((x << 16) | y);
  m.data[3] = 1234;
  m.data[4] = long(Atoms().action_copy);
  return m;
}
// For a Drop, data[2] is the time the fetch has to use; a Leave ignores it.
XdndTarget::Message Simple(Atom type, Window source, long time = 0) {
  XdndTarget::Message m;
  m.type = type;
  m.data[0] = long(source);
  m.data[2] = time;
  return m;
}

TEST(XdndTargetTest, AFileListIsAcceptedFetchedAndFinished) {
  XdndTarget target(Atoms(), kTarget);
  // Enter gets no answer of its own; the offer is judged in the status that follows a Position.
  EXPECT_EQ(target.Handle(Enter(kSource, 5, {kOtherType, Atoms().uri_list})).reply_to, None);

  const XdndTarget::Step status = target.Handle(Position(kSource, 300, 40));
  ASSERT_EQ(status.reply_to, kSource);
  EXPECT_EQ(status.reply.type, Atoms().status);
  EXPECT_EQ(status.reply.data[0], long(kTarget));
  // Only bit 0 says whether the drop would be taken. Bit 1 is set in a refusing status too, so it
  // is masked out.
  EXPECT_EQ(status.reply.data[1] & 1, 1);
  EXPECT_EQ(status.reply.data[4], long(Atoms().action_copy));

  const XdndTarget::Step drop = target.Handle(Simple(Atoms().drop, kSource, 777));
  EXPECT_TRUE(drop.fetch);
  EXPECT_EQ(drop.fetch_time, Time(777));
  EXPECT_EQ(drop.reply_to, None);  // Finished waits for the list
  EXPECT_TRUE(target.fetching());

  std::optional<XdndTarget::Drop> dropped;
  // The web address between the two files is skipped without spoiling the drop, and %20 is decoded
  // to a space.
  const XdndTarget::Step finished =
      target.Fetched(std::string("file:///tmp/a%20b.txt\r\nhttp://x/y\r\nfile:///tmp/dir\r\n"), &dropped);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/dir"}));
  // The point comes from the last Position, as neither the Drop nor the list carries one.
  EXPECT_EQ(dropped->root_x, 300);
  EXPECT_EQ(dropped->root_y, 40);
  ASSERT_EQ(finished.reply_to, kSource);
  EXPECT_EQ(finished.reply.type, Atoms().finished);
  EXPECT_EQ(finished.reply.data[0], long(kTarget));
  EXPECT_EQ(finished.reply.data[1], 1);
  EXPECT_EQ(finished.reply.data[2], long(Atoms().action_copy));
  EXPECT_FALSE(target.fetching());
}

TEST(XdndTargetTest, RefusedDragsAnswerAsTheProtocolAsks) {
  // `positioned` says whether a Position is sent before the Drop; accepted_at_position is looked
  // at only then.
  struct Case {
    const char* name;
    XdndTarget::Message enter;
    std::vector<Atom> listed;
    bool positioned;
    bool accepted_at_position;
    bool fetches;
  };
  // In the row "type list without it" the message itself names the wanted type, but bit 0 is set,
  // so only the list counts and the drag is refused. The last row offers the right type and fails
  // just for its missing Position.
  const Case cases[] = {
      {"uri list among three", Enter(kSource, 5, {kOtherType, kOtherType, Atoms().uri_list}), {}, true, true, true},
      {"uri list in the type list", Enter(kSource, 4, {kOtherType}, true), {kMoreTypes, Atoms().uri_list}, true, true,
       true},
      {"no uri list", Enter(kSource, 5, {kOtherType}), {}, true, false, false},
      {"type list without it", Enter(kSource, 5, {Atoms().uri_list}, true), {kOtherType}, true, false, false},
      {"dropped before any position", Enter(kSource, 5, {Atoms().uri_list}), {}, false, false, false},
  };
  for (const Case& c : cases) {
    // A fresh target for each row, so no drag is left over from the row before.
    XdndTarget target(Atoms(), kTarget);
    target.Handle(c.enter, c.listed);
    if (c.positioned) {
      const XdndTarget::Step status = target.Handle(Position(kSource, 1, 2));
      ASSERT_EQ(status.reply_to, kSource) << c.name;
      EXPECT_EQ((status.reply.data[1] & 1) == 1, c.accepted_at_position) << c.name;
      EXPECT_EQ(status.reply.data[4], c.accepted_at_position ? long(Atoms().action_copy) : long(None)) << c.name;
    }
    const XdndTarget::Step drop = target.Handle(Simple(Atoms().drop, kSource, 5));
    EXPECT_EQ(drop.fetch, c.fetches) << c.name;
    if (!c.fetches) {
      // Refused at once: the source hears Finished, not accepted.
      ASSERT_EQ(drop.reply_to, kSource) << c.name;
      EXPECT_EQ(drop.reply.type, Atoms().finished) << c.name;
      EXPECT_EQ(drop.reply.data[1], 0) << c.name;
      EXPECT_EQ(drop.reply.data[2], long(None)) << c.name;
    }
  }
}

TEST(XdndTargetTest, MessagesOfOtherSourcesOldVersionsAndEndedDragsAreIgnored) {
  XdndTarget target(Atoms(), kTarget);
  // Version 2 sources give no drop time: not taken.
  target.Handle(Enter(kSource, 2, {Atoms().uri_list}));
  // The Enter was ignored, so no source is known and the Position belongs to no drag.
  EXPECT_EQ(target.Handle(Position(kSource, 1, 1)).reply_to, None);

  target.Handle(Enter(kSource, 5, {Atoms().uri_list}));
  EXPECT_EQ(target.Handle(Position(kStranger, 1, 1)).reply_to, None);
  EXPECT_EQ(target.Handle(Simple(Atoms().drop, kStranger)).reply_to, None);
  // The stranger's messages have left the drag as it was, so its own source is still answered.
  EXPECT_EQ(target.Handle(Position(kSource, 1, 1)).reply_to, kSource);

  // After Leave the drop belongs to no drag.
  target.Handle(Simple(Atoms().leave, kSource));
  // Leave has cleared the source, so this Drop gets silence and not a refusing Finished.
  const XdndTarget::Step late = target.Handle(Simple(Atoms().drop, kSource));
  EXPECT_FALSE(late.fetch);
  EXPECT_EQ(late.reply_to, None);

  // A list that arrives with no drop asked for is dropped.
  std::optional<XdndTarget::Drop> dropped;
  // With no fetch running, Fetched returns before it parses the list, so a valid file in it yields
  // no drop either.
  EXPECT_EQ(target.Fetched(std::string("file:///tmp/x\n"), &dropped).reply_to, None);
  EXPECT_FALSE(dropped);
}

TEST(XdndTargetTest, AFetchThatFailsOrTimesOutFinishesRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> list;
    // Chooses how the fetch ends: Abandon stands for the timeout, Fetched for an answer, even one
    // without data.
    bool abandon;
  };
  const Case cases[] = {
      {"no data", std::nullopt, false},
      {"no local file", std::string("https://example.invalid/a\n"), false},
      {"empty", std::string(""), false},
      {"never arrived", std::nullopt, true},
  };
  for (const Case& c : cases) {
    XdndTarget target(Atoms(), kTarget);
    target.Handle(Enter(kSource, 5, {Atoms().uri_list}));
    // Without a Position the Drop would be refused at once and there would be no fetch to fail.
    target.Handle(Position(kSource, 9, 9));
    ASSERT_TRUE(target.Handle(Simple(Atoms().drop, kSource)).fetch) << c.name;
    // A second Enter during the fetch does not take the drop over.
    target.Handle(Enter(kStranger, 5, {Atoms().uri_list}));
    // The drop still belongs to the first source, which is the one waiting for Finished.
    EXPECT_EQ(target.source(), kSource) << c.name;
    std::optional<XdndTarget::Drop> dropped;
    const XdndTarget::Step end = c.abandon ? target.Abandon() : target.Fetched(c.list, &dropped);
    EXPECT_FALSE(dropped) << c.name;
    ASSERT_EQ(end.reply_to, kSource) << c.name;
    EXPECT_EQ(end.reply.type, Atoms().finished) << c.name;
    EXPECT_EQ(end.reply.data[1], 0) << c.name;
    // The flag must be cleared on failure as well, since Handle turns away a new Enter while it is
    // set.
    EXPECT_FALSE(target.fetching()) << c.name;
  }
}

}  // namespace
}  // namespace brennvale
