// The dashboard page in headless Chromium against the real executable on the headless desktop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { freePort, startPelko, stopPelko } from "./pelko_process.mjs";

// 640×400 points at scale 2: frames of 1280×800 pixels.
const DESKTOP = { displays: [{ width: 640, height: 400, scale: 2, refresh_hz: 60 }] };

let browser;
let server;
let base;

// Playwright gives each launch a fresh, empty profile (--user-data-dir) of its own.
before(async () => {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  server = await startPelko(port, DESKTOP);
});

after(async () => {
  await browser?.close();
  if (server) await stopPelko(server);
});

// A page in a context of its own (empty local storage) that records every request it makes.
async function openPage(url = base) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  const sockets = [];
  page.on("websocket", (ws) => sockets.push(ws.url()));
  await page.goto(url);
  return { context, page, requests, sockets };
}

const text = (page, selector) => page.locator(selector).textContent();
const logLines = (page) => page.locator("#log .log-msg").allTextContents();

async function eventually(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) assert.fail(`never happened: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function hasLog(page, wanted) {
  return eventually(async () => (await logLines(page)).some((l) => l.startsWith(wanted)), wanted);
}

test("the page loads in Chinese, connects and draws live frames from its own server only", async () => {
  const { context, page, requests } = await openPage();
  assert.equal(await page.title(), "Pelko Sablune — 测试面板");
  assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
  assert.deepEqual((await logLines(page)).slice(0, 2), ["语言切换为中文", "面板已加载"]);
  assert.equal(await text(page, "[data-i18n=subtitle]"), "— 测试面板");

  await eventually(async () => (await text(page, "#connText")) === "已连接", "connected");
  assert.equal(await text(page, "#streamText"), "断开连接");
  await hasLog(page, "WebSocket 已连接 ✓");

  // The canvas takes the frame's pixel size and the overlay goes once a frame is drawn.
  await eventually(async () => (await page.locator("#canvas").evaluate((c) => c.width)) === 1280, "canvas width");
  assert.equal(await page.locator("#canvas").evaluate((c) => c.height), 800);
  assert.match(await page.locator("#overlay").getAttribute("class"), /hidden/);
  await eventually(async () => Number(await text(page, "#statFps")) > 0, "FPS counts");
  assert.match(await text(page, "#frameInfo"), /^#\d+  1280×800  \d+ fps  -?\d+ms$/);
  assert.ok(Number(await text(page, "#statFrames")) > 0);

  // The status and display cards, the resolution badge and the clients tile.
  await page.click("#btnRefresh");
  await eventually(async () => (await text(page, "#statClients")) === "1", "one client counted");
  assert.equal(await text(page, "#valStatus"), "OK");
  assert.equal(await text(page, "#valBackend"), "Active");
  assert.match(await text(page, "#valUptime"), /^\d[\dhms.µn]*s$/);
  assert.equal(await text(page, "#valCapturing"), "是");
  assert.equal(await text(page, "#valDisplayId"), "#1");
  assert.equal(await text(page, "#valResolution"), "640 × 400");
  assert.equal(await text(page, "#valScale"), "2x");
  assert.equal(await text(page, "#valRefresh"), "60 Hz");
  assert.equal(await text(page, "#resBadge"), "640×400 @2x");
  await hasLog(page, "状态正常 — 640×400@2x, uptime: ");

  const own = new URL(base);
  for (const url of requests) {
    const u = new URL(url);
    assert.ok(u.protocol === "data:" || u.host === own.host, `request to ${url}`);
  }
  await context.close();
});

test("EN switches the language, survives a reload and is logged", async () => {
  const { context, page } = await openPage();
  await eventually(async () => (await text(page, "#connText")) === "已连接", "connected");
  await hasLog(page, "状态正常");  // the first status reply, which a slow server may send late
  await page.click("#langEn");
  assert.equal(await page.title(), "Pelko Sablune — Test Dashboard");
  assert.equal((await logLines(page)).at(-1), "Language switched to English");
  assert.equal(await text(page, "[data-i18n=qs_fps]"), "FPS");
  assert.equal(await text(page, "#connText"), "Connected");
  assert.equal(await text(page, "#streamText"), "Disconnect");
  assert.equal(await text(page, "#btnClear"), "Clear");
  await eventually(async () => (await text(page, "#valCapturing")) === "YES", "capturing row");

  await page.reload();
  assert.equal(await page.title(), "Pelko Sablune — Test Dashboard");
  assert.deepEqual((await logLines(page)).slice(0, 2), ["Language switched to English", "Dashboard loaded"]);
  assert.match(await page.locator("#langEn").getAttribute("class"), /active/);
  assert.equal(await text(page, "#btnClear"), "Clear");
  await hasLog(page, "Status OK — 640×400@2x");
  await context.close();
});

test("the capture button opens a tab with the JPEG", async () => {
  const { context, page } = await openPage();
  const [tab] = await Promise.all([context.waitForEvent("page"), page.click("#btnCapture")]);
  await tab.waitForLoadState();
  assert.equal(await tab.title(), "Pelko Capture");
  const img = tab.locator("img");
  assert.equal(await img.getAttribute("alt"), "Screenshot");
  await eventually(async () => (await img.evaluate((i) => i.naturalWidth)) === 1280, "image loaded");
  assert.equal(await img.evaluate((i) => i.naturalHeight), 800);
  await hasLog(page, "截图成功 ✓ — 已在新标签页打开");
  assert.deepEqual((await logLines(page)).filter((l) => l.startsWith("截图")), ["截图成功 ✓ — 已在新标签页打开"]);
  await context.close();
});

test("the event log keeps at most 100 entries and Clear leaves one", async () => {
  const { context, page } = await openPage();
  // 120 switches, each logged, clicked in the page itself (a round trip per click is slow).
  await page.evaluate(() => {
    for (let i = 0; i < 60; i++) {
      document.getElementById("langEn").click();
      document.getElementById("langZh").click();
    }
  });
  const lines = await logLines(page);
  assert.equal(lines.length, 100);
  assert.ok(!lines.includes("面板已加载"), "the oldest entries went");
  assert.ok(lines.filter((l) => l === "语言切换为中文").length >= 49);
  assert.match(await page.locator("#log .log-time").last().textContent(), /^\d\d:\d\d:\d\d$/);

  await page.click("#btnClear");
  assert.deepEqual(await logLines(page), ["日志已清空"]);
  await context.close();
});

test("bad replies and frame messages end in one log entry each and the page stays usable", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  // The server itself never sends these: the replies are replaced in the browser.
  let statusBody = "<html>not json</html>";
  let statusReplies = 0;  // the page asks again every 5 s: a slow machine gets to a second one
  await page.route("**/api/status", (route) => {
    statusReplies++;
    return route.fulfill({ status: 200, body: statusBody });
  });
  let stream;
  await page.routeWebSocket("**/ws/frames", (ws) => (stream = ws));
  await page.goto(base);

  await hasLog(page, "状态获取失败: ");
  assert.equal(await text(page, "#valStatus"), "OFFLINE");
  const failures = async () =>
    (await logLines(page)).filter((l) => l.startsWith("状态获取失败")).length;
  await eventually(async () => (await failures()) === statusReplies, "one entry per bad reply");

  await eventually(async () => (await text(page, "#connText")) === "已连接", "connected");
  const before = await logLines(page);
  stream.send(JSON.stringify({ type: "hello", frame_no: 5 }));
  stream.send(JSON.stringify({ type: "frame", frame_no: 6, width: 2, height: 2, timestamp: 0 }));
  stream.send("null");
  stream.send("{not json");
  await hasLog(page, "帧解析错误: ");
  const added = (await logLines(page)).slice(before.length).filter((l) => !l.startsWith("状态"));
  assert.deepEqual(added.map((l) => l.split(":")[0]), ["帧解析错误"]);
  assert.equal(await text(page, "#statFrames"), "0", "ignored messages change nothing");
  assert.equal(await text(page, "#frameInfo"), "—");
  assert.match(await page.locator("#overlay").getAttribute("class"), /^overlay$/);

  stream.close();
  await hasLog(page, "WebSocket 已断开");
  assert.equal(await text(page, "#connText"), "未连接");

  // Still usable: a good status reply fills the cards again.
  statusBody = JSON.stringify({
    status: "ok", uptime: "1s", capturing: false, frame_no: 9, connected_clients: 0,
    display: { id: 3, width: 800, height: 600, scale_factor: 1, refresh_rate_hz: 0 },
  });
  await page.click("#btnRefresh");
  await hasLog(page, "状态正常 — 800×600@1x, uptime: 1s");
  assert.equal(await text(page, "#valStatus"), "OK");
  assert.equal(await text(page, "#valCapturing"), "否");
  await context.close();
});

test("with the server stopped the page shows OFFLINE and does not reconnect by itself", async () => {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  let own = await startPelko(port, DESKTOP);
  const { context, page, sockets } = await openPage(url);
  try {
    await eventually(async () => (await text(page, "#connText")) === "已连接", "connected");
    await stopPelko(own);

    await hasLog(page, "WebSocket 已断开");
    assert.equal(await text(page, "#streamText"), "连接画面流");
    assert.equal(await text(page, "#connText"), "未连接");
    await page.click("#btnRefresh");
    await hasLog(page, "状态获取失败: ");
    assert.equal(await text(page, "#valStatus"), "OFFLINE");

    // A server back on the port answers the status refresh, but the stream stays closed.
    own = await startPelko(port, DESKTOP);
    await eventually(async () => (await text(page, "#valStatus")) === "OK", "status refreshed", 12000);
    assert.equal(sockets.length, 1, "no second connection");
    assert.equal(await text(page, "#statClients"), "0");
    assert.equal(await text(page, "#streamText"), "连接画面流");

    await page.click("#btnStream");
    await eventually(async () => (await text(page, "#connText")) === "已连接", "connected again");
    assert.equal(sockets.length, 2);
  } finally {
    await context.close();
    await stopPelko(own);
  }
});

test("Disconnect shows the page disconnected at once, and the server lets the stream go", async () => {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const own = await startPelko(port, DESKTOP);
  const context = await browser.newContext();
  const page = await context.newPage();
  const sockets = [];
  const closes = [];
  page.on("websocket", (ws) => {
    sockets.push(ws);
    closes.push(new Promise((resolve) => ws.on("close", resolve)));
  });
  const clients = async () => (await (await fetch(`${url}/api/status`)).json()).connected_clients;
  try {
    await page.goto(url);
    await eventually(async () => (await text(page, "#connText")) === "已连接", "connected");
    await eventually(async () => (await clients()) === 1, "one client counted");

    await page.click("#btnStream");
    assert.equal(await text(page, "#connText"), "未连接");
    assert.equal(await text(page, "#streamText"), "连接画面流");
    assert.equal((await logLines(page)).at(-1), "WebSocket 已断开");
    // The server answers the close frame: the browser's socket ends well before its own
    // closing timeout, and the server stops counting the client.
    const timeout = new Promise((resolve) => setTimeout(() => resolve("timeout"), 10000));
    assert.notEqual(await Promise.race([closes[0], timeout]), "timeout", "the socket stayed open");
    await eventually(async () => (await clients()) === 0, "the client let go");
    const drawn = await text(page, "#frameInfo");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await text(page, "#frameInfo"), drawn, "no frame drawn after Disconnect");

    // A second press connects again.
    await page.click("#btnStream");
    await eventually(async () => (await text(page, "#connText")) === "已连接", "connected again");
    assert.equal(sockets.length, 2);
    assert.equal((await logLines(page)).filter((l) => l === "WebSocket 已断开").length, 1);
  } finally {
    await context.close();
    await stopPelko(own);
  }
});
