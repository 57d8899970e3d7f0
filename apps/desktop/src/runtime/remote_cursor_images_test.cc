// The controller's store of the host's cursor images: one decode per image
// ID, the image of the current cursor announced, the last 64 kept.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/cursor_images.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

using gui_detail::RemoteSession;

RemoteAction Packet(uint8_t colour, uint64_t* id) {
  CursorImage image;
  image.width = image.height = 4;
  image.pixels.assign(64, colour);
  *id = CursorImageId(image);
  RemoteAction action;
  EXPECT_TRUE(ParseRemoteAction(action, BuildCursorImagePacket(image, *id)));
  return action;
}

TEST(RemoteCursorImagesTest, DecodesEachImageOnceAndAnnouncesTheCurrentOnesArrival) {
  RemoteSession session;
  int announced = 0;
  uint64_t first_id = 0;
  const RemoteAction first = Packet(10, &first_id);
  {
    std::lock_guard lock(session.cursor_lock);
    session.on_cursor_image = [&] { ++announced; };
    session.cursor_state.image_id = first_id;
  }
  session.AddCursorImage(first);
  const auto image = session.FindCursorImage(first_id);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, std::vector<uint8_t>(64, 10));
  EXPECT_EQ(announced, 1);
  session.AddCursorImage(first);
  EXPECT_EQ(session.FindCursorImage(first_id), image);
  EXPECT_EQ(announced, 1);

  // A broken one is remembered as such; another image is not announced.
  uint64_t broken_id = 0;
  RemoteAction broken = Packet(20, &broken_id);
  broken.data[0] = '-';
  session.AddCursorImage(broken);
  EXPECT_FALSE(session.FindCursorImage(broken_id));
  EXPECT_EQ(announced, 1);

  for (int i = 0; i < 64; ++i) {
    uint64_t id = 0;
    session.AddCursorImage(Packet(static_cast<uint8_t>(100 + i), &id));
    ASSERT_TRUE(session.FindCursorImage(id));
  }
  EXPECT_FALSE(session.FindCursorImage(first_id));  // the oldest went
}

}  // namespace
}  // namespace brennvale
