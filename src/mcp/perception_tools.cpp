#include "mcp/perception_tools.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "agent/ui_parser.h"
#include "base/base64.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/text.h"
#include "base/ticker.h"
#include "mcp/args.h"
#include "vlm/chat.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoVLM = "VLM not configured";

constexpr std::string_view kDescribePrompt =
    "Describe what you see on this screen in detail. Include: active application, visible UI "
    "elements, any text content, and overall layout.";

constexpr std::string_view kDialogPrompt =
    "Analyze this screenshot for dialogs, alerts, or modal popups.\n"
    "Respond in JSON:\n"
    "{\n"
    "  \"has_dialog\": true/false,\n"
    "  \"dialogs\": [\n"
    "    {\n"
    "      \"type\": \"alert|confirm|permission|error|info|file_picker|other\",\n"
    "      \"title\": \"<dialog title>\",\n"
    "      \"message\": \"<dialog message>\",\n"
    "      \"buttons\": [\"<button labels>\"],\n"
    "      \"is_system\": true/false\n"
    "    }\n"
    "  ]\n"
    "}";

constexpr std::string_view kWatchPrompt =
    "Look at this screenshot. Has the following change occurred?\n"
    "Change to detect: {}\n"
    "\n"
    "Respond with ONLY a JSON object:\n"
    "{{\"detected\": true/false, \"description\": \"<what you see>\", \"confidence\": 0.0-1.0}}";

// Arguments read leniently: a text that does not decode keeps every default.
std::optional<Args> Lenient(std::string_view arguments, std::string_view record) {
  if (arguments.empty()) return std::nullopt;
  auto args = Args::Parse(arguments, record);
  if (!args) return std::nullopt;
  return std::move(*args);
}

// The most of a model's answer that goes back to the agent, as the engine writes it.
constexpr std::size_t kMaxAnswerText = 1 << 20;

// The size of `v` at `depth` written with two-blank indentation, as the engine writes a
// result; counting stops past `budget`, since indentation can make a deep value grow far
// beyond its own text.
std::size_t IndentedSize(const Json& v, std::size_t depth, std::size_t budget) {
  if (v.is_string() && v.get_ref<const std::string&>().size() > budget) return budget + 1;
  if (!v.is_structured() || v.empty())
    return v.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  std::size_t size = 2 + 2 * depth + 1;  // the opening bracket and line end, the closing one
  for (auto it = v.begin(); it != v.end() && size <= budget; ++it) {
    size += 2 * (depth + 1) + 2;  // indentation, and the comma and line end
    if (v.is_object())
      size += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace).size() + 2;
    size += IndentedSize(*it, depth + 1, budget - std::min(budget, size));
  }
  return size;
}

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class PerceptionTool : public FixedTool {
 public:
  PerceptionTool(PerceptionDeps deps, std::string name, std::string description)
      : FixedTool(std::move(name), std::move(description), CategoryPerception, RiskLow),
        deps_(std::move(deps)) {}

 protected:
  // The newest frame encoded for models, or the result that ends the call.
  base::Result<std::variant<std::vector<uint8_t>, ToolResult>> frameForVLM(
      const base::Context& ctx) const {
    capture::FramePtr frame = waitForFrame(ctx, *deps_.Capturer);
    if (!frame) return ErrorResult(std::string(kNoFrameText));
    auto jpeg = deps_.Scaler->ForVLM(*frame);
    if (!jpeg) return base::Fail(base::Wrap("encoding frame: ", jpeg.error()));
    return std::move(*jpeg);
  }

  // Asks the model about the newest frame; the reply, or the result that ends the call.
  base::Result<std::variant<std::string, ToolResult>> ask(const base::Context& ctx,
                                                          const std::string& prompt) const {
    if (!deps_.VLM) return ErrorResult(std::string(kNoVLM));
    auto jpeg = frameForVLM(ctx);
    if (!jpeg) return base::Fail(jpeg.error());
    if (auto* stop = std::get_if<ToolResult>(&*jpeg)) return std::move(*stop);
    auto reply = callVLMWithImage(ctx, *deps_.VLM, std::get<std::vector<uint8_t>>(*jpeg), prompt);
    if (!reply) return base::Fail(reply.error());
    return std::move(*reply);
  }

  PerceptionDeps deps_;
};

SchemaField StringField(std::string description, std::vector<std::string> values = {},
                        std::optional<Json> def = std::nullopt) {
  return {"string", std::move(description), std::move(values), std::move(def)};
}

class CaptureScreenTool final : public PerceptionTool {
 public:
  explicit CaptureScreenTool(PerceptionDeps deps)
      : PerceptionTool(std::move(deps), "capture_screen",
                       "截屏当前屏幕，返回 base64 编码的 JPEG 图片") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"quality", StringField("Image quality: 'vlm' (downscaled for AI) or "
                                                   "'display' (full resolution)",
                                                   {"vlm", "display"}, "vlm")}}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string quality = "vlm";
    if (auto args = Lenient(arguments, "captureArgs")) (void)args->String("quality", quality);
    capture::FramePtr frame = waitForFrame(ctx, *deps_.Capturer);
    if (!frame) return ErrorResult(std::string(kNoFrameText));
    auto jpeg =
        quality == "display" ? deps_.Scaler->ForDisplay(*frame) : deps_.Scaler->ForVLM(*frame);
    if (!jpeg) return base::Fail(base::Wrap("encoding frame: ", jpeg.error()));
    ToolResult r;
    r.Content = {{"image_b64", base::Base64Encode(*jpeg)},
                 {"width", frame->Width},
                 {"height", frame->Height},
                 {"quality", quality},
                 {"size_kb", jpeg->size() / 1024}};
    return r;
  }
};

class DescribeSceneTool final : public PerceptionTool {
 public:
  explicit DescribeSceneTool(PerceptionDeps deps)
      : PerceptionTool(std::move(deps), "describe_scene", "用 VLM 分析并描述当前屏幕内容") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {
                {"focus", StringField("Optional focus area: what specific aspect to describe")}}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string focus;
    if (auto args = Lenient(arguments, "describeArgs")) (void)args->String("focus", focus);
    std::string prompt(kDescribePrompt);
    if (!focus.empty()) prompt = fmt::format("Focus on: {}\n\n{}", focus, kDescribePrompt);
    auto reply = ask(ctx, prompt);
    if (!reply) return base::Fail(reply.error());
    if (auto* stop = std::get_if<ToolResult>(&*reply)) return std::move(*stop);
    ToolResult r;
    r.Content = {{"description", std::get<std::string>(*reply)}, {"focus", focus}};
    return r;
  }
};

class LocateElementTool final : public PerceptionTool {
 public:
  explicit LocateElementTool(PerceptionDeps deps)
      : PerceptionTool(std::move(deps), "locate_element",
                       "通过描述定位屏幕上的 UI 元素（SoM 标注法）") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"description",
                            StringField("Natural language description of the element to find")}},
            .Required = {"description"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string description;
    auto args = Args::Parse(arguments, "locateArgs");
    if (!args || !args->String("description", description) || description.empty())
      return ErrorResult("description is required");
    if (!deps_.Parser) return ErrorResult("UIParser not configured");
    capture::FramePtr frame = waitForFrame(ctx, *deps_.Capturer);
    if (!frame) return ErrorResult(std::string(kNoFrameText));
    // Full size: detection and grounding scale their images themselves.
    auto jpeg = deps_.Scaler->ForDisplay(*frame);
    if (!jpeg) return base::Fail(base::Wrap("encoding frame: ", jpeg.error()));
    auto hit = deps_.Parser->GroundWithSoM(ctx, *jpeg, description);
    if (!hit) return ErrorResult("element not found: " + hit.error().Text());
    if (!*hit) return ErrorResult("element not found: " + description);
    ToolResult r;
    r.Content = (*hit)->ToMap();
    return r;
  }
};

class ReadTextTool final : public PerceptionTool {
 public:
  explicit ReadTextTool(PerceptionDeps deps)
      : PerceptionTool(std::move(deps), "read_text", "从屏幕截图中提取可见文本（OCR via VLM）") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"region", StringField("Optional region hint: 'full' (default), 'top', "
                                                  "'bottom', 'center'",
                                                  {"full", "top", "bottom", "center"}, "full")}}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string region = "full";
    if (auto args = Lenient(arguments, "readTextArgs")) (void)args->String("region", region);
    const std::string hint =
        region == "full" ? "" : fmt::format(" Focus on the {} portion of the screen.", region);
    const std::string prompt = fmt::format(
        "Extract ALL visible text from this screenshot.{} Return the text exactly as it appears, "
        "preserving line breaks. Do not interpret or summarize.",
        hint);
    auto reply = ask(ctx, prompt);
    if (!reply) return base::Fail(reply.error());
    if (auto* stop = std::get_if<ToolResult>(&*reply)) return std::move(*stop);
    ToolResult r;
    r.Content = {{"text", std::string(base::Trim(std::get<std::string>(*reply)))},
                 {"region", region}};
    return r;
  }
};

class DetectDialogTool final : public PerceptionTool {
 public:
  explicit DetectDialogTool(PerceptionDeps deps)
      : PerceptionTool(std::move(deps), "detect_dialog", "检测屏幕上的系统对话框/弹窗/权限请求") {}

  ToolSchema InputSchema() const override { return {}; }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view) override {
    auto reply = ask(ctx, std::string(kDialogPrompt));
    if (!reply) return base::Fail(reply.error());
    if (auto* stop = std::get_if<ToolResult>(&*reply)) return std::move(*stop);
    const std::string& text = std::get<std::string>(*reply);
    ToolResult r;
    auto decoded = base::json::Decode<Json>(cleanJSONReply(text));
    if (decoded && decoded->is_object() &&
        IndentedSize(*decoded, 0, kMaxAnswerText) <= kMaxAnswerText) {
      r.Content = *std::move(decoded);
    } else {
      r.Content = {{"has_dialog", false}, {"raw", base::Excerpt(text, kMaxAnswerText)}};
    }
    return r;
  }
};

class WatchForChangeTool final : public PerceptionTool {
 public:
  explicit WatchForChangeTool(PerceptionDeps deps)
      : PerceptionTool(std::move(deps), "watch_for_change", "监控屏幕变化，等待特定事件出现") {}

  ToolSchema InputSchema() const override {
    return {
        .Properties =
            {{"watch_for", StringField("Description of the change to watch for")},
             {"timeout_seconds",
              {"integer", "Maximum time to wait in seconds (default 10, max 30)", {}, 10}},
             {"interval_ms",
              {"integer", "Polling interval in milliseconds (default 1000, min 500)", {}, 1000}}},
        .Required = {"watch_for"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string watchFor;
    int timeoutSeconds = 10;
    int intervalMs = 1000;
    if (auto args = Lenient(arguments, "watchArgs")) {
      (void)args->String("watch_for", watchFor);
      (void)args->Int("timeout_seconds", timeoutSeconds);
      (void)args->Int("interval_ms", intervalMs);
    }
    if (watchFor.empty()) return ErrorResult("watch_for is required");
    if (timeoutSeconds < 1 || timeoutSeconds > 30) timeoutSeconds = 10;
    if (intervalMs < 500) intervalMs = 500;
    if (!deps_.VLM) return ErrorResult(std::string(kNoVLM));

    const base::Context deadline = ctx.WithTimeout(std::chrono::seconds(timeoutSeconds));
    const auto start = Clock::now();
    base::Ticker ticker(std::chrono::milliseconds(intervalMs), start);
    int64_t iterations = 0;
    const std::string prompt = fmt::format(fmt::runtime(kWatchPrompt), watchFor);
    while (true) {
      if (deadline.Done() || (!ticker.Due(Clock::now()) && deadline.WaitUntil(ticker.Next()))) {
        deadline.Cancel();
        ToolResult r;
        r.Content = {{"detected", false},
                     {"watch_for", watchFor},
                     {"elapsed_ms", ElapsedMs(start)},
                     {"iterations", iterations},
                     {"reason", "timeout"}};
        return r;
      }
      ticker.Consume(Clock::now());
      ++iterations;
      capture::FramePtr frame = deps_.Capturer->LatestFrame();
      if (!frame) continue;
      auto jpeg = deps_.Scaler->ForVLM(*frame);
      if (!jpeg) {
        base::Logf("[MCP:watch_for_change] encoding error: {}",
                   base::LogValue(jpeg.error().Text()));
        continue;
      }
      // Under the call's context: a check in progress at the deadline still counts.
      auto reply = callVLMWithImage(ctx, *deps_.VLM, *jpeg, prompt);
      if (!reply) {
        base::Logf("[MCP:watch_for_change] VLM error: {}", base::LogValue(reply.error().Text()));
        continue;
      }
      const std::string cleaned = cleanJSONReply(*reply);
      auto answer = Args::Parse(cleaned, "watchResult");
      bool detected = false;
      std::string description;
      double confidence = 0;
      if (!answer || !answer->Bool("detected", detected) ||
          !answer->String("description", description) || !answer->Float("confidence", confidence) ||
          !detected)
        continue;
      deadline.Cancel();
      ToolResult r;
      r.Content = {{"detected", true},
                   {"watch_for", watchFor},
                   {"description", description},
                   {"confidence", confidence},
                   {"elapsed_ms", ElapsedMs(start)},
                   {"iterations", iterations}};
      return r;
    }
  }
};

}  // namespace

capture::FramePtr waitForFrame(const base::Context& ctx, capture::Capturer& capturer) {
  if (auto frame = capturer.LatestFrame()) return frame;
  base::LogLine("[MCP] Waiting for first frame...");
  const auto giveUp = Clock::now() + 5s;
  while (!ctx.WaitUntil(std::min(Clock::now() + 200ms, giveUp))) {
    if (auto frame = capturer.LatestFrame()) {
      base::LogLine("[MCP] First frame available");
      return frame;
    }
    if (Clock::now() >= giveUp) break;
  }
  return nullptr;
}

base::Result<std::string> callVLMWithImage(const base::Context& ctx, const vlm::Provider& provider,
                                           std::span<const std::uint8_t> jpeg,
                                           const std::string& prompt) {
  vlm::ChatRequest req;
  req.MaxTokens = 2048;
  req.Messages.push_back(
      {"user", std::vector<vlm::ContentPart>{vlm::TextPart(prompt),
                                             vlm::ImagePart(vlm::JPEGDataURL(jpeg), "high")}});
  auto resp = provider.ChatCompletion(ctx, std::move(req));
  if (!resp) return base::Fail(base::Wrap("VLM call failed: ", resp.error()));
  if (resp->Choices.empty()) return base::Fail(base::Error("VLM returned no choices"));
  return resp->Choices.front().Message.GetTextContent();
}

std::string cleanJSONReply(std::string_view reply) {
  const std::string_view trimmed = base::Trim(reply);
  if (!trimmed.starts_with("```")) return std::string(trimmed);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = trimmed.find('\n', start);
    lines.push_back(trimmed.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() < 3) return std::string(trimmed);
  std::string out;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return out;
}

base::Result<void> RegisterPerceptionTools(Registry& registry, const PerceptionDeps& deps) {
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<CaptureScreenTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<DescribeSceneTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<LocateElementTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<ReadTextTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<DetectDialogTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<WatchForChangeTool>(deps)));
  return base::Ok();
}

}  // namespace mcp
