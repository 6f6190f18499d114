// What the chat relay adds for the official OpenAI client: the same whole-answer requests
// sent by `openai` (pinned in tests/e2e) straight to an OpenAI-compatible upstream and
// through the server's /v1/chat/completions, alternately, so that both see the same
// machine state. The upstream runs in a process of its own (a small node HTTP server), the
// relay is the real server binary with that upstream as its provider, and this process is
// the client. Prints the medians and 99th percentiles in microseconds, the added median,
// the relay's CPU time per request (from /proc: the whole process less what it spends
// idle, and its connection threads alone) and the load average the figures were taken under.
//
//   node bench/chat_relay_openai.mjs [path/to/pelko] [requests]
//
// PELKO_BENCH_BASELINE=path/to/other/pelko runs a second relay beside the first, over the
// same upstream, and takes its turn in every round (direct, relay, baseline): the two
// binaries' figures then come from the same moments of the machine, which a busy machine
// otherwise never gives two runs.
//
// PELKO_BENCH_FLOOR=1 (or the path of a pelko-relay-floor binary) also runs
// bench-tools/pelko-relay-floor in every round: a pass-through relay that only moves the
// bytes, so its added time is what two loopback hops and their wake-ups cost on this
// machine, the floor under any relay's figure.
//
// PELKO_BENCH_CPUS="client;upstream;relay" (taskset CPU lists, e.g. "0;1;2,3") pins the
// three processes to CPUs of their own (a baseline relay shares the relay's), which
// steadies the figures on a quiet machine; on a machine busy with other work, leave it
// unset, or the processes wait for their CPUs.
//
// PELKO_BENCH_CALLGRIND=1 runs the relays under valgrind's callgrind instead and counts the
// user-space instructions their connection threads execute per relayed request: a figure
// that does not depend on what else the machine is doing (no times are printed in this
// mode; requests default to 500). The functions that cost most follow, inclusive, per
// request.
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { once } from "node:events";
import { mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";

const require = createRequire(new URL("../tests/e2e/package.json", import.meta.url));
const { default: OpenAI } = require("openai");

const callgrind = Boolean(process.env.PELKO_BENCH_CALLGRIND);
const binary = resolve(process.argv[2] ?? new URL("../build/bin/pelko", import.meta.url).pathname);
const requests = Number(process.argv[3] ?? (callgrind ? 500 : 2000));
const warmup = callgrind ? 50 : 200;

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

// The CPU time of each thread of a process in microseconds (the scheduler's own sum, exact
// to the nanosecond, not sampled at clock ticks), by thread id.
function threadTimes(pid) {
  const times = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      times.set(tid, Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]) / 1000);
    } catch {
      // the thread ended meanwhile
    }
  }
  return times;
}
const sum = (times, only) => [...times].filter(([tid]) => !only || only.has(tid)).reduce((a, [, us]) => a + us, 0);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const upstream = spawn(...pinned(process.execPath, ["-e", upstreamSource], "upstream"), {
  stdio: ["ignore", "pipe", "inherit"],
});
const upstreamPort = Number((await waitFor(upstream, "\n")).split("\n")[0]);

// One relay: the server binary with the upstream as its provider, and a client for it.
async function startRelay(name, path) {
  const workdir = mkdtempSync(join(tmpdir(), "pelko-relay-"));
  const callgrindOut = join(workdir, "callgrind.out");
  const port = await freePort();
  const args = ["-port", String(port), "-open-browser=false", "-shm=false"];
  const [cmd, cmdArgs] = callgrind
    ? [
        "valgrind",
        [
          "--tool=callgrind",
          // Only what a connection thread does while it serves requests is counted.
          "--toggle-collect=http::HttpServer::Impl::ServeRequests*",
          `--callgrind-out-file=${callgrindOut}`,
          path,
          ...args,
          "-fps",
          "1",
        ],
      ]
    : [path, args];
  const child = spawn(...pinned(cmd, cmdArgs, "relay"), {
    cwd: workdir,
    env: {
      ...process.env,
      PELKO_DESKTOP: "headless",
      DISPLAY: "",
      VLM_API_BASE: `http://127.0.0.1:${upstreamPort}/v1`,
      VLM_API_KEY: "sk-bench",
      VLM_MODEL: "m",
      // A small desktop under valgrind, where drawing the default one would take most of a CPU.
      ...(callgrind ? { PELKO_HEADLESS: '{"displays":[{"width":320,"height":200}]}' } : {}),
    },
    stdio: ["ignore", "pipe", "ignore"],
  });
  await waitFor(child, "API server started on port");
  // Threads that start after this one serve connections (the client's kept-alive ones are
  // started by the first requests).
  const startThreads = callgrind ? null : new Set(threadTimes(child.pid).keys());
  // The start line may come a moment before the listener accepts.
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/api/status`)).ok) break;
    } catch (err) {
      if (i > 100) throw err;
    }
    await sleep(50);
  }
  const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "sk-bench", maxRetries: 0 });
  return { name, path, child, client, callgrindOut, startThreads, times: [] };
}

const relays = [await startRelay("relay", binary)];
if (process.env.PELKO_BENCH_BASELINE)
  relays.push(await startRelay("baseline", resolve(process.env.PELKO_BENCH_BASELINE)));
if (process.env.PELKO_BENCH_FLOOR && !callgrind) {
  const path = resolve(
    process.env.PELKO_BENCH_FLOOR === "1"
      ? new URL("../build/bench-tools/pelko-relay-floor", import.meta.url).pathname
      : process.env.PELKO_BENCH_FLOOR,
  );
  const child = spawn(...pinned(path, [String(upstreamPort)], "relay"), { stdio: ["ignore", "pipe", "inherit"] });
  const port = Number((await waitFor(child, "\n")).split("\n")[0]);
  const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "sk-bench", maxRetries: 0 });
  relays.push({ name: "floor", path, child, client, startThreads: new Set(threadTimes(child.pid).keys()), times: [] });
}
const direct = { name: "direct", client: new OpenAI({ baseURL: `http://127.0.0.1:${upstreamPort}/v1`, apiKey: "sk-bench", maxRetries: 0 }), times: [] };
const ask = (client) =>
  client.chat.completions.create({ model: "m", messages: [{ role: "user", content: "what is on screen" }] });

async function stopAll() {
  for (const r of relays) r.child.kill("SIGTERM");
  upstream.kill("SIGTERM");
  await Promise.all([...relays.map((r) => once(r.child, "exit")), once(upstream, "exit")]);
}

const shortName = (name) =>
  name
    .replace(/^.*?(?<!:):(?!:)/, "") // the source file
    .replace(/ \[[^\]]*\]$/, "") // the object file
    .replaceAll("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string")
    .replaceAll("nlohmann::json_abi_v3_11_2::", "");

if (callgrind) {
  for (const r of relays) for (let i = 0; i < warmup; i++) await ask(r.client);
  for (const r of relays) execFileSync("callgrind_control", ["--zero", String(r.child.pid)], { stdio: "ignore" });
  for (let i = 0; i < requests; i++) for (const r of relays) await ask(r.client);
  for (const r of relays) execFileSync("callgrind_control", ["--dump", String(r.child.pid)], { stdio: "ignore" });
  await stopAll();
  console.log(`official openai client, ${requests} relayed requests after ${warmup} of warm-up, relay under callgrind`);
  const summary = { requests };
  for (const r of relays) {
    // The dump taken after the measured requests; the one at exit holds only the shutdown.
    const report = execFileSync("callgrind_annotate", ["--inclusive=yes", `${r.callgrindOut}.1`], {
      maxBuffer: 64 << 20,
    }).toString();
    const total = Number(/^([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS/m.exec(report)[1].replaceAll(",", ""));
    summary[`${r.name}_instructions_per_request`] = Math.round(total / requests);
    console.log(`  ${r.name} (${r.path}) connection threads: ${Math.round(total / requests)} instructions per request`);
    if (r !== relays[0]) continue;
    console.log("  its most costly functions, inclusive, instructions per request:");
    const lines = report
      .split("\n")
      .filter((l) => /^\s*[\d,]+ \(\s*[\d.]+%\)\s+\S/.test(l) && !l.includes("PROGRAM TOTALS"));
    let shown = 0;
    for (const l of lines) {
      const [, ir, name] = /^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$/.exec(l);
      const count = Number(ir.replaceAll(",", ""));
      if (count === total) continue; // the thread's own frames around everything
      console.log(`  ${String(Math.round(count / requests)).padStart(8)}  ${shortName(name).slice(0, 120)}`);
      if (++shown === 40) break;
    }
  }
  console.log(JSON.stringify(summary));
  process.exit(0);
}

async function timed(target) {
  const t0 = process.hrtime.bigint();
  await ask(target.client);
  target.times.push(Number(process.hrtime.bigint() - t0) / 1000);
}
const round = async () => {
  await timed(direct);
  for (const r of relays) await timed(r);
};
for (let i = 0; i < warmup; i++) await round();
for (const t of [direct, ...relays]) t.times.length = 0;

// What each relay process spends with no request (the headless desktop draws its picture).
let t = process.hrtime.bigint();
for (const r of relays) r.before = threadTimes(r.child.pid);
await sleep(1000);
let elapsedUs = Number(process.hrtime.bigint() - t) / 1000;
for (const r of relays) r.idleUsPerUs = (sum(threadTimes(r.child.pid)) - sum(r.before)) / elapsedUs;

const loadBefore = loadavg()[0];
for (const r of relays) r.before = threadTimes(r.child.pid);
t = process.hrtime.bigint();
for (let i = 0; i < requests; i++) await round();
elapsedUs = Number(process.hrtime.bigint() - t) / 1000;
for (const r of relays) {
  const after = threadTimes(r.child.pid);
  const conns = new Set([...after.keys()].filter((tid) => !r.startThreads.has(tid)));
  r.processUs = (sum(after) - sum(r.before) - r.idleUsPerUs * elapsedUs) / requests;
  r.connectionUs = (sum(after, conns) - sum(r.before, conns)) / requests;
}

const pct = (v, q) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(q * v.length))];
const d50 = pct(direct.times, 0.5);
const load = `${loadBefore.toFixed(1)}..${loadavg()[0].toFixed(1)} on ${machineCPUs} CPUs`;
console.log(`official openai client, ${requests} requests each way after ${warmup} of warm-up`);
console.log(`  direct p50 ${Math.round(d50)} us, p99 ${Math.round(pct(direct.times, 0.99))} us`);
const summary = { requests, direct_p50_us: Math.round(d50), direct_p99_us: Math.round(pct(direct.times, 0.99)) };
for (const r of relays) {
  const r50 = pct(r.times, 0.5);
  console.log(`  ${r.name} (${r.path}): p50 ${Math.round(r50)} us, added ${Math.round(r50 - d50)} us; p99 ${Math.round(pct(r.times, 0.99))} us`);
  console.log(
    `    CPU per request: ${Math.round(r.processUs)} us for the process less its idle cost, ` +
      `of which its connection threads ${Math.round(r.connectionUs)} us`,
  );
  Object.assign(summary, {
    [`${r.name}_p50_us`]: Math.round(r50),
    [`${r.name}_added_p50_us`]: Math.round(r50 - d50),
    [`${r.name}_p99_us`]: Math.round(pct(r.times, 0.99)),
    [`${r.name}_cpu_us_per_request`]: Math.round(r.processUs),
    [`${r.name}_connection_cpu_us_per_request`]: Math.round(r.connectionUs),
  });
}
console.log(`  load average ${load}${cpus ? `, pinned: client ${cpus.client}, upstream ${cpus.upstream}, relay ${cpus.relay}` : ""}`);
summary.load1 = Number(loadavg()[0].toFixed(2));
console.log(JSON.stringify(summary));
await stopAll();
