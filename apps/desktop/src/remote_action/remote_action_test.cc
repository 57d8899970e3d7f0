/*
 * Drives the control-message writer, reader and record builders through tables and compares exact
 * results. Records from WriteRows go to SerializeRemoteAction and must give a precise JSON text,
 * or an empty string when refused; texts from ReadRows go to ParseRemoteAction and must be
 * accepted or refused, with or without a line on standard error. Other tests pin the softer rules,
 * where the reader fills in, clamps or cuts a value instead of refusing the message. The
 * host-information tests build a record, write it, clear it and read it back, so they cover the
 * builder, both directions and ownership of the display list.
 */
#include "remote_action/remote_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennvale {
namespace {

// Members other than the type keep their defaults, so a row sets just the values it is about.
RemoteAction Typed(RemoteActionType type) {
  RemoteAction action;
  action.SetType(type);
  return action;
}

// The flag stays 0 (a move), while `display` stays -1 and `seq` 0. Those last two mean "none", and
// the writer leaves their keys out.
RemoteAction MouseMove(float x, float y) {
  RemoteAction action = Typed(RemoteActionType::Mouse);
  action.mouse.x = x;
  action.mouse.y = y;
  return action;
}

// `name` labels a failure, since the rows share one assertion.
struct WriteRow {
  const char* name;
  RemoteAction action;
  std::string expected;  // empty: refused
};

// push_back copies the record, so a block can store it, change one member and store it again.
// Later rows in a block therefore inherit the earlier changes, and reordering them alters what
// each one tests.
std::vector<WriteRow> WriteRows() {
  std::vector<WriteRow> rows;
  // A fresh record has type -1, which selects no payload.
  rows.push_back({"fresh record", RemoteAction{}, ""});
  {
    RemoteAction a;
    // One past kMaxRemoteActionType.
    a.type = 22;
    rows.push_back({"type 22", a, ""});
  }
  {
    RemoteAction a = Typed(RemoteActionType::Keyboard);
    a.keyboard.key_value = 65;
    a.keyboard.scan_code = 30;
    rows.push_back({"keyboard", a, R"({"keyboard":{"extended":false,"flag":0,"key_value":65,"scan_code":30},"type":1})"});
  }
  rows.push_back({"mouse move", MouseMove(0.5f, 0.25f), R"({"mouse":{"flag":0,"s":0,"x":0.5,"y":0.25},"type":0})"});
  // 0.1f has no exact binary form: widened to a double it prints as 0.10000000149011612. 0.5 and
  // 0.25 are exact and stay short, and a whole number keeps its ".0", so 1.0f is written as 1.0.
  rows.push_back(
      {"float texts", MouseMove(0.1f, 1.0f), R"({"mouse":{"flag":0,"s":0,"x":0.10000000149011612,"y":1.0},"type":0})"});
  {
    // A relative event carries no display index; having both gets the record refused.
    RemoteAction a = MouseMove(0, 0);
    a.display = 5;
    a.mouse.relative = true;
    rows.push_back({"display with relative", a, ""});
  }
  {
    RemoteAction a = MouseMove(0, 0);
    a.mouse.relative = true;
    a.mouse.dx = 1.5f;
    a.mouse.dy = -2;
    rows.push_back(
        {"relative move", a, R"({"mouse":{"dx":1.5,"dy":-2.0,"flag":0,"relative":true,"s":0,"x":0.0,"y":0.0},"type":0})"});
    // dx and dy still hold 1.5 and -2 here, but the text omits them because the flag is no longer
    // a move.
    a.mouse.flag = 1;
    rows.push_back({"relative press", a, R"({"mouse":{"flag":1,"relative":true,"s":0,"x":0.0,"y":0.0},"type":0})"});
  }
  {
    RemoteAction a = MouseMove(0.5f, 0.5f);
    // `display` and `seq` live beside the mouse payload in the record but are written inside the
    // "mouse" object, sorted among its keys. Flag 7 is the vertical wheel, which lets wheel_delta
    // through.
    a.display = 3;
    a.seq = 7;
    a.mouse.flag = 7;
    a.mouse.wheel_delta = -12;
    rows.push_back({"key order",
                    a,
                    R"({"mouse":{"display":3,"flag":7,"s":0,"seq":7,"wheel_delta":-12,"x":0.5,"y":0.5},"type":0})"});
    // Display indexes end at 31; the reader's table has the matching pair of 31 accepted and 32
    // refused.
    a.display = 32;
    rows.push_back({"display 32", a, ""});
  }
  {
    RemoteAction a = Typed(RemoteActionType::TextInput);
    // 16384 bytes is the longest text written. The expected string is built before the extra byte
    // is appended, so it matches the first of the two rows.
    a.text = std::string(16384, 'a');
    rows.push_back({"text of 16384", a, R"({"text":")" + a.text + R"(","type":13})"});
    a.text += "a";
    rows.push_back({"text of 16385", a, ""});
    a.text.clear();
    rows.push_back({"empty text", a, ""});
    // The byte 0xFF cannot occur in UTF-8, so this text has no valid JSON form.
    a.text = "\xff";
    rows.push_back({"invalid UTF-8", a, ""});
  }
  {
    RemoteAction a = Typed(RemoteActionType::Touch);
    a.touch_display = 0;
    // The ids 0 to 10 are all different, so the refusal does not come from the repeated-id rule
    // tested next.
    for (int i = 0; i < 11; ++i) a.contacts.push_back(TouchContact{.id = i, .x = 0.5f, .y = 0.5f});
    rows.push_back({"11 contacts", a, ""});
    // Shrinking keeps the contacts with ids 0 and 1; the second is then given id 0 to collide with
    // the first, and set back to 1 afterwards.
    a.contacts.resize(2);
    a.contacts[1].id = 0;
    rows.push_back({"repeated id", a, ""});
    a.contacts[1].id = 1;
    // With the ids distinct again, the pen data is what gets the pair refused. The same contact is
    // written once it stands alone.
    a.contacts[0].has_pen_data = true;
    rows.push_back({"pen beside another contact", a, ""});
    a.contacts.resize(1);
    // A pen contact becomes eight numbers in the order id, phase, x, y, pressure, tilt_x, tilt_y,
    // pen_flags. A contact without pen data uses the first four, as the reader's rows show.
    a.contacts[0].pressure = 0.5f;
    a.contacts[0].tilt_x = -90;
    a.contacts[0].pen_flags = 3;
    rows.push_back({"pen contact", a, R"({"contacts":[[0,0,0.5,0.5,0.5,-90,0,3]],"display":0,"type":17})"});
  }
  {
    RemoteAction a = Typed(RemoteActionType::VideoSettingsRequest);
    // The values are quality, frame_rate, preference, request_id and accepted, in member order. A
    // frame rate of 90 is refused, and changing it to 60 makes the same record writable.
    a.video_settings = {2, 90, 1, 1, false};
    rows.push_back({"frame rate 90", a, ""});
    a.video_settings.frame_rate = 60;
    rows.push_back({"video settings", a,
                    R"({"type":11,"video_settings":{"accepted":false,"frame_rate":60,"preference":1,"quality":2,"request_id":1}})"});
  }
  {
    RemoteAction a = Typed(RemoteActionType::DisplayResolutionRequest);
    // The last two values are request_id and accepted. A resolution request needs a nonzero id,
    // unlike a video settings request, which the reader takes with id 0.
    a.display_resolution = {0, "1|UUID", 1920, 1080, 0, false};
    rows.push_back({"resolution request id 0", a, ""});
    a.display_resolution.request_id = 4;
    a.display_resolution.display_id = 32;
    rows.push_back({"resolution display 32", a, ""});
    a.display_resolution.display_id = 1;
    rows.push_back(
        {"resolution request", a,
         R"({"display_resolution":{"accepted":false,"display_id":1,"display_key":"1|UUID","height":1080,"request_id":4,"width":1920},"type":15})"});
    // The same record under the result type also writes "display_resolutions", even when the list
    // is empty. The key must be there because the reader refuses a result without it.
    a.SetType(RemoteActionType::DisplayResolutionResult);
    rows.push_back(
        {"resolution result with empty list", a,
         R"({"display_resolution":{"accepted":false,"display_id":1,"display_key":"1|UUID","height":1080,"request_id":4,"width":1920},"display_resolutions":[],"type":16})"});
  }
  {
    RemoteAction a = Typed(RemoteActionType::CursorImage);
    a.image_id = 42;
    a.width = 32;
    a.height = 32;
    // The writer refuses a hotspot outside the 32 by 32 image, here -7 and then 40, whereas the
    // reader clamps one into range.
    a.hotspot_x = -7;
    a.data = "iVBO";
    rows.push_back({"cursor hotspot -7", a, ""});
    a.hotspot_x = 40;
    rows.push_back({"cursor hotspot 40", a, ""});
    a.hotspot_x = 3;
    // The image id travels as decimal text, "42", and not as a JSON number, so its 64 bits survive
    // readers that keep numbers as doubles.
    rows.push_back(
        {"cursor image", a,
         R"({"data":"iVBO","encoding":"png","height":32,"hotspot_x":3,"hotspot_y":0,"image_id":"42","scale_factor":1.0,"type":20,"width":32})"});
  }
  {
    RemoteAction a = Typed(RemoteActionType::MicrophoneRequest);
    // The values are request_id, then state.
    a.microphone = {3, 1};
    rows.push_back({"microphone", a, R"({"microphone":{"request_id":3,"state":1},"type":18})"});
  }
  {
    RemoteAction a = Typed(RemoteActionType::DisplayWindows);
    a.displays = {1, 3};
    a.separate_cursor = true;
    rows.push_back({"display windows", a, R"({"displays":[1,3],"separate_cursor":true,"type":21})"});
  }
  return rows;
}

// The input builders write what the host reads back: the button flags of
// the three buttons, and a relative move with no position.
TEST(RemoteActionBuildersTest, KeysButtonsAndMovesAsTheHostReadsThem) {
  // For buttons 1 to 3, down gives 2 * button - 1 and up gives 2 * button, so button 2 yields 3
  // and 4. Buttons 0 and 4 fall outside that range and give 0, the same value as MouseFlag::Move.
  const struct {
    int32_t button;
    bool down;
    uint32_t flag;
  } buttons[] = {{1, true, 1}, {1, false, 2}, {2, true, 3}, {2, false, 4}, {3, true, 5}, {3, false, 6},
                 {0, true, 0}, {4, false, 0}};
  for (const auto& b : buttons) EXPECT_EQ(PointerButtonFlag(b.button, b.down), b.flag) << b.button << " " << b.down;

  RemoteAction read;
  // Sending a release through the writer and the reader checks the inverted sense of the flag:
  // `pressed` false must arrive as 1, because 0 means press.
  ASSERT_TRUE(ParseRemoteAction(read, SerializeRemoteAction(MakeKeyAction(65, false))));
  EXPECT_TRUE(read.Is(RemoteActionType::Keyboard));
  EXPECT_EQ(read.keyboard.key_value, 65u);
  EXPECT_EQ(read.keyboard.flag, 1u);

  const RemoteAction absolute = MakeMouseAction(3, false, 0.25f, 0.75f, 1);
  EXPECT_TRUE(absolute.Is(RemoteActionType::Mouse));
  EXPECT_EQ(absolute.mouse.flag, 3u);
  EXPECT_FLOAT_EQ(absolute.mouse.x, 0.25f);
  EXPECT_FLOAT_EQ(absolute.mouse.y, 0.75f);
  EXPECT_EQ(absolute.display, 1);
  // A position is passed in on purpose, to show that `relative` makes the builder drop it. The
  // display is -1 because the writer refuses an index on a relative event.
  const RemoteAction relative = MakeMouseAction(0, true, 0.25f, 0.75f, -1);
  EXPECT_TRUE(relative.mouse.relative);
  EXPECT_EQ(relative.mouse.x, 0);
  EXPECT_EQ(relative.mouse.y, 0);
}

// A refusal needs no separate check, since the writer reports it as an empty string and the row
// expects just that.
TEST(RemoteActionWriterTest, WritesExactTextsAndRefuses) {
  for (const WriteRow& row : WriteRows()) {
    EXPECT_EQ(SerializeRemoteAction(row.action), row.expected) << row.name;
  }
}

// `error_line` tells two kinds of refusal apart: JSON errors, such as broken syntax or a missing
// required key, write a line to standard error, while values that break a rule are refused
// silently.
struct ReadRow {
  const char* name;
  std::string text;
  bool accepted;
  bool error_line;
};

// Many rows sit beside a limit or differ from an accepted text in one value. A float holds up to
// about 3.4028e38, so x at 3.4e38 is accepted, while 6.6e73 and -1e39 are refused.
std::vector<ReadRow> ReadRows() {
  // Keys differ in how strict they are. An integer must be written as one, so flag 8.0 is refused
  // though 8 is a valid flag. A missing mouse x is a JSON error, but a dx given as text is refused
  // silently. The text "yes" is tolerated for supports_privacy_screen, yet for supports_microphone
  // it refuses the message with an error line.
  return {
      {"mouse flag 9", R"({"type":0,"mouse":{"x":0.5,"y":0.5,"s":0,"flag":9}})", false, false},
      {"mouse flag 8.0", R"({"type":0,"mouse":{"x":0.5,"y":0.5,"s":0,"flag":8.0}})", false, false},
      {"wheel delta without wheel flag", R"({"type":0,"mouse":{"x":0.5,"y":0.5,"s":0,"flag":1,"wheel_delta":3}})",
       false, false},
      {"mouse display 31", R"({"type":0,"mouse":{"x":0.5,"y":0.5,"s":0,"flag":0,"display":31}})", true, false},
      {"mouse display 32", R"({"type":0,"mouse":{"x":0.5,"y":0.5,"s":0,"flag":0,"display":32}})", false, false},
      {"mouse without x", R"({"type":0,"mouse":{"y":0.5,"s":0,"flag":0}})", false, true},
      {"mouse dx as text", R"({"type":0,"mouse":{"x":0,"y":0,"s":0,"flag":0,"dx":"1"}})", false, false},
      {"mouse x past a float", R"({"type":0,"mouse":{"x":6.6e73,"y":0.5,"s":0,"flag":7}})", false, false},
      {"mouse dx past a float", R"({"type":0,"mouse":{"x":0,"y":0,"s":0,"flag":0,"dx":-1e39}})", false, false},
      {"mouse x at a float's largest", R"({"type":0,"mouse":{"x":3.4e38,"y":0.5,"s":0,"flag":0}})", true, false},
      {"type as string", R"({"type":"3"})", false, true},
      {"type -1", R"({"type":-1})", false, false},
      {"type 22", R"({"type":22})", false, false},
      {"not JSON", "{", false, true},
      {"trailing text", R"({"type":4,"display_id":1} x)", false, true},
      {"unknown keys", R"({"type":4,"display_id":1,"extra":{"a":[1]}})", true, false},
      {"text with NUL", "{\"type\":13,\"text\":\"a\\u0000b\"}", false, false},
      {"empty touch list", R"({"type":17,"contacts":[],"display":0})", true, false},
      {"touch 8 beside 4",
       R"({"type":17,"contacts":[[0,0,0.5,0.5,0.5,0,0,0],[1,0,0.5,0.5]],"display":0})", false, false},
      {"touch repeated id", R"({"type":17,"contacts":[[4,0,0.5,0.5],[4,0,0.5,0.5]],"display":0})", false, false},
      {"host info without displays", R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0}})", true,
       false},
      {"host info count mismatch", R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":1}})", false,
       false},
      {"privacy screen yes", R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0,"supports_privacy_screen":"yes"}})",
       true, false},
      {"microphone yes", R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0,"supports_microphone":"yes"}})",
       false, true},
      {"resolution result without list",
       R"({"type":16,"display_resolution":{"display_id":0,"display_key":"k","width":10,"height":10,"request_id":1,"accepted":true}})",
       false, true},
      {"resolution request id 0",
       R"({"type":15,"display_resolution":{"display_id":0,"display_key":"k","width":10,"height":10,"request_id":0}})",
       false, false},
      {"cursor shape 29", R"({"type":8,"cursor_state":{"shape":29,"seq":1,"visible":true}})", false, false},
      {"privacy state 3 without overlay",
       R"({"type":10,"privacy_status":{"state":3,"reason":"","supported":true,"input_block_supported":true,"overlay_active":false,"input_blocked":false,"remote_paused":false,"revision":1}})",
       false, false},
      {"privacy unlock revision -1",
       R"({"type":10,"privacy_status":{"state":1,"reason":"","supported":true,"input_block_supported":true,"overlay_active":false,"input_blocked":false,"remote_paused":false,"revision":1,"local_unlock_revision":-1}})",
       false, false},
      {"video quality 2.0",
       R"({"type":11,"video_settings":{"quality":2.0,"frame_rate":60,"preference":1,"request_id":0}})", false, false},
      {"video request id 0", R"({"type":11,"video_settings":{"quality":2,"frame_rate":60,"preference":1,"request_id":0}})",
       true, false},
      {"microphone request state 2", R"({"type":18,"microphone":{"request_id":1,"state":2}})", false, false},
      {"microphone status state 2", R"({"type":19,"microphone":{"request_id":1,"state":2}})", true, false},
      {"displays repeated", R"({"type":21,"displays":[3,1,3]})", false, false},
      {"displays 32", R"({"type":21,"displays":[32]})", false, false},
      {"displays not a list", R"({"type":21,"displays":5})", false, true},
      {"cursor encoding PNG",
       R"({"type":20,"image_id":"1","width":1,"height":1,"hotspot_x":0,"hotspot_y":0,"encoding":"PNG","data":"x"})",
       false, false},
  };
}

TEST(RemoteActionReaderTest, AcceptsRefusesAndReportsJsonErrors) {
  for (const ReadRow& row : ReadRows()) {
    RemoteAction out;
    // These marker values let the check after a refusal notice a reader that had already written
    // part of its result.
    out.SetType(RemoteActionType::SwitchDisplay);
    out.display_id = 77;
    ::testing::internal::CaptureStderr();
    // The capture opens just before this call and closes just after it, so each row is judged by
    // its own output.
    const bool accepted = ParseRemoteAction(out, row.text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, row.accepted) << row.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the line, the JSON library's wording, is left unchecked.
    EXPECT_EQ(err.rfind("Failed to parse RemoteAction JSON: ", 0) == 0, row.error_line) << row.name << ": " << err;
    if (!accepted) {
      // The output record changes only on success.
      EXPECT_TRUE(out.Is(RemoteActionType::SwitchDisplay) && out.display_id == 77) << row.name;
    }
  }
}

// One record is reused for all the parses, so a value left over from an earlier message would show
// up, such as image id 42 or a key count of 32.
TEST(RemoteActionReaderTest, ReadsDefaultsAndClamps) {
  RemoteAction a;
  ASSERT_TRUE(ParseRemoteAction(a, R"({"type":0,"mouse":{"x":0.5,"y":0.5,"s":0,"flag":0}})"));
  // Both keys are absent from the text, so the reader supplies the "none" values.
  EXPECT_EQ(a.display, -1);
  EXPECT_EQ(a.seq, 0u);

  ASSERT_TRUE(ParseRemoteAction(
      a, R"({"type":8,"cursor_state":{"shape":3,"seq":1,"visible":true,"render_mode":7,"x":1.5,"visual_offset_x":-3,"image_id":"0042"}})"));
  // Out-of-range cursor values are adjusted instead of refused: render_mode 7 becomes 0, x 1.5
  // becomes 1 and an offset of -3 becomes -1. The missing y reads as 0.5 and the missing
  // position_update as true. The id "0042" is read as decimal, giving 42.
  EXPECT_EQ(a.cursor_state.render_mode, 0);
  EXPECT_FLOAT_EQ(a.cursor_state.x, 1.0f);
  EXPECT_FLOAT_EQ(a.cursor_state.y, 0.5f);
  EXPECT_FLOAT_EQ(a.cursor_state.visual_offset_x, -1.0f);
  EXPECT_TRUE(a.cursor_state.position_update);
  EXPECT_EQ(a.cursor_state.image_id, 42u);
  // An id with a stray letter, an empty one and a negative number all read as 0, and the message
  // is still accepted.
  for (const char* id : {R"("4x2")", R"("")", "-5"}) {
    ASSERT_TRUE(ParseRemoteAction(
        a, std::string(R"({"type":8,"cursor_state":{"shape":3,"seq":1,"visible":true,"image_id":)") + id + "}}"))
        << id;
    EXPECT_EQ(a.cursor_state.image_id, 0u) << id;
  }

  std::string keys;
  // Forty keys are sent; the reader keeps kMaxPressedKeys, 32, and accepts the message, so the
  // surplus does not spill past the fixed array.
  for (int i = 0; i < 40; ++i) keys += std::string(i ? "," : "") + R"({"key_value":)" + std::to_string(i) + "}";
  ASSERT_TRUE(ParseRemoteAction(a, R"({"type":7,"keyboard_state":{"pressed_keys":[)" + keys + "]}}"));
  EXPECT_EQ(a.keyboard_state.count, 32u);
  // An object in place of the list counts as no keys pressed.
  ASSERT_TRUE(ParseRemoteAction(a, R"({"type":7,"keyboard_state":{"pressed_keys":{}}})"));
  EXPECT_EQ(a.keyboard_state.count, 0u);

  // The reader sorts the list, so 3,1 arrives as 1,3. A repeated index is refused, as ReadRows
  // shows.
  ASSERT_TRUE(ParseRemoteAction(a, R"({"type":21,"displays":[3,1]})"));
  EXPECT_EQ(a.displays, (std::vector<int32_t>{1, 3}));

  // The stage name is cut to 31 bytes, not refused.
  ASSERT_TRUE(ParseRemoteAction(a, R"({"type":5,"service_status":{"interactive_stage":")" + std::string(40, 's') +
                                       R"("}})"));
  EXPECT_EQ(a.service_status.interactive_stage, std::string(31, 's'));

  const std::string image =
      R"({"type":20,"image_id":"9","width":32,"height":32,"hotspot_x":-7,"hotspot_y":40,"encoding":"png","data":"x"})";
  // The hotspot is clamped to 0 and to the image size inclusive, so -7 becomes 0 and 40 becomes
  // 32, the height itself.
  ASSERT_TRUE(ParseRemoteAction(a, image));
  EXPECT_EQ(a.hotspot_x, 0);
  EXPECT_EQ(a.hotspot_y, 32);
  std::string long_image = image;
  // The padding goes in before the closing brace, as an unknown key, which the reader otherwise
  // ignores. The 9 counts the characters around the p's: eight in ,"pad":" and the closing quote.
  // The total is then exactly 66561 bytes, and the length alone gets the message refused.
  long_image.insert(long_image.size() - 1, ",\"pad\":\"" + std::string(66561 - image.size() - 9, 'p') + "\"");
  ASSERT_EQ(long_image.size(), 66561u);
  EXPECT_FALSE(ParseRemoteAction(a, long_image));
}

TEST(RemoteActionTest, TextRoundTrips) {
  RemoteAction a = Typed(RemoteActionType::TextInput);
  // The longest text the writer takes must also pass the reader.
  a.text = std::string(16384, 'z');
  RemoteAction b;
  ASSERT_TRUE(ParseRemoteAction(b, SerializeRemoteAction(a)));
  EXPECT_EQ(b.text, a.text);
}

TEST(HostInfoTest, CutsTheHostNameOnCharacterBoundaries) {
  struct Row {
    std::string name;
    std::string expected;
  } rows[] = {
      {std::string(70, 'a'), std::string(63, 'a')},
      // The 63rd and 64th bytes form one two-byte character.
      {std::string(62, 'a') + "\xC3\xA9" + "b", std::string(62, 'a')},
      {std::string(61, 'a') + "\xC3\xA9" + "b", std::string(61, 'a') + "\xC3\xA9"},
      {std::string("ab\0cd", 5), "ab"},
  };
  // The cut works on whole characters: 62 letters and a two-byte character make 64 bytes, so both
  // of its bytes go and 62 remain, while 61 letters and the same character fill 63 exactly. A NUL
  // ends the name early. The stored length must match the cut name, not the name passed in.
  for (const Row& row : rows) {
    const RemoteAction built = MakeHostInfoAction(row.name, {}, false, "1.7.9", 3);
    EXPECT_EQ(built.host_info.host_name, row.expected);
    EXPECT_EQ(built.host_info.host_name_length, row.expected.size());
  }
  RemoteAction read;
  // The reader applies the same cut to a name from a peer: 64 bytes arrive and 62 are kept.
  ASSERT_TRUE(ParseRemoteAction(read, R"({"type":3,"host_info":{"host_name":")" + std::string(62, 'a') +
                                          "\xC3\xA9" + R"(","displays":[],"display_num":0}})"));
  EXPECT_EQ(read.host_info.host_name, std::string(62, 'a'));
}

TEST(HostInfoTest, WritesAndReadsTheDisplayListAndFlags) {
  // Each display is name, left, top, right, bottom. The version of 64 bytes and platform 9 are
  // both out of range on purpose.
  RemoteAction info = MakeHostInfoAction("host", {{"Screen 1", 0, 0, 1920, 1080}, {"Screen 2", 1920, 0, 3840, 1080}},
                                         true, std::string(64, 'v'), 9);
  // A version over 63 bytes is dropped whole, unlike a host name, which is cut.
  EXPECT_TRUE(info.host_info.app_version.empty());
  info.host_info.supports_microphone = true;
  const std::string text = SerializeRemoteAction(info);
  EXPECT_NE(text.find(R"("platform":"unknown")"), std::string::npos) << text;
  // Optional keys with nothing to say are left out: the empty resolution lists and the false
  // pointer flag.
  EXPECT_EQ(text.find("display_resolutions"), std::string::npos) << text;
  EXPECT_EQ(text.find("preferred_display_resolutions"), std::string::npos) << text;
  EXPECT_EQ(text.find("uses_wayland_pointer"), std::string::npos) << text;

  // The copy is taken before the clearing, because it also serves as the expected display list
  // further down.
  RemoteAction copy = info;
  ClearHostInfo(info);
  EXPECT_TRUE(info.host_info.displays.empty());
  ASSERT_EQ(copy.host_info.displays.size(), 2u);  // the copy owns its own list

  RemoteAction read;
  // `text` was written before ClearHostInfo ran, so it still carries both displays.
  ASSERT_TRUE(ParseRemoteAction(read, text));
  EXPECT_EQ(read.host_info.displays, copy.host_info.displays);
  EXPECT_TRUE(read.host_info.supports_microphone);
  EXPECT_TRUE(read.host_info.supports_privacy_screen);
  // This is true although supports_display_windows was left false in the record. The short message
  // below, which lacks that key, gives false.
  EXPECT_TRUE(read.host_info.display_windows_announced);
  EXPECT_EQ(read.host_info.platform, 0u);

  // Platform names match by exact case, so "MacOS" reads as unknown (0) without refusing the
  // message.
  ASSERT_TRUE(ParseRemoteAction(read, R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0,"platform":"MacOS"}})"));
  EXPECT_EQ(read.host_info.platform, 0u);
  EXPECT_FALSE(read.host_info.display_windows_announced);
  ASSERT_TRUE(ParseRemoteAction(read, R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0,"platform":"linux"}})"));
  EXPECT_EQ(read.host_info.platform, 3u);
}

TEST(HostInfoTest, ChecksDisplayResolutionLists) {
  auto message = [](const std::string& entry) {
    return R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0,"display_resolutions":[)" + entry +
           "]}}";
  };
  // The height is fixed at 1080, so a row varies the id, key, width and modes alone.
  auto entry = [](int id, const std::string& key, int width, const std::string& modes) {
    return R"({"display_id":)" + std::to_string(id) + R"(,"display_key":")" + key + R"(","width":)" +
           std::to_string(width) + R"(,"height":1080,"modes":[)" + modes + "]}";
  };
  const std::string mode = R"({"width":1280,"height":720})";
  std::string many_modes;
  // All 257 modes are identical and would shrink to one once repeats are dropped. The row still
  // expects a refusal, so the limit applies to the list as sent, before repeats are removed.
  for (int i = 0; i < 257; ++i) many_modes += (i ? "," : "") + mode;
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"valid", message(entry(0, "k", 1920, mode + "," + mode)), true},
      {"257 modes", message(entry(0, "k", 1920, many_modes)), false},
      {"repeated display id", message(entry(0, "k", 1920, mode) + "," + entry(0, "j", 1920, mode)), false},
      {"width 32769", message(entry(0, "k", 32769, mode)), false},
      {"key of 1025 bytes", message(entry(0, std::string(1025, 'k'), 1920, mode)), false},
  };
  // Each refused row breaks one rule. The repeated display id, for instance, comes with two
  // different keys, "k" and "j", so the key cannot be the cause.
  for (const Row& row : rows) {
    RemoteAction read;
    EXPECT_EQ(ParseRemoteAction(read, row.text), row.accepted) << row.name;
    if (row.accepted) {
      ASSERT_EQ(read.display_resolutions.size(), 1u);
      EXPECT_EQ(read.display_resolutions[0].modes.size(), 1u) << "a repeated mode is dropped";
    }
  }
  // A malformed preferred list is dropped without refusing the message.
  RemoteAction read;
  // The width of 0 is what makes the entry malformed.
  ASSERT_TRUE(ParseRemoteAction(
      read,
      R"({"type":3,"host_info":{"host_name":"h","displays":[],"display_num":0,"preferred_display_resolutions":[{"display_key":"a","width":0,"height":1}]}})"));
  EXPECT_TRUE(read.preferred_display_resolutions.empty());
}

// A code outside the enum gives "unknown", and a name that does not match exactly gives 0.
TEST(PlatformTest, NamesAndCodes) {
  EXPECT_EQ(PlatformName(3), "linux");
  EXPECT_EQ(PlatformName(9), "unknown");
  EXPECT_EQ(ParsePlatformName("macos"), 2u);
  EXPECT_EQ(ParsePlatformName("MacOS"), 0u);
  EXPECT_EQ(ParsePlatformName("harmonyos"), 6u);
}

}  // namespace
}  // namespace brennvale
