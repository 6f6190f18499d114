/*
 * Converts the chat model to and from JSON. Writing builds an ordered JSON tree through ToJSON and
 * dumps it, except Marshal of a response, which appends the same text straight from the fields,
 * and Marshal of an rvalue request, which moves decoded contents into the tree instead of copying
 * them. Reading parses the text once, then the Decode functions check each record with IsRecord
 * and read members by name through base::json helpers, returning the first error met. Decoded
 * message contents are moved out of the parsed value, so the request and response decoders take it
 * by value.
 */
#include "vlm/chat_json.h"

#include "base/json.h"
#include "base/json_fields.h"

namespace vlm {

using Json = nlohmann::ordered_json;

// type is always written; text and the image's detail only when non-empty, image_url only when
// present, so a text part becomes {"type":"text","text":...}.
Json ToJSON(const ContentPart& part) {
  Json j = Json::object();
  j["type"] = part.Type;
  if (!part.Text.empty()) j["text"] = part.Text;
  if (part.ImageURL) {
    Json url = Json::object();
    url["url"] = part.ImageURL->URL;
    if (!part.ImageURL->Detail.empty()) url["detail"] = part.ImageURL->Detail;
    j["image_url"] = std::move(url);
  }
  return j;
}

Json ToJSON(const MessageContent& content) {
  // A text becomes a JSON string, a part list an array of part objects, a raw value a copy of
  // itself, and absent content null.
  if (const auto* text = content.Text()) return *text;
  if (const auto* parts = content.Parts()) {
    Json list = Json::array();
    for (const auto& p : *parts) list.push_back(ToJSON(p));
    return list;
  }
  if (const auto* raw = content.JSON()) return *raw;
  return nullptr;
}

Json ToJSON(const Message& message) {
  Json j = Json::object();
  j["role"] = message.Role;
  j["content"] = ToJSON(message.Content);
  return j;
}

namespace {

// The request's members around its messages, already in JSON.
Json RequestJSON(const ChatRequest& request, Json messages) {
  Json j = Json::object();
  // Room for every member first: the ordered object copies its members when it grows.
  j.get_ref<Json::object_t&>().reserve(7);
  j["model"] = request.Model;
  j["messages"] = std::move(messages);
  if (request.MaxTokens != 0) j["max_tokens"] = request.MaxTokens;
  if (request.Temperature) j["temperature"] = *request.Temperature;
  if (request.TopP) j["top_p"] = *request.TopP;
  if (request.Stream) j["stream"] = true;
  if (!request.Stop.empty()) j["stop"] = request.Stop;
  return j;
}

}  // namespace

Json ToJSON(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.Messages) messages.push_back(ToJSON(m));
  // The messages are built apart and handed to RequestJSON, so the rvalue Marshal can build them
  // by moving and share the rest.
  return RequestJSON(request, std::move(messages));
}

Json ToJSON(const ChatResponse& response) {
  Json j = Json::object();
  j["id"] = response.ID;
  j["object"] = response.Object;
  j["created"] = response.Created;
  j["model"] = response.Model;
  Json choices = Json::array();
  for (const auto& c : response.Choices) {
    Json choice = Json::object();
    choice["index"] = c.Index;
    choice["message"] = ToJSON(c.Message);
    // Always written, also when empty, unlike a stream chunk's finish_reason.
    choice["finish_reason"] = c.FinishReason;
    choices.push_back(std::move(choice));
  }
  // The array is built either way; it becomes null only when there are no choices and the decoder
  // did not see an empty list, so a decoded "choices": [] is written back as [].
  if (response.Choices.empty() && !response.EmptyChoiceList) choices = nullptr;
  j["choices"] = std::move(choices);
  if (response.Usage) {
    Json usage = Json::object();
    usage["prompt_tokens"] = response.Usage->PromptTokens;
    usage["completion_tokens"] = response.Usage->CompletionTokens;
    usage["total_tokens"] = response.Usage->TotalTokens;
    j["usage"] = std::move(usage);
  }
  return j;
}

Json ToJSON(const StreamChunk& chunk) {
  Json j = Json::object();
  j["id"] = chunk.ID;
  j["object"] = chunk.Object;
  j["created"] = chunk.Created;
  j["model"] = chunk.Model;
  // Absent choices are written as null and end the object; a present empty list is written as [].
  if (!chunk.Choices) {
    j["choices"] = nullptr;
    return j;
  }
  Json choices = Json::array();
  for (const auto& c : *chunk.Choices) {
    Json choice = Json::object();
    choice["index"] = c.Index;
    Json delta = Json::object();
    if (!c.Delta.Role.empty()) delta["role"] = c.Delta.Role;
    if (!c.Delta.Content.empty()) delta["content"] = c.Delta.Content;
    choice["delta"] = std::move(delta);
    // Left out when empty, so a chunk in mid-stream carries no finish_reason member.
    if (!c.FinishReason.empty()) choice["finish_reason"] = c.FinishReason;
    choices.push_back(std::move(choice));
  }
  j["choices"] = std::move(choices);
  return j;
}

std::string Marshal(const ChatRequest& request) { return base::json::Dump(ToJSON(request)); }

std::string Marshal(ChatRequest&& request) {
  // Decoded contents go over into the text as they are, neither copied nor held beside it.
  Json messages = Json::array();
  // Only contents holding a decoded JSON value are taken; other forms are converted as in ToJSON.
  // Afterwards those contents are absent and the roles moved out, so the request must not be read
  // again.
  for (auto& m : request.Messages) {
    Json j = Json::object();
    j["role"] = std::move(m.Role);
    j["content"] = m.Content.JSON() ? std::move(m.Content).TakeJSON() : ToJSON(m.Content);
    messages.push_back(std::move(j));
  }
  // RequestJSON reads only the request's fields beside its messages, none of which were moved
  // from.
  return base::json::DumpOwned(RequestJSON(request, std::move(messages)));
}

namespace {

// Writes the members of one JSON object in order: Key puts the separator and the name.
class Members {
 public:
  // Writes the opening brace; End must be called to close it, since nothing else does.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  // Returns the output string so a value writer appends right after the colon; a comma comes
  // before every key but the first.
  std::string& Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // the names here need no escaping
    out_ += "\":";
    return out_;
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string Marshal(const ChatResponse& response) {
  // The text of ToJSON(response), written from the fields: a relayed answer passes here.
  using base::json::AppendInteger;
  using base::json::AppendString;
  std::string out;
  out.reserve(256);
  Members top(out);
  AppendString(top.Key("id"), response.ID);
  AppendString(top.Key("object"), response.Object);
  AppendInteger(top.Key("created"), response.Created);
  AppendString(top.Key("model"), response.Model);
  // The list is opened here and closed after the loop under the same condition; when null is
  // written the loop cannot run, since Choices is empty.
  if (response.Choices.empty() && !response.EmptyChoiceList) {
    top.Key("choices") += "null";
  } else {
    top.Key("choices") += '[';
  }
  for (std::size_t i = 0; i < response.Choices.size(); ++i) {
    const Choice& c = response.Choices[i];
    // Separator between choice objects; each Members writes its own braces.
    if (i > 0) out += ',';
    Members choice(out);
    AppendInteger(choice.Key("index"), c.Index);
    // A nested Members on the same string: the "message" key is written first, then its braces, so
    // message.End must come before the choice's next key.
    Members message(choice.Key("message"));
    AppendString(message.Key("role"), c.Message.Role);
    const MessageContent& content = c.Message.Content;
    // A text is written as a JSON string and a raw value as it is; a part list or absent content
    // goes through ToJSON, so the text matches ToJSON(response).
    if (const auto* text = content.Text()) {
      AppendString(message.Key("content"), *text);
    } else if (const auto* raw = content.JSON()) {
      base::json::Append(message.Key("content"), *raw);
    } else {
      base::json::Append(message.Key("content"), ToJSON(content));
    }
    message.End();
    AppendString(choice.Key("finish_reason"), c.FinishReason);
    choice.End();
  }
  if (!response.Choices.empty() || response.EmptyChoiceList) out += ']';
  if (const auto& u = response.Usage) {
    Members usage(top.Key("usage"));
    AppendInteger(usage.Key("prompt_tokens"), u->PromptTokens);
    AppendInteger(usage.Key("completion_tokens"), u->CompletionTokens);
    AppendInteger(usage.Key("total_tokens"), u->TotalTokens);
    usage.End();
  }
  top.End();
  return out;
}

// Goes through the tree, unlike Marshal(ChatResponse); Error has no member in ToJSON, so it is
// never written.
std::string StreamChunk::MarshalJSON() const { return base::json::Dump(ToJSON(*this)); }

namespace {

// A message whose content is moved out of `v`.
base::Result<Message> DecodeMessage(Json& v, std::string_view where) {
  Message m;
  auto record = base::json::IsRecord(v, where, "", "Message");
  if (!record) return base::Fail(record.error());
  // When IsRecord answers false rather than failing, the message is returned empty.
  if (!*record) return m;
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "role", m.Role, where));
  // The content is moved out of v, so the caller's value loses it; any JSON form is kept, not only
  // a string, a list or null.
  if (auto it = v.find("content"); it != v.end())
    m.Content = MessageContent::FromJSON(std::move(*it));
  return m;
}

// Iterates over a list member, whose items `fn` may move from; a missing member or null is
// an empty list.
template <typename Fn>
base::Result<void> ForEach(Json& obj, std::string_view key, std::string_view where,
                           std::string_view type, Fn fn) {
  const auto list = obj.find(key);
  // A non-list member is a type error; the first failing item stops the loop and its error is
  // returned.
  if (list == obj.end() || list->is_null()) return base::Ok();
  if (!list->is_array()) return base::Fail(base::json::Mismatch(*list, where, key, type));
  for (auto& item : *list) PELKO_RETURN_IF_ERROR(fn(item));
  return base::Ok();
}

}  // namespace

base::Result<ChatRequest> DecodeChatRequest(Json v) {
  ChatRequest r;
  auto record = base::json::IsRecord(v, "ChatRequest", "", "ChatRequest");
  if (!record) return base::Fail(record.error());
  if (!*record) return r;
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "model", r.Model, "ChatRequest"));
  PELKO_RETURN_IF_ERROR(
      ForEach(v, "messages", "ChatRequest", "[]Message", [&](Json& item) -> base::Result<void> {
        auto m = DecodeMessage(item, "ChatRequest.messages");
        if (!m) return base::Fail(m.error());
        r.Messages.push_back(*std::move(m));
        return base::Ok();
      }));
  // Members are read in this order, so with several wrong members the first one here is the one
  // reported.
  PELKO_RETURN_IF_ERROR(base::json::ReadInt(v, "max_tokens", r.MaxTokens, "ChatRequest"));
  PELKO_RETURN_IF_ERROR(base::json::ReadFloat(v, "temperature", r.Temperature, "ChatRequest"));
  PELKO_RETURN_IF_ERROR(base::json::ReadFloat(v, "top_p", r.TopP, "ChatRequest"));
  PELKO_RETURN_IF_ERROR(base::json::ReadBool(v, "stream", r.Stream, "ChatRequest"));
  PELKO_RETURN_IF_ERROR(base::json::ReadStrings(v, "stop", r.Stop, "ChatRequest"));
  return r;
}

base::Result<ChatResponse> DecodeChatResponse(Json v) {
  ChatResponse r;
  auto record = base::json::IsRecord(v, "ChatResponse", "", "ChatResponse");
  if (!record) return base::Fail(record.error());
  if (!*record) return r;
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "id", r.ID, "ChatResponse"));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "object", r.Object, "ChatResponse"));
  PELKO_RETURN_IF_ERROR(base::json::ReadInt(v, "created", r.Created, "ChatResponse"));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "model", r.Model, "ChatResponse"));
  PELKO_RETURN_IF_ERROR(
      ForEach(v, "choices", "ChatResponse", "[]Choice", [&](Json& item) -> base::Result<void> {
        Choice c;
        auto rec = base::json::IsRecord(item, "ChatResponse.choices", "", "Choice");
        if (!rec) return base::Fail(rec.error());
        // A choice that IsRecord does not accept still adds an empty Choice, so later choices keep
        // their positions.
        if (*rec) {
          PELKO_RETURN_IF_ERROR(
              base::json::ReadInt(item, "index", c.Index, "ChatResponse.choices"));
          // A missing or null message leaves the default, empty message.
          if (auto m = item.find("message"); m != item.end() && !m->is_null()) {
            auto msg = DecodeMessage(*m, "ChatResponse.choices.message");
            if (!msg) return base::Fail(msg.error());
            c.Message = *std::move(msg);
          }
          PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "finish_reason", c.FinishReason,
                                                       "ChatResponse.choices"));
        }
        r.Choices.push_back(std::move(c));
        return base::Ok();
      }));
  // ForEach has already rejected a non-list, so an empty choices list in the input sets
  // EmptyChoiceList, which lets the writers give back [] rather than null.
  if (const Json* list = base::json::Member(v, "choices"); list && list->empty())
    r.EmptyChoiceList = true;
  // Usage is set only when Member finds the usage member; counts it lacks stay 0.
  if (const Json* u = base::json::Member(v, "usage")) {
    auto rec = base::json::IsRecord(*u, "ChatResponse", "usage", "Usage");
    if (!rec) return base::Fail(rec.error());
    Usage usage;
    PELKO_RETURN_IF_ERROR(base::json::ReadInt(*u, "prompt_tokens", usage.PromptTokens, "Usage"));
    PELKO_RETURN_IF_ERROR(
        base::json::ReadInt(*u, "completion_tokens", usage.CompletionTokens, "Usage"));
    PELKO_RETURN_IF_ERROR(base::json::ReadInt(*u, "total_tokens", usage.TotalTokens, "Usage"));
    r.Usage = usage;
  }
  return r;
}

// Takes a const value, since a delta holds plain strings and nothing needs to be moved.
base::Result<StreamChunk> DecodeStreamChunk(const Json& v) {
  StreamChunk c;
  auto record = base::json::IsRecord(v, "StreamChunk", "", "StreamChunk");
  if (!record) return base::Fail(record.error());
  if (!*record) return c;
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "id", c.ID, "StreamChunk"));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "object", c.Object, "StreamChunk"));
  PELKO_RETURN_IF_ERROR(base::json::ReadInt(v, "created", c.Created, "StreamChunk"));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(v, "model", c.Model, "StreamChunk"));
  // Choices stays absent unless Member finds a choices member, so such a chunk is written back
  // with null.
  if (const Json* list = base::json::Member(v, "choices")) {
    if (!list->is_array())
      return base::Fail(base::json::Mismatch(*list, "StreamChunk", "choices", "[]StreamDelta"));
    // Set before the loop, so a present empty list gives an empty vector, written back as [].
    c.Choices.emplace();
    c.Choices->reserve(list->size());
    for (const auto& item : *list) {
      StreamDelta d;
      auto rec = base::json::IsRecord(item, "StreamChunk.choices", "", "StreamDelta");
      if (!rec) return base::Fail(rec.error());
      if (*rec) {
        PELKO_RETURN_IF_ERROR(base::json::ReadInt(item, "index", d.Index, "StreamChunk.choices"));
        if (const Json* delta = base::json::Member(item, "delta")) {
          auto drec = base::json::IsRecord(*delta, "StreamChunk.choices", "delta", "Delta");
          if (!drec) return base::Fail(drec.error());
          PELKO_RETURN_IF_ERROR(
              base::json::ReadString(*delta, "role", d.Delta.Role, "StreamChunk.choices.delta"));
          PELKO_RETURN_IF_ERROR(base::json::ReadString(*delta, "content", d.Delta.Content,
                                                       "StreamChunk.choices.delta"));
        }
        PELKO_RETURN_IF_ERROR(
            base::json::ReadString(item, "finish_reason", d.FinishReason, "StreamChunk.choices"));
      }
      // A choice that IsRecord does not accept still adds a default StreamDelta, keeping the
      // positions of later ones.
      c.Choices->push_back(std::move(d));
    }
  }
  return c;
}

base::Result<ChatRequest> UnmarshalChatRequest(std::string_view text) {
  // Parse must accept the whole text as one value; its error is passed on unchanged.
  auto j = base::json::Parse(text);
  if (!j) return base::Fail(j.error());
  return DecodeChatRequest(*std::move(j));
}

base::Result<ChatResponse> UnmarshalChatResponse(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return base::Fail(j.error());
  return DecodeChatResponse(*std::move(j));
}

base::Result<StreamChunk> UnmarshalStreamChunk(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return base::Fail(j.error());
  // The parsed value is passed by const reference, as DecodeStreamChunk moves nothing from it.
  return DecodeStreamChunk(*j);
}

}  // namespace vlm
