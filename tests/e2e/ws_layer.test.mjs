// The WebSocket layer as the `ws` client sees it.
import { test } from "node:test";
import { useHelperServer } from "./helper_server.mjs";
import assert from "node:assert/strict";
import { once } from "node:events";
import WebSocket from "ws";


const server = useHelperServer("PELKO_E2E_LAYER_SERVER");

const origin = () => `http://${server.addr}`;

function open(protocols, options = { origin: origin() }) {
  return new WebSocket(`ws://${server.addr}/ws/echo`, protocols, options);
}

// The status of a refused handshake.
async function refusal(protocols, options) {
  const ws = open(protocols, options);
  ws.on("error", () => {}); // terminating a refused handshake reports one
  const [, res] = await once(ws, "unexpected-response");
  ws.terminate();
  return res.statusCode;
}

test("echoes text and binary messages in their own kind", async () => {
  const ws = open();
  await once(ws, "open");
  ws.send("hello");
  let [data, isBinary] = await once(ws, "message");
  assert.equal(isBinary, false);
  assert.equal(data.toString(), "hello");
  ws.send(Buffer.from([0, 1, 2, 255]));
  [data, isBinary] = await once(ws, "message");
  assert.equal(isBinary, true);
  assert.deepEqual([...data], [0, 1, 2, 255]);
  ws.close(1000);
  const [code] = await once(ws, "close");
  assert.equal(code, 1000);
});

test("answers a ping with its payload", async () => {
  const ws = open();
  await once(ws, "open");
  ws.ping("abc");
  const [data] = await once(ws, "pong");
  assert.equal(data.toString(), "abc");
  ws.terminate();
});

test("echoes one offered subprotocol and refuses two", async () => {
  const ws = open("chat");
  await once(ws, "open");
  assert.equal(ws.protocol, "chat");
  ws.terminate();
  assert.equal(await refusal(["a", "b"]), 400);
});

test("a close from the server carries 1000", async () => {
  const ws = open();
  await once(ws, "open");
  ws.send("close");
  const [code] = await once(ws, "close");
  assert.equal(code, 1000);
});

test("only the server's own loopback origins may connect", async () => {
  assert.equal(await refusal(undefined, {}), 403);
  assert.equal(await refusal(undefined, { origin: "null" }), 403);
  assert.equal(await refusal(undefined, { origin: "https://attacker.example" }), 403);
  const port = server.addr.split(":").pop();
  const ws = open(undefined, { origin: `http://localhost:${port}` });
  await once(ws, "open");
  ws.terminate();
});

test("the page is served to a plain client without caching", async () => {
  const res = await fetch(`http://${server.addr}/`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("cache-control"), "no-cache");
  assert.match(await res.text(), /<title>layer<\/title>/);
  assert.equal((await fetch(`http://${server.addr}/index.html`)).status, 404);
});
