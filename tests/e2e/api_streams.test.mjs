// The frame streams of the API server as the `ws` client sees them.
import { test } from "node:test";
import { useHelperServer } from "./helper_server.mjs";
import assert from "node:assert/strict";
import { once } from "node:events";
import WebSocket from "ws";


const server = useHelperServer("PELKO_E2E_API_SERVER");

const origin = () => `http://${server.addr}`;

async function open(path) {
  const ws = new WebSocket(`ws://${server.addr}${path}`, { origin: origin() });
  await once(ws, "open");
  return ws;
}

// The next `n` messages of `ws`, each as [data, isBinary].
function messages(ws, n) {
  return new Promise((resolve, reject) => {
    const got = [];
    const onMessage = (data, isBinary) => {
      got.push([data, isBinary]);
      if (got.length === n) {
        ws.off("message", onMessage);
        resolve(got);
      }
    };
    ws.on("message", onMessage);
    ws.once("close", () => reject(new Error(`closed after ${got.length} messages`)));
  });
}

// Width and height from a baseline JPEG's start-of-frame segment.
function jpegSize(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, "starts with the JPEG marker");
  let at = 2;
  while (at + 4 <= buf.length) {
    const marker = buf.readUInt16BE(at);
    const length = buf.readUInt16BE(at + 2);
    if (marker === 0xffc0) return { width: buf.readUInt16BE(at + 7), height: buf.readUInt16BE(at + 5) };
    at += 2 + length;
  }
  assert.fail("no start-of-frame segment");
}

async function status() {
  const res = await fetch(`http://${server.addr}/api/status`);
  assert.equal(res.status, 200);
  return res.json();
}

async function eventually(check) {
  const deadline = Date.now() + 5000;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) assert.fail("never happened");
    await new Promise((r) => setTimeout(r, 20));
  }
}

test("the JSON stream sends one frame message per frame and ignores what it is sent", async () => {
  const ws = await open("/ws/frames");
  const first = await messages(ws, 1);
  ws.send("hello"); // never answered, never fatal
  const all = first.concat(await messages(ws, 2));
  let last = 0;
  for (const [data, isBinary] of all) {
    assert.equal(isBinary, false);
    const text = data.toString();
    assert.ok(!text.endsWith("\n"));
    const m = JSON.parse(text);
    assert.deepEqual(Object.keys(m), ["type", "frame_no", "width", "height", "timestamp", "image_b64"]);
    assert.equal(m.type, "frame");
    assert.ok(m.frame_no > last, "frame numbers rise");
    last = m.frame_no;
    assert.ok(Math.abs(Date.now() - m.timestamp) < 5000);
    assert.deepEqual(jpegSize(Buffer.from(m.image_b64, "base64")), { width: 640, height: 400 });
  }
  ws.terminate();
});

test("the binary stream sends the 20-byte header and the JPEG", async () => {
  const ws = await open("/ws/frames/binary");
  const [[data, isBinary]] = await messages(ws, 1);
  assert.equal(isBinary, true);
  assert.equal(data.readUInt32LE(0), 640);
  assert.equal(data.readUInt32LE(4), 400);
  assert.ok(data.readBigUInt64LE(8) > 0n);
  assert.equal(data.readUInt32LE(16), data.length - 20);
  assert.deepEqual(jpegSize(data.subarray(20)), { width: 640, height: 400 });
  ws.terminate();
});

test("status counts the stream clients until they are gone", async () => {
  await eventually(async () => (await status()).connected_clients === 0);
  const clients = [await open("/ws/frames"), await open("/ws/frames"), await open("/ws/frames/binary")];
  await eventually(async () => (await status()).connected_clients === 3);
  clients[0].terminate();
  await eventually(async () => (await status()).connected_clients === 2);
  for (const c of clients.slice(1)) c.terminate();
  await eventually(async () => (await status()).connected_clients === 0);
});

test("both streams answer a ping with its pong and a close frame at once", async () => {
  await eventually(async () => (await status()).connected_clients === 0);
  for (const path of ["/ws/frames", "/ws/frames/binary"]) {
    const ws = await open(path);
    await messages(ws, 1);
    const payload = Buffer.from(`ping of ${path}`);
    const pong = once(ws, "pong");
    ws.ping(payload);
    const [got] = await pong;
    assert.deepEqual(got, payload, path);

    const closed = once(ws, "close");
    const started = Date.now();
    ws.close(1000, "done");
    // ws waits 30 s for the answer before it drops the connection with 1006.
    const [code] = await closed;
    assert.equal(code, 1000, path);
    assert.ok(Date.now() - started < 10000, `${path}: the close was answered late`);
    await eventually(async () => (await status()).connected_clients === 0);
  }
});

test("a stream handshake needs this server's own origin", async () => {
  for (const options of [{}, { origin: "https://attacker.example" }]) {
    const ws = new WebSocket(`ws://${server.addr}/ws/frames`, options);
    ws.on("error", () => {});
    const [, res] = await once(ws, "unexpected-response");
    assert.equal(res.statusCode, 403);
    ws.terminate();
  }
});
