// The MCP mode as agent hosts see it: the official SDK client and the Inspector's
// command line spawn `pelko -mcp`, on the headless desktop and on a private Xvfb.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import { promisify } from "node:util";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { connect, pelkoEnv, startFakeModel, startXvfb } from "./mcp_session.mjs";

const TOOLS = [
  "capture_screen", "click", "describe_scene", "detect_dialog", "double_click", "hotkey",
  "locate_element", "macos_shortcut", "mouse_position", "open_url", "press_key", "read_text",
  "run_shell", "scroll", "type_text", "watch_for_change",
];

// The size in a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, "a JPEG");
  for (let i = 2; i < bytes.length; ) {
    const marker = bytes.readUInt16BE(i);
    const length = bytes.readUInt16BE(i + 2);
    if (marker >= 0xffc0 && marker <= 0xffc2)
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    i += 2 + length;
  }
  throw new Error("no frame header");
}

const text = (result) => result.content[0].text;
const table = (result) => {
  assert.equal(result.isError, undefined, text(result));
  return JSON.parse(text(result));
};

// The JSON-RPC error the call ends with.
async function failure(client, name, args) {
  try {
    await client.callTool({ name, arguments: args });
  } catch (e) {
    assert.ok(e instanceof McpError, String(e));
    return { code: e.code, data: e.data };
  }
  assert.fail(`${name} succeeded`);
}

const refused = (action, risk) => ({
  code: -32603,
  data: `approval required but no notifier configured for action "${action}" (risk=${risk})`,
});

// The fake model's answers, by what the prompt asks.
function answer(prompt) {
  if (prompt.includes("Describe what you see")) return "A desktop with two windows.";
  if (prompt.startsWith("Extract ALL visible text")) return "  Clock 12:00\nTerminal  \n";
  if (prompt.startsWith("Analyze this screenshot for dialogs"))
    return '```json\n{"has_dialog": true, "dialogs": [{"type": "alert", "title": "Hi"}]}\n```';
  if (prompt.startsWith("Look at this screenshot"))
    return '{"detected": true, "description": "the clock moved", "confidence": 0.75}';
  if (prompt.startsWith("Analyze this screenshot and identify"))
    return '[{"type": "button", "label": "OK", "x1": 10, "y1": 20, "x2": 50, "y2": 40}]';
  if (prompt.startsWith("This screenshot has numbered labels")) return '{"id": 0, "confidence": 0.9}';
  return "?";
}

for (const desktop of ["headless", "x11"]) {
  describe(`pelko -mcp on the ${desktop} desktop`, () => {
    let xvfb, model, session;
    before(async () => {
      if (desktop === "x11") xvfb = await startXvfb();
      model = await startFakeModel(answer);
      session = await connect(pelkoEnv({ desktop, display: xvfb?.display, modelBase: model.base }));
    });
    after(async () => {
      await session?.client.close();
      await model?.close();
      await xvfb?.stop();
    });

    test("initialises on our protocol version and lists sixteen tools", async () => {
      const { client, log } = session;
      assert.deepEqual(client.getServerVersion(), { name: "pelko-sablune", version: "1.0.0" });
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      // The client offered its newest version and took our 2024-11-05.
      assert.match(log.text, /\[MCP\] Client connected: pelko-e2e 1\.0\.0 \(protocol=2025-11-25\)/);
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
      assert.deepEqual(tools.find((t) => t.name === "click"), {
        name: "click",
        description: "在指定坐标执行鼠标点击",
        inputSchema: {
          type: "object",
          properties: {
            button: { type: "integer", description: "Mouse button: 0=left, 1=right, 2=middle", default: 0 },
            x: { type: "integer", description: "X coordinate" },
            y: { type: "integer", description: "Y coordinate" },
          },
          required: ["x", "y"],
        },
      });
      assert.equal(tools.find((t) => t.name === "macos_shortcut").inputSchema.properties.action.enum.length, 20);
    });

    test("capture_screen returns a JPEG of the frame at both qualities", async () => {
      const { client } = session;
      const display = table(await client.callTool({ name: "capture_screen", arguments: { quality: "display" } }));
      const full = jpegSize(Buffer.from(display.image_b64, "base64"));
      assert.deepEqual(full, { width: display.width, height: display.height });
      assert.equal(display.quality, "display");

      const vlm = table(await client.callTool({ name: "capture_screen", arguments: {} }));
      const jpeg = Buffer.from(vlm.image_b64, "base64");
      const scaled = jpegSize(jpeg);
      assert.deepEqual([vlm.width, vlm.height], [display.width, display.height]);
      assert.equal(Math.max(scaled.width, scaled.height), Math.min(1024, Math.max(vlm.width, vlm.height)));
      assert.equal(vlm.size_kb, Math.floor(jpeg.length / 1024));
      assert.equal(vlm.quality, "vlm");
    });

    test("scroll and mouse_position act; what needs a person is refused", async () => {
      const { client } = session;
      assert.deepEqual(table(await client.callTool({ name: "scroll", arguments: { x: 5, y: 5, delta_y: -3 } })), {
        delta_x: 0, delta_y: -3, scrolled: true, x: 5, y: 5,
      });
      const pos = table(await client.callTool({ name: "mouse_position", arguments: [] }));
      assert.ok(Number.isInteger(pos.x) && Number.isInteger(pos.y), JSON.stringify(pos));

      assert.deepEqual(await failure(client, "click", { x: 10, y: 20 }), refused("click", "medium"));
      assert.deepEqual(await failure(client, "double_click", { x: 1, y: 2 }), refused("click", "medium"));
      assert.deepEqual(await failure(client, "type_text", { text: "sudo ls" }), refused("type_text", "high"));
      assert.deepEqual(await failure(client, "press_key", { key: 36 }), refused("press_key", "medium"));
      assert.deepEqual(await failure(client, "hotkey", { keys: [59, 8] }), refused("hotkey", "high"));
      assert.deepEqual(await failure(client, "hotkey", { keys: [55, 12] }), {
        code: -32603,
        data: "blocked by guardrails: Blocked dangerous hotkey: Cmd+Q (Quit application)",
      });
      assert.deepEqual(await failure(client, "macos_shortcut", { action: "paste" }), refused("macos_paste", "medium"));
      assert.deepEqual(await failure(client, "open_url", { target: "https://example.org" }), refused("open_url", "medium"));
      assert.deepEqual(await failure(client, "run_shell", { command: "ls" }), refused("run_shell", "high"));
      assert.deepEqual(table(await client.callTool({ name: "macos_shortcut", arguments: { action: "copy" } })), {
        action: "copy", description: "复制 (⌘C)", executed: true,
      });
    });

    test("tool failures are results marked as errors", async () => {
      const { client } = session;
      const cases = [
        ["click", { x: "10" }, /^invalid params: /],
        ["type_text", {}, /^text is required$/],
        ["hotkey", { keys: [] }, /^keys array is required$/],
        ["press_key", { key: 70000 }, /^invalid params: /],
        ["macos_shortcut", { action: "Copy" }, /^unknown shortcut: "Copy" \(use one of \[/],
        ["open_url", {}, /^target is required$/],
        ["run_shell", { command: "rm -rf /tmp" }, /^命令被安全策略阻止: 匹配危险模式: /],
        ["locate_element", {}, /^description is required$/],
        ["watch_for_change", {}, /^watch_for is required$/],
      ];
      for (const [name, args, want] of cases) {
        const r = await client.callTool({ name, arguments: args });
        assert.equal(r.isError, true, name);
        assert.match(text(r), want, name);
      }
      await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (e) => e.code === -32602);
    });

    test("the perception tools ask the model about the screen", async () => {
      const { client } = session;
      assert.deepEqual(table(await client.callTool({ name: "describe_scene", arguments: { focus: "windows" } })), {
        description: "A desktop with two windows.", focus: "windows",
      });
      assert.ok(model.prompts.at(-1).startsWith("Focus on: windows\n\nDescribe what you see"));
      assert.deepEqual(table(await client.callTool({ name: "read_text", arguments: { region: "top" } })), {
        text: "Clock 12:00\nTerminal", region: "top",
      });
      assert.match(model.prompts.at(-1), /screenshot\. Focus on the top portion of the screen\. Return/);
      assert.deepEqual(table(await client.callTool({ name: "detect_dialog", arguments: {} })), {
        has_dialog: true, dialogs: [{ type: "alert", title: "Hi" }],
      });
      const watch = table(await client.callTool({
        name: "watch_for_change", arguments: { watch_for: "the clock", interval_ms: 500, timeout_seconds: 5 },
      }));
      assert.equal(watch.detected, true, session.log.text.split("\n").filter((l) => l.includes("watch")).join("\n"));
      assert.equal(watch.description, "the clock moved");
      assert.equal(watch.confidence, 0.75);
      assert.equal(watch.iterations, 1);
      const found = table(await client.callTool({ name: "locate_element", arguments: { description: "the OK button" } }));
      assert.equal(found.label, "OK");
      assert.equal(found.type, "button");
    });
  });
}

test("without a provider the model tools say so", async () => {
  const { client } = await connect(pelkoEnv({ desktop: "headless" }));
  try {
    for (const name of ["describe_scene", "read_text", "detect_dialog"]) {
      const r = await client.callTool({ name, arguments: {} });
      assert.equal(r.isError, true);
      assert.equal(text(r), "VLM not configured", name);
    }
    const w = await client.callTool({ name: "watch_for_change", arguments: { watch_for: "x" } });
    assert.equal(text(w), "VLM not configured");
    const l = await client.callTool({ name: "locate_element", arguments: { description: "OK" } });
    assert.match(text(l), /^element not found: .*VLM not configured$/);
  } finally {
    await client.close();
  }
});

test("the Inspector's command line lists the tools and reads the pointer", async () => {
  const run = promisify(execFile);
  const inspector = new URL("./node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js", import.meta.url).pathname;
  const env = { ...pelkoEnv({ desktop: "headless" }), MCP_CATALOG_PATH: `${process.env.TMPDIR ?? "/tmp"}/pelko-inspector-${process.pid}.json` };
  const cli = (...args) => run(process.execPath, [inspector, "--cli", process.env.PELKO_BINARY, "-mcp", "-shm=false", ...args], { env });
  const listed = JSON.parse((await cli("--method", "tools/list")).stdout);
  assert.deepEqual(listed.tools.map((t) => t.name).sort(), TOOLS);
  const called = JSON.parse((await cli("--method", "tools/call", "--tool-name", "mouse_position")).stdout);
  assert.deepEqual(JSON.parse(called.content[0].text), { x: 100, y: 100 });
});

// A raw `pelko -mcp` on pipes: every output line, whatever came in.
function rawPelko() {
  const child = spawn(process.env.PELKO_BINARY, ["-mcp", "-shm=false"], {
    env: pelkoEnv({ desktop: "headless" }),
    stdio: ["pipe", "pipe", "pipe"],
  });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (c) => (out.stdout += c));
  child.stderr.on("data", (c) => (out.stderr += c));
  const exited = once(child, "exit");
  return { child, out, exited };
}

test("bad input gets its error and standard output stays JSON lines", async () => {
  const { child, out, exited } = rawPelko();
  const lines = [
    "not json",
    "[1,2]",
    "42",
    "{".repeat(100000) + "}".repeat(100000),
    '{"jsonrpc":"2.0","id":1e400,"method":"ping"}',
    '{"jsonrpc":"2.0","id":"\u00ff\ud800","method":"ping"}',
    '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{}}',
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"click","arguments":{"x":[[[[[1]]]]]}}}',
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"scroll","arguments":"x"}}',
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"press_key","arguments":{"key":1e99}}}',
    '{"jsonrpc":"2.0","id":4,"method":"ping"}',
  ];
  child.stdin.end(Buffer.concat([Buffer.from(lines.join("\n") + "\n"), Buffer.from([0x7b, 0xff, 0x0a])]));
  const [code] = await exited;
  assert.equal(code, 0, out.stderr);
  const replies = out.stdout.trimEnd().split("\n").map((l) => JSON.parse(l));
  assert.equal(replies.length, lines.length + 1);
  assert.deepEqual(replies.slice(0, 5).map((r) => r.error.code), [-32700, -32700, -32700, -32700, -32700]);
  assert.deepEqual(replies.slice(7, 10).map((r) => r.result.isError), [true, true, true]);
  assert.deepEqual(replies[10], { jsonrpc: "2.0", id: 4, result: {} });
  assert.equal(replies[11].error.code, -32700);
  assert.match(out.stderr, /\[MCP\] Server stopped\n$/);
});

test("a signal stops the server at once; a line over 10 MiB ends it with an error", async () => {
  const stopped = rawPelko();
  await new Promise((r) => {
    const check = () => (stopped.out.stderr.includes("Server starting") ? r() : setTimeout(check, 20));
    check();
  });
  stopped.child.kill("SIGINT");
  assert.equal((await stopped.exited)[0], 0);
  assert.match(stopped.out.stderr, /\[MCP\] Received shutdown signal\n.*\[MCP\] Server stopped\n$/);
  assert.equal(stopped.out.stdout, "");

  const long = rawPelko();
  long.child.stdin.on("error", () => {});
  long.child.stdin.write("x".repeat(10 * 1024 * 1024 + 1));
  assert.equal((await long.exited)[0], 1);
  assert.match(long.out.stderr, /\[MCP\] Server error: stdin read error: /);
});
