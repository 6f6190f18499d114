/*
 * Turns chat requests into bodies for Ollama's native "/api/chat" and its replies into
 * OpenAI-shaped answers or chunk streams. body() fills in the default model, then converts
 * messages (list texts joined by newlines, images reduced to bare base64) and options into compact
 * JSON. ChatCompletion posts it, decodes the first JSON value of the reply and treats an error
 * object as a failure. ChatCompletionStream posts with the unlimited client under a first-chunk
 * bound; each pull calls nextNDJSONChunk, which carries an NDJSONState between lines and falls
 * back to whole-answer decoding when the first line is not JSON. Error texts pass through
 * secrets_.
 */
#include "vlm/ollama_provider.h"

#include <fmt/core.h>

#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/time.h"
#include "vlm/answer_body.h"
#include "vlm/first_chunk_bound.h"
#include "vlm/openai_provider.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Used when the settings give no timeout; through client_.Options() it also bounds the wait for a
// stream's head and first chunk.
constexpr auto kRequestTimeout = 300s;
// Sent as "num_ctx" in every request, whatever the caller asked for.
constexpr std::int64_t kContextWindow = 16384;

std::string NormalizeEndpoint(std::string e) {
  while (!e.empty() && e.back() == '/') e.pop_back();
  if (e.ends_with("/v1")) e.resize(e.size() - 3);
  return e;
}

// An empty `want` accepts any string value, so this cannot test for an empty string.
bool IsString(const Json& obj, const char* key, std::string_view want = {}) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && (want.empty() || *it == want);
}

}  // namespace

std::string mapDoneReason(std::string_view reason) {
  return reason.empty() ? "stop" : std::string(reason);
}

// A data URL yields everything after its first comma, whatever its media header says; "data:" with
// no comma falls through to the bare test.
std::string extractBase64FromDataURI(std::string s) {
  if (s.starts_with("data:")) {
    size_t comma = s.find(',');
    if (comma != std::string::npos) {
      s.erase(0, comma + 1);
      return s;
    }
  }
  // Perhaps bare base64: a trial decode of its start decides.
  std::string head;
  // Only the first 100 characters, without CR and LF, are trial-decoded; the returned string keeps
  // its line breaks.
  for (char c : std::string_view(s).substr(0, 100))
    if (c != '\n' && c != '\r') head += c;
  // The length counts the whole string, line breaks included, so a valid 12-character base64
  // string still yields empty.
  if (base::Base64Decode(head) && s.size() > 20) return s;
  return {};
}

// One output message per input, in order and with the same role.
std::vector<ollamaMessage> convertToOllamaMessages(std::vector<Message> messages) {
  std::vector<ollamaMessage> out;
  out.reserve(messages.size());
  for (auto& msg : messages) {
    ollamaMessage om{.role = msg.Role};
    std::vector<std::string> texts;
    // Set for either kind of list content, so only lists have their texts joined.
    bool list = false;
    auto addImage = [&](std::string url) {
      // Images that yield no base64, such as an https URL, are dropped without an error.
      if (std::string b64 = extractBase64FromDataURI(std::move(url)); !b64.empty())
        om.images.push_back(std::move(b64));
    };
    if (const auto* text = msg.Content.Text()) {
      om.content = *text;
    } else if (const auto* parts = msg.Content.Parts()) {
      list = true;
      for (const auto& p : *parts) {
        if (p.Type == "text") {
          texts.push_back(p.Text);
        } else if (p.Type == "image_url" && p.ImageURL) {
          addImage(p.ImageURL->URL);
        }
      }
    } else if (Json raw = std::move(msg.Content).TakeJSON(); raw.is_array()) {
      list = true;
      for (auto& item : raw) {
        // Non-object items and items of other types are skipped; a text item needs both type
        // "text" and a string "text".
        if (!item.is_object()) continue;
        if (IsString(item, "type", "text") && IsString(item, "text")) {
          texts.push_back(std::move(item["text"].get_ref<std::string&>()));
        } else if (IsString(item, "type", "image_url")) {
          auto image = item.find("image_url");
          if (image != item.end() && image->is_object() && IsString(*image, "url"))
            addImage(std::move((*image)["url"].get_ref<std::string&>()));
        }
      }
    }
    if (list) {
      // Texts are joined with "\n" and images add no separator: ["a", image, "b"] gives "a\nb"; a
      // list without texts gives empty content.
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) om.content += '\n';
        om.content += texts[i];
      }
    }
    out.push_back(std::move(om));
  }
  return out;
}

ollamaOptions buildOllamaOptions(const ChatRequest& req) {
  return ollamaOptions{.temperature = req.Temperature,
                       .top_p = req.TopP,
                       .num_predict = req.MaxTokens > 0 ? req.MaxTokens : 0,
                       .stop = req.Stop};
}

std::string MarshalOllamaRequest(ollamaChatRequest req) {
  // Room for the members first: the ordered object copies its members when it grows.
  auto object = [](std::size_t members) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(members);
    return j;
  };
  Json messages = Json::array();
  for (auto& m : req.messages) {
    // Three slots: role, content and the optional images.
    Json msg = object(3);
    msg["role"] = std::move(m.role);
    msg["content"] = std::move(m.content);
    if (!m.images.empty()) {
      Json images = Json::array();  // one by one: a list of strings would be copied
      for (auto& image : m.images) images.push_back(std::move(image));
      msg["images"] = std::move(images);
    }
    messages.push_back(std::move(msg));
  }
  Json options = Json::object();
  // Written first, so in the ordered object it always leads "options"; the other options follow
  // only when set.
  options["num_ctx"] = kContextWindow;
  if (req.options.temperature) options["temperature"] = *req.options.temperature;
  if (req.options.top_p) options["top_p"] = *req.options.top_p;
  if (req.options.num_predict > 0) options["num_predict"] = req.options.num_predict;
  if (!req.options.stop.empty()) options["stop"] = req.options.stop;
  // The body's members keep this order in the dumped text: model, messages, stream, options.
  Json body = object(4);
  body["model"] = req.model;
  body["messages"] = std::move(messages);
  body["stream"] = req.stream;
  body["options"] = std::move(options);
  return base::json::DumpOwned(std::move(body));
}

// firstValueOnly is true for whole bodies, where text after the first value is ignored, and false
// for stream lines, each of which must be one value.
base::Result<ollamaChatResponse> DecodeOllamaResponse(std::string_view text, bool firstValueOnly) {
  auto doc = firstValueOnly ? base::json::ParseFirst(text) : base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  ollamaChatResponse r;
  constexpr std::string_view kWhere = "ollamaChatResponse";
  auto rec = base::json::IsRecord(*doc, kWhere, "", "ollamaChatResponse");
  if (!rec) return base::Fail(rec.error());
  // A JSON null yields a default response: empty content, done false.
  if (!*rec) return r;
  // An error object sets only the flag; none of its other members are read or checked.
  if (detail::CarriesError(*doc)) {
    r.error = true;
    return r;
  }
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "model", r.model, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "created_at", r.created_at, kWhere));
  // Member already skips a missing or null "message", so IsRecord here either fails on a
  // non-object or confirms an object.
  if (const Json* m = base::json::Member(*doc, "message")) {
    auto mrec = base::json::IsRecord(*m, kWhere, "message", "ollamaMessage");
    if (!mrec) return base::Fail(mrec.error());
    PELKO_RETURN_IF_ERROR(base::json::ReadString(*m, "role", r.message.role, "ollamaMessage"));
    PELKO_RETURN_IF_ERROR(
        base::json::ReadString(*m, "content", r.message.content, "ollamaMessage"));
    PELKO_RETURN_IF_ERROR(base::json::ReadStrings(*m, "images", r.message.images, "ollamaMessage"));
  }
  // A member of the wrong type fails the whole decode; a null or missing one keeps the default.
  PELKO_RETURN_IF_ERROR(base::json::ReadBool(*doc, "done", r.done, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "done_reason", r.done_reason, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadInt(*doc, "total_duration", r.total_duration, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadInt(*doc, "load_duration", r.load_duration, kWhere));
  PELKO_RETURN_IF_ERROR(
      base::json::ReadInt(*doc, "prompt_eval_count", r.prompt_eval_count, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadInt(*doc, "eval_count", r.eval_count, kWhere));
  return r;
}

// The key is empty because Ollama requests carry none. endpoint_ and client_ are read by later
// initializers, so their declaration order in the header must stay ahead of secrets_ and
// streamClient_.
OllamaProvider::OllamaProvider(ProviderConfig cfg, const ClientSettings& settings)
    : name_(std::move(cfg.Name)),
      endpoint_(NormalizeEndpoint(std::move(cfg.Endpoint))),
      model_(std::move(cfg.Model)),
      secrets_("", endpoint_),
      client_(base::HttpClientOptions{.timeout = settings.timeout.value_or(kRequestTimeout),
                                      .direct = isLocalEndpoint(endpoint_),
                                      .proxyEnvironment = settings.proxyEnvironment}),
      streamClient_(client_.WithTimeout(std::chrono::milliseconds(0))) {}

std::shared_ptr<OllamaProvider> NewOllamaProvider(ProviderConfig cfg, ClientSettings settings) {
  return std::make_shared<OllamaProvider>(std::move(cfg), settings);
}

// req.Model is set in place so that ChatCompletionStream can give the effective model to its
// chunks; req.Messages is left moved-from.
std::string OllamaProvider::body(ChatRequest& req, bool stream) const {
  if (req.Model.empty()) req.Model = model_;
  return MarshalOllamaRequest(
      ollamaChatRequest{.model = req.Model,
                        .messages = convertToOllamaMessages(std::move(req.Messages)),
                        .stream = stream,
                        .options = buildOllamaOptions(req)});
}

base::Result<ChatResponse> OllamaProvider::ChatCompletion(const base::Context& ctx,
                                                          ChatRequest req) const {
  std::string url = endpoint_ + "/api/chat";
  auto http = base::HttpRequest::New("POST", url, body(req, false));
  if (!http) return base::Fail(base::Wrap("creating request: ", http.error()));
  http->SetHeader("Content-Type", "application/json");
  auto resp = client_.Do(ctx, *std::move(http));
  if (!resp)
    return base::Fail(
        secrets_(base::Wrap(fmt::format("sending request to Ollama {}: ", url), resp.error())));
  if ((*resp)->StatusCode() != 200)
    return base::Fail(secrets_(
        base::Errorf("Ollama API error {}: {}", (*resp)->StatusCode(), detail::ErrorBody(**resp))));

  std::string text;
  // Only the text ReadFirstValue yields is decoded, as a first value.
  if (auto read = detail::ReadFirstValue(**resp, text); !read)
    return base::Fail(base::Wrap("decoding Ollama response: ", read.error()));
  auto r = DecodeOllamaResponse(text, true);
  if (!r) return base::Fail(base::Wrap("decoding Ollama response: ", r.error()));
  // An error object under 200 ("model not found") is a refusal, not an empty answer.
  if (r->error)
    return base::Fail(secrets_(base::Errorf("Ollama API error 200: {}", detail::ShownBody(text))));

  ChatResponse out;
  // The ID comes from the local clock, not from the reply; the model comes from the reply.
  out.ID = fmt::format("ollama-{}", base::UnixNanos());
  out.Object = "chat.completion";
  out.Created = base::UnixSeconds();
  out.Model = r->model;
  out.Choices.push_back(Choice{.Index = 0,
                               .Message = {r->message.role, r->message.content},
                               .FinishReason = mapDoneReason(r->done_reason)});
  // Total tokens are prompt plus answer: 12 prompt and 30 answer tokens give 42.
  out.Usage = Usage{r->prompt_eval_count, r->eval_count, r->prompt_eval_count + r->eval_count};
  return out;
}

base::Result<std::unique_ptr<ChunkStream>> OllamaProvider::ChatCompletionStream(
    const base::Context& ctx, ChatRequest req) const {
  std::string url = endpoint_ + "/api/chat";
  auto http = base::HttpRequest::New("POST", url, body(req, true));
  if (!http) return base::Fail(base::Wrap("creating request: ", http.error()));
  http->SetHeader("Content-Type", "application/json");
  // The head and the first chunk are waited for as long as a whole answer; then no limit.
  detail::FirstChunkBound bound(ctx, client_.Options().timeout);
  auto resp = streamClient_.Do(bound.Context(), *std::move(http));
  if (!resp) {
    base::Error cause = bound.RequestError(url, resp.error());
    return base::Fail(
        secrets_(base::Wrap(fmt::format("sending stream request to Ollama {}: ", url), cause)));
  }
  if ((*resp)->StatusCode() != 200)
    return base::Fail(secrets_(
        base::Errorf("Ollama API error {}: {}", (*resp)->StatusCode(), detail::ErrorBody(**resp))));

  // The id is fixed once, so every chunk of this stream shares it; req.Model was already defaulted
  // by body().
  NDJSONState state{.id = fmt::format("ollama-stream-{}", base::UnixNanos()), .model = req.Model};
  return std::make_unique<ChunkStream>(
      [ctx, bound = std::move(bound), reply = *std::move(resp), secrets = secrets_,
       state = std::move(state)]() mutable -> std::optional<StreamChunk> {
        auto chunk = nextNDJSONChunk(
            bound.Context(), [&] { return reply->ReadLine(); }, state);
        if (chunk && chunk->Error) {
          // A read that failed because the first-chunk limit passed, while the caller's context is
          // still live, is reported as that timeout instead.
          if (bound.Passed() && !ctx.Done())
            chunk->Error =
                base::Wrap("reading Ollama NDJSON stream: ", bound.Timeout("first chunk"));
          chunk->Error = secrets(*chunk->Error);
        }
        // Called after every pull, so the limit covers the first pull only.
        bound.Disarm();
        return chunk;
      });
}

namespace {

// Every chunk takes its id and model from the state, not from the line; the delta's role is empty
// and a finish reason appears only on the "done" line.
StreamChunk LineChunk(const ollamaChatResponse& r, const OllamaProvider::NDJSONState& state) {
  StreamChunk chunk{.ID = state.id,
                    .Object = "chat.completion.chunk",
                    .Created = base::UnixSeconds(),
                    .Model = state.model};
  chunk.Choices.emplace().push_back(
      StreamDelta{.Index = 0,
                  .Delta = {"", r.message.content},
                  .FinishReason = r.done ? mapDoneReason(r.done_reason) : std::string()});
  return chunk;
}

// A whole answer where lines were asked for: the first line and the rest of the body,
// decoded as the complete path decodes an answer.
std::optional<StreamChunk> WholeAnswer(const LineSource& lines, std::string_view first,
                                       OllamaProvider::NDJSONState& state) {
  auto fail = [](base::Error e) { return StreamChunk{.Error = std::move(e)}; };
  auto rest = detail::RestOfWholeAnswer(lines, first, "decoding Ollama response: ");
  if (!rest) return fail(rest.error());
  const std::string& body = *rest;
  // Set before decoding, so the next call yields nothing even when this decode fails.
  state.done = true;
  auto r = DecodeOllamaResponse(body, true);
  if (!r) return fail(base::Wrap("decoding Ollama response: ", r.error()));
  if (r->error) return fail(base::Errorf("Ollama API error 200: {}", detail::ShownBody(body)));
  // Forced so the one chunk carries a finish reason, "stop" when the body gave none.
  r->done = true;
  return LineChunk(*r, state);
}

}  // namespace

std::optional<StreamChunk> OllamaProvider::nextNDJSONChunk(const base::Context& ctx,
                                                           const LineSource& lines,
                                                           NDJSONState& state) {
  while (!state.done) {
    auto line = lines();
    if (!line)
      return StreamChunk{.Error = base::Wrap("reading Ollama NDJSON stream: ", line.error())};
    // The end of the body ends the stream without a done line.
    if (!*line) return std::nullopt;
    // Checked after each successful read, so a cancelled context becomes one error chunk.
    if (auto err = ctx.Err()) return StreamChunk{.Error = *err};
    if ((*line)->empty()) continue;
    auto r = DecodeOllamaResponse(**line, false);
    if (!r) {
      // Only a line failing before any line decoded switches to whole-answer reading, e.g. a
      // pretty-printed body whose first line is "{"; later bad lines are logged and skipped.
      if (!state.lines) return WholeAnswer(lines, **line, state);
      base::Logf("[Ollama] Failed to parse stream chunk: {}", base::LogValue(r.error().Text()));
      continue;
    }
    state.lines = true;
    // The service's error, before or in the middle of its answer, ends the stream as a failure.
    if (r->error)
      return StreamChunk{.Error =
                             base::Errorf("Ollama API error 200: {}", detail::ShownBody(**line))};
    // After the done line the loop is not entered again, so later calls return nothing.
    state.done = r->done;
    return LineChunk(*r, state);
  }
  return std::nullopt;
}

}  // namespace vlm
