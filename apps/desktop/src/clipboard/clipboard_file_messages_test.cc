/*
 * Checks the message framing and the offer list rules through the public functions alone. The
 * first test pins the byte layout and runs boundary messages through both ParseFileMessage and
 * IsControlFileMessage. The other two pin the exact JSON text with its round trip, and the texts
 * ParseOfferList must refuse.
 */
#include "clipboard/clipboard_file_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennvale::clipboard {
namespace {

TEST(ClipboardFileMessagesTest, MessagesCarryTypeOfferIdAndPayload) {
  // The four id bytes differ, so a wrong byte order would show. The expected length is 5 header
  // bytes plus 2 of payload.
  const std::string message = BuildFileMessage(FileMessageType::Offer, 0x01020304, "[]");
  EXPECT_EQ(message, std::string("\x08\x04\x03\x02\x01[]", 7));
  const std::optional<FileMessage> parsed = ParseFileMessage(message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, 8);
  EXPECT_EQ(parsed->offer_id, 0x01020304u);
  EXPECT_EQ(parsed->payload, "[]");

  // The two flags are independent: a withdrawal with offer id 0 does not parse, yet counts as
  // control because that check looks only at length and type.
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;
    bool control;
  };
  // The size cases sit on either side of the limit: 66555 payload bytes plus the 5 byte header
  // make exactly 66560. The four byte string needs its explicit length, since it contains NULs.
  const std::vector<Case> cases = {
      {"withdrawn", BuildFileMessage(FileMessageType::Withdrawn, 7), true, true},
      {"declined", BuildFileMessage(FileMessageType::Declined, 7), true, true},
      {"declined with a payload", BuildFileMessage(FileMessageType::Declined, 7, "x"), true, false},
      {"request", BuildFileMessage(FileMessageType::Request, 7), true, false},
      {"offer id 0", BuildFileMessage(FileMessageType::Withdrawn, 0), false, true},
      {"four bytes", std::string("\x05\x01\x00\x00", 4), false, false},
      {"66560 bytes", BuildFileMessage(FileMessageType::Data, 1, std::string(66555, 'a')), true, false},
      {"66561 bytes", BuildFileMessage(FileMessageType::Data, 1, std::string(66556, 'a')), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFileMessage(c.bytes).has_value(), c.parses) << c.name;
    EXPECT_EQ(IsControlFileMessage(c.bytes), c.control) << c.name;
  }
}

TEST(ClipboardFileMessagesTest, OfferListsAreCompactSortedAndRoundTrip) {
  // Covers the largest 32-bit id and an empty file; a size of 0 is allowed, an id of 0 is not.
  const std::vector<OfferedFile> files = {{1, "report.pdf", 10}, {4294967295u, "notes", 0}};
  const std::optional<std::string> text = SerializeOfferList(files);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"id":1,"name":"report.pdf","size":10},{"id":4294967295,"name":"notes","size":0}])");
  EXPECT_EQ(ParseOfferList(*text), files);
}

TEST(ClipboardFileMessagesTest, OffersBreakingARuleAreRefusedWhole) {
  // 129 entries is one over the cap. Ids are unique and the text stays near 4000 bytes, so only
  // the count can cause the refusal.
  std::string many = "[";
  for (int i = 1; i <= 129; ++i) many += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"f","size":1})";
  many += "]";
  const std::string long_name(241, 'n');
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one file", R"([{"id":1,"name":"a","size":1}])", true},
      {"name of 240 bytes", R"([{"id":1,"name":")" + std::string(240, 'n') + R"(","size":1}])", true},
      {"size just below 2^63", R"([{"id":1,"name":"a","size":9223372036854775807}])", true},
      {"empty list", "[]", false},
      {"129 files", many, false},
      {"not an array", R"({"id":1,"name":"a","size":1})", false},
      {"not JSON", "[{", false},
      {"duplicate id", R"([{"id":1,"name":"a","size":1},{"id":1,"name":"b","size":1}])", false},
      {"id 0", R"([{"id":0,"name":"a","size":1}])", false},
      {"id above 32 bits", R"([{"id":4294967296,"name":"a","size":1}])", false},
      {"negative id", R"([{"id":-1,"name":"a","size":1}])", false},
      {"fractional size", R"([{"id":1,"name":"a","size":1.5}])", false},
      {"size 2^63", R"([{"id":1,"name":"a","size":9223372036854775808}])", false},
      {"sum overflows", R"([{"id":1,"name":"a","size":9223372036854775807},{"id":2,"name":"b","size":9223372036854775807},{"id":3,"name":"c","size":9223372036854775807}])", false},
      {"name ..", R"([{"id":1,"name":"..","size":1}])", false},
      {"name .", R"([{"id":1,"name":".","size":1}])", false},
      {"name with /", R"([{"id":1,"name":"a/b","size":1}])", false},
      {"name with backslash", R"([{"id":1,"name":"a\\b","size":1}])", false},
      {"name with NUL", R"([{"id":1,"name":"a\u0000b","size":1}])", false},
      {"empty name", R"([{"id":1,"name":"","size":1}])", false},
      {"name of 241 bytes", R"([{"id":1,"name":")" + long_name + R"(","size":1}])", false},
      {"name not a string", R"([{"id":1,"name":5,"size":1}])", false},
      {"missing size", R"([{"id":1,"name":"a"}])", false},
      {"above 60000 bytes", R"([{"id":1,"name":"a","size":1}])" + std::string(60000, ' '), false},
  };
  // The case name is printed on failure, as the loop shares one line.
  for (const Case& c : cases) EXPECT_EQ(ParseOfferList(c.text).has_value(), c.valid) << c.name;
}

}  // namespace
}  // namespace brennvale::clipboard
