// The control channel as the `ws` client sees it.
import { test } from "node:test";
import { useHelperServer } from "./helper_server.mjs";
import assert from "node:assert/strict";
import { once } from "node:events";
import WebSocket from "ws";


const server = useHelperServer("PELKO_E2E_CONTROL_SERVER");

async function connect() {
  const ws = new WebSocket(`ws://${server.addr}/ws/control`, { origin: `http://${server.addr}` });
  await once(ws, "open");
  return ws;
}

// The next `n` messages, as [text, isBinary] pairs.
function receive(ws, n) {
  return new Promise((resolve) => {
    const got = [];
    const onMessage = (data, isBinary) => {
      got.push([data.toString(), isBinary]);
      if (got.length === n) {
        ws.off("message", onMessage);
        resolve(got);
      }
    };
    ws.on("message", onMessage);
  });
}

test("commands sent at once are answered one by one, in order", async () => {
  const ws = await connect();
  const commands = [
    JSON.stringify({ type: "command", action: "move", params: { x: 10, y: 20 } }),
    "hello",
    JSON.stringify({ action: "mouse_position" }),
    JSON.stringify({ type: "command", action: "jump" }),
    JSON.stringify({ action: "move", params: { x: 1.5, y: 2 } }),
    JSON.stringify({ action: "type", params: { text: "sudo reboot" } }),
    Buffer.from(JSON.stringify({ action: "mouse_position" })),
  ];
  const replies = receive(ws, commands.length);
  for (const c of commands) ws.send(c);
  const position = '{"action":"mouse_position","data":{"x":10,"y":20},"ok":true,"type":"result"}';
  assert.deepEqual(await replies, [
    ['{"action":"move","data":null,"ok":true,"type":"result"}', false],
    ['{"error":"invalid JSON","type":"error"}', false],
    [position, false],
    ['{"error":"unknown action: jump","type":"error"}', false],
    [
      '{"error":"invalid params: cannot unmarshal number 1.5 into field MoveParams.x of type int","type":"error"}',
      false,
    ],
    ['{"error":"Text contains sensitive keyword \'sudo\', action blocked","type":"error"}', false],
    // Nothing moved for the refused or broken commands.
    [position, false],
  ]);
  ws.close(1000);
  const [code] = await once(ws, "close");
  assert.equal(code, 1000);
});
