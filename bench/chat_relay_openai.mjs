// What the chat relay adds for the official OpenAI client: the same whole-answer requests
// sent by `openai` (pinned in tests/e2e) straight to an OpenAI-compatible upstream and
// through the server's /v1/chat/completions, alternately, so that both see the same
// machine state. The upstream runs in a process of its own (a small node HTTP server), the
// relay is the real server binary with that upstream as its provider, and this process is
// the client. Prints the medians and 99th percentiles in microseconds, the added median,
// and the load average the figures were taken under.
//
//   node bench/chat_relay_openai.mjs [path/to/pelko] [requests]
//
// PELKO_BENCH_CPUS="client;upstream;relay" (taskset CPU lists, e.g. "0;1;2,3") pins the
// three processes to CPUs of their own, which steadies the figures on a quiet machine; on a
// machine busy with other work, leave it unset, or the processes wait for their CPUs.
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { once } from "node:events";
import { mkdtempSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";

const require = createRequire(new URL("../tests/e2e/package.json", import.meta.url));
const { default: OpenAI } = require("openai");

const binary = resolve(process.argv[2] ?? new URL("../build/bin/pelko", import.meta.url).pathname);
const requests = Number(process.argv[3] ?? 2000);
const warmup = 200;

const machineCPUs = availableParallelism();
const cpus = process.env.PELKO_BENCH_CPUS
  ? Object.fromEntries(
      ["client", "upstream", "relay"].map((k, i) => [k, process.env.PELKO_BENCH_CPUS.split(";")[i]]),
    )
  : null;
const pinned = (cmd, args, which) => (cpus ? ["taskset", ["-c", cpus[which], cmd, ...args]] : [cmd, args]);
if (cpus) execFileSync("taskset", ["-cp", cpus.client, String(process.pid)], { stdio: "ignore" });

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

// Resolves with the output up to `needle`; the rest is still read, so that the child never
// writes into a closed pipe.
function waitFor(child, needle) {
  return new Promise((resolve, reject) => {
    let text = "";
    const onData = (chunk) => {
      text += chunk;
      if (!text.includes(needle)) return;
      child.stdout.off("data", onData);
      child.stdout.resume();
      resolve(text);
    };
    child.stdout.on("data", onData);
    child.once("exit", () => reject(new Error(`${child.spawnargs.join(" ")} never printed ${needle}`)));
  });
}

async function freePort() {
  const { createServer } = await import("node:net");
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const upstream = spawn(...pinned(process.execPath, ["-e", upstreamSource], "upstream"), {
  stdio: ["ignore", "pipe", "inherit"],
});
const upstreamPort = Number((await waitFor(upstream, "\n")).split("\n")[0]);
const relayPort = await freePort();
const relay = spawn(
  ...pinned(binary, ["-port", String(relayPort), "-open-browser=false", "-shm=false"], "relay"),
  {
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
  },
);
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
for (let i = 0; i < warmup; i++) {
  await timed("direct", direct);
  await timed("relay", relayed);
}
times.direct.length = times.relay.length = 0;
const loadBefore = loadavg()[0];
for (let i = 0; i < requests; i++) {
  await timed("direct", direct);
  await timed("relay", relayed);
}

const pct = (v, q) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(q * v.length))];
const d50 = pct(times.direct, 0.5);
const r50 = pct(times.relay, 0.5);
const load = `${loadBefore.toFixed(1)}..${loadavg()[0].toFixed(1)} on ${machineCPUs} CPUs`;
console.log(`official openai client, ${requests} requests each way after ${warmup} of warm-up`);
console.log(`  direct p50 ${Math.round(d50)} us, relay p50 ${Math.round(r50)} us, added ${Math.round(r50 - d50)} us`);
console.log(`  load average ${load}${cpus ? `, pinned: client ${cpus.client}, upstream ${cpus.upstream}, relay ${cpus.relay}` : ""}`);
console.log(
  JSON.stringify({
    requests,
    direct_p50_us: Math.round(d50),
    relay_p50_us: Math.round(r50),
    added_p50_us: Math.round(r50 - d50),
    direct_p99_us: Math.round(pct(times.direct, 0.99)),
    relay_p99_us: Math.round(pct(times.relay, 0.99)),
    load1: Number(loadavg()[0].toFixed(2)),
  }),
);
relay.kill("SIGTERM");
upstream.kill("SIGTERM");
await Promise.all([once(relay, "exit"), once(upstream, "exit")]);
