// Round trips through the official MCP SDK client to a `pelko -mcp` capturing a 1920x1080
// screen, a real X server's (Xvfb) and the headless desktop's picture of windows and text:
// capture_screen at model and at display quality, and mouse_position. Prints the median
// and the 99th percentile of each.
import { performance } from "node:perf_hooks";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

// The helpers and the SDK live with the end-to-end tests.
const e2e = process.env.PELKO_E2E_DIR;
const { connect, pelkoEnv, startXvfb } = await import(pathToFileURL(join(e2e, "mcp_session.mjs")));

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function measure(client, name, args, count) {
  for (let i = 0; i < 5; i++) await client.callTool({ name, arguments: args });  // warm-up
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    const r = await client.callTool({ name, arguments: args });
    times.push(performance.now() - t0);
    if (r.isError) throw new Error(r.content[0].text);
  }
  times.sort((a, b) => a - b);
  return { median: quantile(times, 0.5), p99: quantile(times, 0.99), count };
}

async function run(label, env, stop = async () => {}) {
  const { client } = await connect(env);
  try {
    const rows = [
      ["capture_screen quality=vlm", await measure(client, "capture_screen", { quality: "vlm" }, 200)],
      ["capture_screen quality=display", await measure(client, "capture_screen", { quality: "display" }, 100)],
      ["mouse_position", await measure(client, "mouse_position", {}, 500)],
    ];
    console.log(`MCP round trip, SDK client over stdio, ${label}`);
    for (const [name, m] of rows)
      console.log(`  ${name.padEnd(32)} median ${m.median.toFixed(2)} ms   p99 ${m.p99.toFixed(2)} ms   (${m.count} calls)`);
  } finally {
    await client.close();
    await stop();
  }
}

const xvfb = await startXvfb(1920, 1080);
await run("1920x1080 Xvfb (x11 desktop)", pelkoEnv({ desktop: "x11", display: xvfb.display }), xvfb.stop);

const windows = [1, 2, 3, 4].map((i) => ({
  id: i, title: `Window ${i}: a terminal with text`, app: "term", bundle_id: "org.term", pid: 100 + i,
  x: 80 * i, y: 60 * i, width: 900, height: 600,
}));
await run("1920x1080 headless desktop with four windows", {
  ...pelkoEnv({ desktop: "headless" }),
  PELKO_HEADLESS: JSON.stringify({ displays: [{ width: 1920, height: 1080, scale: 1, refresh_hz: 60 }], windows }),
});
