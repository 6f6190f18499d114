// What the chat relay adds for the official OpenAI client: the same whole-answer requests
// sent by `openai` (pinned in tests/e2e) straight to an OpenAI-compatible upstream and
// through the server's /v1/chat/completions, alternately, so that both see the same
// machine state. The upstream runs in a process of its own (a small node HTTP server), the
// relay is the real server binary with that upstream as its provider, and this process is
// the client. Prints medians and 99th percentiles in microseconds and the added median.
//
//   node bench/chat_relay_openai.mjs [path/to/pelko] [requests]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { once } from "node:events";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../tests/e2e/package.json", import.meta.url));
const { default: OpenAI } = require("openai");

const binary = process.argv[2] ?? new URL("../build/bin/pelko", import.meta.url).pathname;
const requests = Number(process.argv[3] ?? 600);

// The upstream: answers every chat request with one fixed completion.
const upstreamSource = `
const http = require("node:http");
const answer = JSON.stringify({
  id: "chatcmpl-1", object: "chat.completion", created: 1, model: "m",
  choices: [{ index: 0, message: { role: "assistant", content: "a small answer" }, finish_reason: "stop" }],
  usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 },
});
const server = http.createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(answer) });
    res.end(answer);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
`;

async function firstLine(child) {
  let text = "";
  for await (const chunk of child.stdout) {
    text += chunk;
    if (text.includes("\n")) return text.split("\n")[0];
  }
  throw new Error("no output");
}

async function waitFor(child, needle) {
  let text = "";
  for await (const chunk of child.stdout) {
    text += chunk;
    if (text.includes(needle)) return;
  }
  throw new Error(`never printed ${needle}`);
}

function freePort() {
  return new Promise((resolve) => {
    import("node:net").then(({ createServer }) => {
      const s = createServer().listen(0, "127.0.0.1", () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
  });
}

const upstream = spawn(process.execPath, ["-e", upstreamSource], { stdio: ["ignore", "pipe", "inherit"] });
const upstreamPort = Number(await firstLine(upstream));
const relayPort = await freePort();
const relay = spawn(binary, ["-port", String(relayPort), "-open-browser=false", "-shm=false"], {
  cwd: mkdtempSync(join(tmpdir(), "pelko-relay-")),
  env: {
    ...process.env,
    PELKO_DESKTOP: "headless",
    DISPLAY: "",
    VLM_API_BASE: `http://127.0.0.1:${upstreamPort}/v1`,
    VLM_API_KEY: "sk-bench",
    VLM_MODEL: "m",
  },
  stdio: ["ignore", "pipe", "ignore"],
});
await waitFor(relay, "API server started on port");
// The start line may come a moment before the listener accepts.
for (let i = 0; ; i++) {
  try {
    if ((await fetch(`http://127.0.0.1:${relayPort}/api/status`)).ok) break;
  } catch (err) {
    if (i > 100) throw err;
  }
  await new Promise((r) => setTimeout(r, 50));
}

const direct = new OpenAI({ baseURL: `http://127.0.0.1:${upstreamPort}/v1`, apiKey: "sk-bench", maxRetries: 0 });
const relayed = new OpenAI({ baseURL: `http://127.0.0.1:${relayPort}/v1`, apiKey: "sk-bench", maxRetries: 0 });
const ask = (client) =>
  client.chat.completions.create({ model: "m", messages: [{ role: "user", content: "what is on screen" }] });

const times = { direct: [], relay: [] };
async function timed(name, client) {
  const t0 = process.hrtime.bigint();
  await ask(client);
  times[name].push(Number(process.hrtime.bigint() - t0) / 1000);
}
for (let i = 0; i < 50; i++) {
  await timed("direct", direct);
  await timed("relay", relayed);
}
times.direct.length = times.relay.length = 0;
for (let i = 0; i < requests; i++) {
  await timed("direct", direct);
  await timed("relay", relayed);
}

const pct = (v, q) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(q * v.length))];
const d50 = pct(times.direct, 0.5), r50 = pct(times.relay, 0.5);
console.log(
  JSON.stringify({
    requests,
    direct_p50_us: Math.round(d50),
    relay_p50_us: Math.round(r50),
    added_p50_us: Math.round(r50 - d50),
    direct_p99_us: Math.round(pct(times.direct, 0.99)),
    relay_p99_us: Math.round(pct(times.relay, 0.99)),
  }),
);
relay.kill("SIGTERM");
upstream.kill("SIGTERM");
await Promise.all([once(relay, "exit"), once(upstream, "exit")]);
