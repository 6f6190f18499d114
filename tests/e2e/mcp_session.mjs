// What the MCP end-to-end tests and the round-trip benchmark share: a private Xvfb, a
// fake OpenAI-compatible model service, and the official SDK client spawning `pelko -mcp`.
import http from "node:http";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// Xvfb on a display number it picks itself; stop() ends it by process id.
export async function startXvfb(width = 1920, height = 1080) {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  let out = "";
  for await (const chunk of proc.stdio[3]) {
    out += chunk;
    if (out.includes("\n")) break;
  }
  const display = `:${out.trim()}`;
  return {
    display,
    async stop() {
      proc.kill("SIGTERM");
      await once(proc, "exit");
    },
  };
}

// A model service on 127.0.0.1 speaking the OpenAI shape; `answer(prompt)` gives the reply
// text. Records the prompts it was asked.
export async function startFakeModel(answer) {
  const prompts = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      res.setHeader("Content-Type", "application/json");
      if (req.method === "GET") return res.end(JSON.stringify({ object: "list", data: [{ id: "fake" }] }));
      const request = JSON.parse(body);
      const prompt = request.messages[0].content.find((p) => p.type === "text").text;
      prompts.push(prompt);
      res.end(
        JSON.stringify({
          id: "c1",
          object: "chat.completion",
          created: 1,
          model: "fake",
          choices: [{ index: 0, message: { role: "assistant", content: answer(prompt) }, finish_reason: "stop" }],
        }),
      );
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    prompts,
    close: () => new Promise((r) => server.close(r)),
  };
}

// The environment of `pelko -mcp`: the desktop, and a model service or none.
export function pelkoEnv({ desktop, display, modelBase }) {
  const env = { ...process.env, PELKO_DESKTOP: desktop };
  for (const k of ["VLM_API_BASE", "VLM_API_KEY", "VLM_MODEL", "GEMINI_API_KEY", "OLLAMA_MODEL", "VLM_CONFIG_PATH"])
    delete env[k];
  if (display) env.DISPLAY = display;
  else delete env.DISPLAY;
  if (modelBase) Object.assign(env, { VLM_API_BASE: modelBase, VLM_MODEL: "fake" });
  return env;
}

// The SDK client connected to a fresh `pelko -mcp`; its standard error is collected.
export async function connect(env) {
  const transport = new StdioClientTransport({
    command: process.env.PELKO_BINARY,
    args: ["-mcp", "-shm=false"],
    env,
    stderr: "pipe",
    // An empty directory, so that no ./vlm-config.json is found.
    cwd: mkdtempSync(join(tmpdir(), "pelko-mcp-")),
  });
  const log = { text: "" };
  transport.stderr.on("data", (c) => (log.text += c));
  const client = new Client({ name: "pelko-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, log };
}
