#include "api/action_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace api {
namespace {

TEST(ParseCommandMessageTest, ReadsOneObjectAndNothingElse) {
  auto c = ParseCommandMessage(R"( {"type":"cmd","action":"type","params": {"text":"a b"} } )");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->type, "cmd");
  EXPECT_EQ(c->action, "type");
  EXPECT_EQ(c->params, R"({"text":"a b"})");  // raw, as sent

  c = ParseCommandMessage(R"({"action":"mouse_position"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, "");
  EXPECT_EQ(c->params, std::nullopt);

  for (std::string bad : {"", "hello", R"({"action":"click"} {})", R"({"action":"click")",
                          R"(["click"])", R"({"type":1,"action":"click"})", R"({"action":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCommandMessage(bad));
  }
}

}  // namespace
}  // namespace api
