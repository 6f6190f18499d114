#include "vlm/chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vlm {
namespace {

TEST(ChatTest, GetTextContent) {
  using J = nlohmann::ordered_json;
  struct Case {
    MessageContent content;
    std::string want;
  };
  const Case cases[] = {
      {MessageContent("plain"), "plain"},
      {MessageContent(), ""},
      {MessageContent::FromJSON(J(nullptr)), ""},
      {MessageContent::FromJSON(J("decoded")), "decoded"},
      {MessageContent::FromJSON(J::parse(
           R"([{"type":"text","text":"one "},{"type":"image_url","image_url":{"url":"u"}},)"
           R"({"type":"text"},{"type":"text","text":5},"text",{"type":"Text","text":"no"},)"
           R"({"type":"text","text":"two"}])")),
       "one two"},
      {MessageContent::FromJSON(J::parse(R"({"type":"text","text":"not a list"})")), ""},
      {MessageContent::FromJSON(J(42)), ""},
      {MessageContent(std::vector<ContentPart>{TextPart("a"), ImagePart("u"), TextPart("b")}),
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ((Message{"assistant", c.content}.GetTextContent()), c.want);
}

TEST(ChatTest, JPEGDataURL) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(JPEGDataURL(jpeg), "data:image/jpeg;base64,/9j/4A==");
  auto part = ImagePart(JPEGDataURL(jpeg));
  EXPECT_EQ(part.Type, "image_url");
  ASSERT_TRUE(part.ImageURL);
  EXPECT_EQ(part.ImageURL->Detail, "");
}

}  // namespace
}  // namespace vlm
