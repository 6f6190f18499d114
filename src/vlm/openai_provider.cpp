/*
 * Sends chat requests to an OpenAI-compatible "/chat/completions" endpoint and returns the decoded
 * answer or a stream of chunks. newRequest copies a request prepared once at construction and adds
 * the body, the content headers and, when a key is set, a bearer header. ChatCompletion decodes
 * the first JSON value of a 200 reply, treating an error object as failure. ChatCompletionStream
 * relays Server-Sent Events through nextSSEChunk, which keeps an SSEState and decodes the body as
 * one whole answer when it does not begin as an event stream. Errors pass through secrets_, and
 * the key is redacted from error texts and log lines.
 */
#include "vlm/openai_provider.h"

#include "base/json_fields.h"
#include "base/log.h"
#include "vlm/answer_body.h"
#include "vlm/chat_json.h"
#include "vlm/first_chunk_bound.h"
#include "vlm/redact.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// The default per-request limit, also the wait for a stream's head and first chunk.
constexpr auto kRequestTimeout = 120s;

std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whether a body's first line is one of an event stream: a comment or a field.
bool IsEventLine(std::string_view line) {
  // The caller skips empty lines first, so front() has a character. The field is the text before
  // the first colon, or the whole line: "data: {...}" gives "data", "{" gives "{" and is not an
  // event line.
  if (line.front() == ':') return true;
  const std::string_view field = line.substr(0, line.find(':'));
  return field == "data" || field == "event" || field == "id" || field == "retry";
}

// A whole answer where a stream was asked for: the first line and the rest of the body,
// decoded as the complete path decodes an answer.
std::optional<StreamChunk> WholeAnswer(const LineSource& lines, std::string_view first,
                                       const OpenAIProvider::SSEState& s) {
  auto fail = [&](base::Error e) { return StreamChunk{.Error = detail::Redact(e, s.key)}; };
  auto rest = detail::RestOfWholeAnswer(lines, first, "decoding response: ");
  if (!rest) return fail(rest.error());
  const std::string& body = *rest;
  auto doc = base::json::ParseFirst(body);
  if (!doc) return fail(base::Wrap("decoding response: ", doc.error()));
  if (detail::CarriesError(*doc))
    return fail(base::Errorf("API error 200 from {}: {}", s.url, detail::ShownBody(body, s.key)));
  auto decoded = DecodeChatResponse(*std::move(doc));
  if (!decoded) return fail(base::Wrap("decoding response: ", decoded.error()));
  // A whole answer without choices ends the stream with no chunk.
  if (decoded->Choices.empty()) return std::nullopt;
  return detail::WholeAnswerChunk(*decoded);
}

base::HttpClient MakeClient(const std::string& endpoint, const ClientSettings& settings) {
  base::HttpClientOptions o;
  o.timeout = settings.timeout.value_or(kRequestTimeout);
  o.direct = isLocalEndpoint(endpoint);
  o.proxyEnvironment = settings.proxyEnvironment;
  return base::HttpClient(std::move(o));
}

}  // namespace

bool isLocalEndpoint(std::string_view endpoint) {
  return endpoint.find("localhost") != std::string_view::npos ||
         endpoint.find("127.0.0.1") != std::string_view::npos ||
         endpoint.find("[::1]") != std::string_view::npos;
}

// chatRequest_ is built from endpoint_ and secrets_ from apiKey_ and endpoint_, so those members
// must stay declared first; a URL that fails to parse is kept and reported by every request.
OpenAIProvider::OpenAIProvider(ProviderConfig cfg, const ClientSettings& settings)
    : name_(std::move(cfg.Name)),
      endpoint_(StripTrailingSlashes(std::move(cfg.Endpoint))),
      chatRequest_(base::HttpRequest::New("POST", endpoint_ + "/chat/completions")),
      apiKey_(std::move(cfg.APIKey)),
      model_(std::move(cfg.Model)),
      secrets_(apiKey_, endpoint_),
      client_(MakeClient(endpoint_, settings)),
      streamClient_(client_.WithTimeout(std::chrono::milliseconds(0))) {}

std::shared_ptr<OpenAIProvider> NewOpenAIProvider(ProviderConfig cfg, ClientSettings settings) {
  return std::make_shared<OpenAIProvider>(std::move(cfg), settings);
}

base::Result<base::HttpRequest> OpenAIProvider::newRequest(ChatRequest req, bool stream) const {
  if (!chatRequest_) return base::Fail(base::Wrap("creating request: ", chatRequest_.error()));
  // Each call copies the prepared request, so chatRequest_ is never changed and concurrent calls
  // share it.
  base::Result<base::HttpRequest> http = *chatRequest_;
  http->SetBody(Marshal(std::move(req)));
  http->SetHeader("Content-Type", "application/json");
  if (stream) http->SetHeader("Accept", "text/event-stream");
  if (!apiKey_.empty()) http->SetHeader("Authorization", "Bearer " + apiKey_);
  return http;
}

base::Result<ChatResponse> OpenAIProvider::ChatCompletion(const base::Context& ctx,
                                                          ChatRequest req) const {
  if (req.Model.empty()) req.Model = model_;
  // The flag is forced to match the call, whatever the caller set.
  req.Stream = false;
  auto fail = [&](const base::Error& e) { return base::Fail(secrets_(e)); };
  auto http = newRequest(std::move(req), false);
  if (!http) return fail(http.error());
  // Taken before the request is moved into Do, for the error texts.
  std::string url = http->URL();

  auto resp = client_.Do(ctx, *std::move(http));
  if (!resp) return fail(base::Wrap("sending request to " + url + ": ", resp.error()));
  if ((*resp)->StatusCode() != 200)
    return fail(base::Errorf("API error {} from {}: {}", (*resp)->StatusCode(), url,
                             detail::ErrorBody(**resp, apiKey_)));

  std::string body;
  if (auto read = detail::ReadFirstValue(**resp, body); !read)
    return fail(base::Wrap("decoding response: ", read.error()));
  auto doc = base::json::ParseFirst(body);
  if (!doc) return fail(base::Wrap("decoding response: ", doc.error()));
  // An error object under 200 is the service's refusal, not an answer without choices.
  if (detail::CarriesError(*doc))
    return fail(base::Errorf("API error 200 from {}: {}", url, detail::ShownBody(body, apiKey_)));
  auto decoded = DecodeChatResponse(*std::move(doc));
  if (!decoded) return fail(base::Wrap("decoding response: ", decoded.error()));
  return decoded;
}

base::Result<std::unique_ptr<ChunkStream>> OpenAIProvider::ChatCompletionStream(
    const base::Context& ctx, ChatRequest req) const {
  if (req.Model.empty()) req.Model = model_;
  // The body says stream true, and newRequest adds the event-stream Accept header.
  req.Stream = true;
  auto fail = [&](const base::Error& e) { return base::Fail(secrets_(e)); };
  auto http = newRequest(std::move(req), true);
  if (!http) return fail(http.error());
  std::string url = http->URL();

  // The head and the first chunk are waited for as long as a whole answer; then no limit.
  detail::FirstChunkBound bound(ctx, client_.Options().timeout);
  auto resp = streamClient_.Do(bound.Context(), *std::move(http));
  if (!resp) {
    base::Error cause = bound.RequestError(url, resp.error());
    return fail(base::Wrap("sending stream request to " + url + ": ", cause));
  }
  if ((*resp)->StatusCode() != 200)
    return fail(base::Errorf("API error {} from {}: {}", (*resp)->StatusCode(), url,
                             detail::ErrorBody(**resp, apiKey_)));

  return std::make_unique<ChunkStream>(
      [ctx, bound = std::move(bound), body = *std::move(resp), secrets = secrets_,
       state = SSEState{.key = apiKey_, .url = url}]() mutable -> std::optional<StreamChunk> {
        auto chunk = nextSSEChunk(
            bound.Context(), [&] { return body->ReadLine(true); }, state);
        if (chunk && chunk->Error) {
          if (bound.Passed() && !ctx.Done())
            chunk->Error = base::Wrap("reading SSE stream: ", bound.Timeout("first chunk"));
          chunk->Error = secrets(*chunk->Error);
        }
        bound.Disarm();
        return chunk;
      });
}

std::optional<StreamChunk> OpenAIProvider::nextSSEChunk(const base::Context& ctx,
                                                        const LineSource& lines, SSEState& s) {
  for (;;) {
    auto line = lines();
    if (!line)
      return StreamChunk{
          .Error = detail::Redact(base::Wrap("reading SSE stream: ", line.error()), s.key)};
    if (!*line) return std::nullopt;
    if (auto err = ctx.Err()) return StreamChunk{.Error = *err};
    std::string_view text = **line;
    if (text.empty()) continue;
    // The first non-empty line decides the body's kind for the rest of the stream; an event line
    // sets events for good.
    if (!s.events) {
      if (!IsEventLine(text)) return WholeAnswer(lines, text, s);
      s.events = true;
    }
    if (text.front() == ':') continue;          // keep-alive or comment
    if (!text.starts_with("data: ")) continue;  // event, id, retry, "data:" without blank
    text.remove_prefix(6);
    // "[DONE]" ends the stream even if lines follow it.
    if (text == "[DONE]") return std::nullopt;
    auto doc = base::json::Parse(text);
    // Lines that fail to parse or to decode as chunks are logged and skipped; they never end the
    // stream.
    auto chunk = doc ? DecodeStreamChunk(*doc) : base::Result<StreamChunk>(base::Fail(doc.error()));
    if (!chunk) {
      base::Logf("[OpenAI] Failed to parse stream chunk: {}",
                 base::LogValue(detail::Redact(chunk.error().Text(), s.key)));
      continue;
    }
    // The service's error in the middle of its answer ends the stream as a failure.
    if (detail::CarriesError(*doc))
      return StreamChunk{.Error = base::Errorf("API error 200 from {}: {}", s.url,
                                               detail::ShownBody(text, s.key))};
    return *std::move(chunk);
  }
}

}  // namespace vlm
