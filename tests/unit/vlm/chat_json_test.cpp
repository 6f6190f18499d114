/*
 * Tests the chat JSON layer. Marshal and MarshalJSON must write requests, responses and stream
 * chunks with fixed member order and omission rules. The Unmarshal functions must handle nulls,
 * unknown members and invalid UTF-8, and report exact errors for values of the wrong JSON type.
 * Content that the typed fields do not model must be carried through decoding and written back as
 * it was read.
 */
#include "vlm/chat_json.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/json.h"
#include "base/json_fields.h"

namespace vlm {
namespace {

// Builds a user message; the content may be a plain string, as with User("hi"), or a part list.
Message User(MessageContent content) { return Message{"user", std::move(content)}; }

TEST(ChatJsonTest, RequestWritingRules) {
  // With only messages set, model is still written as an empty string, while the unset optional
  // fields are left out.
  ChatRequest bare;
  bare.Messages.push_back(User("hi"));
  EXPECT_EQ(Marshal(bare), R"({"model":"","messages":[{"role":"user","content":"hi"}]})");

  ChatRequest full;
  full.Model = "m";
  // A default MessageContent is written as content null.
  full.Messages.push_back(Message{"system", MessageContent()});
  full.Messages.push_back(User(std::vector<ContentPart>{
      TextPart("look <here>"), TextPart(""), ImagePart("data:image/jpeg;base64,QUJD", "high"),
      ImagePart("http://x/y.png")}));
  full.MaxTokens = 256;
  // Temperature is optional, so presence, not value, decides whether it is written.
  full.Temperature = 0.0;  // present zero is written
  full.TopP = 0.95;
  full.Stream = true;
  full.Stop = {"\n\n", "END"};
  EXPECT_EQ(
      Marshal(full),
      R"({"model":"m","messages":[{"role":"system","content":null},)"
      R"({"role":"user","content":[{"type":"text","text":"look \u003chere\u003e"},)"
      R"({"type":"text"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD","detail":"high"}},)"
      R"({"type":"image_url","image_url":{"url":"http://x/y.png"}}]}],)"
      R"("max_tokens":256,"temperature":0,"top_p":0.95,"stream":true,"stop":["\n\n","END"]})");
  // A request given up is written as the same text.
  const std::string want = Marshal(full);
  // want is taken before the move, since full must not be read afterwards.
  EXPECT_EQ(Marshal(std::move(full)), want);
}

TEST(ChatJsonTest, ResponseAndChunkWritingRules) {
  // finish_reason is written even when empty. usage is left out until Usage is set, and is then
  // appended as the last member.
  ChatResponse resp{.ID = "r1", .Object = "chat.completion", .Created = 17, .Model = "m"};
  resp.Choices.push_back(Choice{.Index = 0, .Message = {"assistant", "ok"}, .FinishReason = ""});
  EXPECT_EQ(Marshal(resp),
            R"({"id":"r1","object":"chat.completion","created":17,"model":"m","choices":[)"
            R"({"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":""}]})");
  resp.Usage = Usage{1, 2, 3};
  EXPECT_TRUE(Marshal(resp).ends_with(
      R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"));

  StreamChunk failed;
  failed.Error = base::Error("reading SSE stream: boom");
  // A chunk with an Error writes only its header fields, all empty, and choices null because
  // Choices was never engaged. The error text itself is not written.
  EXPECT_EQ(failed.MarshalJSON(), R"({"id":"","object":"","created":0,"model":"","choices":null})");

  StreamChunk chunk{.ID = "c", .Object = "chat.completion.chunk", .Created = 5, .Model = "m"};
  // Choices is optional: an engaged empty vector writes [] where an unset one writes null.
  chunk.Choices.emplace();
  EXPECT_EQ(chunk.MarshalJSON(),
            R"({"id":"c","object":"chat.completion.chunk","created":5,"model":"m","choices":[]})");
  // Empty delta members and an empty finish_reason are left out, so the first entry has only
  // content and the second has role and finish_reason.
  chunk.Choices->push_back(StreamDelta{.Index = 0, .Delta = {"", "to"}, .FinishReason = ""});
  chunk.Choices->push_back(
      StreamDelta{.Index = 1, .Delta = {"assistant", ""}, .FinishReason = "stop"});
  EXPECT_EQ(chunk.MarshalJSON(),
            R"({"id":"c","object":"chat.completion.chunk","created":5,"model":"m","choices":[)"
            R"({"index":0,"delta":{"content":"to"}},)"
            R"({"index":1,"delta":{"role":"assistant"},"finish_reason":"stop"}]})");
}

// The answer's text is written from its fields; it must be the text of its JSON value.
TEST(ChatJsonTest, ResponseTextIsItsValueDumped) {
  // The string mixes a quote, a backslash, a newline, HTML characters, a control byte, an invalid
  // byte and valid multi-byte UTF-8. Any difference in escaping between Marshal and Dump therefore
  // shows.
  const std::string awkward = "a\"b\\c\n<x>&\x01\xff\xe2\x80\xa8\xc3\xa9";
  auto parts = *base::json::Parse(R"([{"type":"text","text":"t"},{"type":"image_url"}])");
  std::vector<ChatResponse> cases;
  cases.push_back({});
  cases.push_back({.ID = awkward, .Object = "chat.completion", .Created = -5, .Model = awkward});
  ChatResponse full{.ID = "r", .Object = "o", .Created = INT64_MAX, .Model = "m"};
  full.Choices.push_back(Choice{.Index = 0, .Message = {"assistant", awkward}, .FinishReason = ""});
  full.Choices.push_back(Choice{.Index = 1, .Message = {awkward, {}}, .FinishReason = awkward});
  full.Choices.push_back(
      Choice{.Index = 2, .Message = {"a", MessageContent::FromJSON(parts)}, .FinishReason = "s"});
  full.Choices.push_back(
      Choice{.Index = 3, .Message = {"a", std::vector<ContentPart>{TextPart(awkward)}}});
  full.Usage = Usage{1, INT64_MIN, 0};
  cases.push_back(full);
  // ToJSON followed by Dump is the reference that Marshal must match. The cases cover an empty
  // response, extremes of Created and Usage, awkward text in every string field, and content given
  // as a string, empty, parsed JSON or a part list.
  for (const auto& resp : cases) EXPECT_EQ(Marshal(resp), base::json::Dump(ToJSON(resp)));
}

TEST(ChatJsonTest, DecodedContentIsWrittenBackUnchanged) {
  const std::string in =
      R"({"model":"x","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a","cache":{"z":1,"a":[1.5,2e+21,10]}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"low"}},7]},)"
      R"({"role":"assistant","content":{"odd":true}},)"
      R"({"role":"user","content":null},{"role":"user"}],)"
      R"("tools":[{"type":"function"}],"temperature":0.7})";
  // The input has a cache member inside a text part, a bare 7 as a part, an object as content,
  // null content, missing content and an unknown top-level tools member.
  auto req = UnmarshalChatRequest(in);
  ASSERT_TRUE(req) << req.error().Text();
  // Content is written back byte for byte, including unknown part members and number forms such as
  // 2e+21. The top-level tools member is dropped, and the missing content is written as null.
  EXPECT_EQ(
      Marshal(*req),
      R"({"model":"x","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a","cache":{"z":1,"a":[1.5,2e+21,10]}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"low"}},7]},)"
      R"({"role":"assistant","content":{"odd":true}},)"
      R"({"role":"user","content":null},{"role":"user","content":null}],"temperature":0.7})");

  // A request given up is written as the same text, a long image and all, while a copy
  // that shares its contents still reads them.
  const std::string image = "data:image/jpeg;base64," + std::string(3 << 20, 'Q');
  // copy shares contents with big. After big is consumed by Marshal, Marshal(copy) must still give
  // want, so consuming a request leaves a copy's contents readable.
  auto big = UnmarshalChatRequest(R"({"model":"x","stream":true,"messages":[{"role":"user",)"
                                  R"("content":[{"type":"image_url","image_url":{"url":")" +
                                  image + R"("}}]}],"stop":["a"]})");
  ASSERT_TRUE(big) << big.error().Text();
  const ChatRequest copy = *big;
  const std::string want = Marshal(copy);
  EXPECT_EQ(Marshal(*std::move(big)), want);
  EXPECT_EQ(Marshal(copy), want);
  // req was already marshaled above. Consuming it must still give the same text as a fresh decode
  // of the same input.
  EXPECT_EQ(Marshal(*std::move(req)), Marshal(*UnmarshalChatRequest(in)));
}

TEST(ChatJsonTest, DecodingNullsUnknownMembersAndBadUTF8) {
  // A null string member decodes as empty and null content as absent, so the delta writes only
  // role. The unknown extra member is dropped.
  auto chunk = UnmarshalStreamChunk(
      R"({"id":"c1","object":null,"created":3,"model":"m","extra":[1],)"
      R"("choices":[{"index":0,"delta":{"content":null,"role":"assistant"},"finish_reason":null}]})");
  ASSERT_TRUE(chunk) << chunk.error().Text();
  EXPECT_EQ(chunk->MarshalJSON(), R"({"id":"c1","object":"","created":3,"model":"m","choices":[)"
                                  R"({"index":0,"delta":{"role":"assistant"}}]})");

  // An invalid byte inside a string is replaced by U+FFFD (EF BF BD) instead of failing the
  // decode, and choices null leaves Choices unset.
  auto bad = UnmarshalStreamChunk(
      "{\"id\":\"a\xff"
      "b\",\"choices\":null}");
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(bad->ID,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(bad->Choices);

  auto resp = UnmarshalChatResponse(
      R"({"id":"r","created":1,"choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"x"}]},"finish_reason":"stop"}],"usage":null})");
  ASSERT_TRUE(resp) << resp.error().Text();
  // usage null leaves Usage unset, and GetTextContent reads the text from a part-list content.
  EXPECT_FALSE(resp->Usage);
  EXPECT_EQ(resp->Choices.at(0).Message.GetTextContent(), "x");
}

TEST(ChatJsonTest, WrongShapesAreErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each error names the JSON kind, the dotted path to the field and the target type. A number is
  // quoted with its value, as 1.5 and 5 show; other kinds are named only by kind.
  const Case cases[] = {
      {R"({"messages":[],"stop":"END"})",
       "cannot unmarshal string into field ChatRequest.stop of type []string"},
      {R"({"messages":[],"stream":"true"})",
       "cannot unmarshal string into field ChatRequest.stream of type bool"},
      {R"({"messages":[],"max_tokens":1.5})",
       "cannot unmarshal number 1.5 into field ChatRequest.max_tokens of type int64"},
      {R"({"messages":{"role":"user"}})",
       "cannot unmarshal object into field ChatRequest.messages of type []Message"},
      {R"({"messages":["hi"]})",
       "cannot unmarshal string into field ChatRequest.messages of type Message"},
      {R"({"messages":[{"role":5}]})",
       "cannot unmarshal number 5 into field ChatRequest.messages.role of type string"},
      {R"([1])", "cannot unmarshal array into field ChatRequest of type ChatRequest"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalChatRequest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.error) << c.json;
  }
  // Empty input and text after the object both fail, so the input must be exactly one JSON value.
  EXPECT_FALSE(UnmarshalChatRequest(""));
  EXPECT_FALSE(UnmarshalChatRequest(R"({"messages":[]} trailing)"));
  // The root of a stream chunk's error path is its own type name, StreamChunk, and a string where
  // an object is needed names the type Delta.
  auto chunk = UnmarshalStreamChunk(R"({"choices":[{"delta":"x"}]})");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().Text(),
            "cannot unmarshal string into field StreamChunk.choices.delta of type Delta");
}

}  // namespace
}  // namespace vlm
