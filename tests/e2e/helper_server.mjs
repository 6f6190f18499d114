// Starts the helper server named by an environment variable before the tests of
// a file and stops it after them: the server prints "listening HOST:PORT" and
// ends cleanly when its standard input closes.
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";

export function useHelperServer(envName) {
  const state = { addr: undefined };
  let server;
  before(async () => {
    const bin = process.env[envName];
    assert.ok(bin, `${envName} names the server to run`);
    server = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    for await (const chunk of server.stdout) {
      out += chunk;
      const m = out.match(/listening (\S+)\n/);
      if (m) {
        state.addr = m[1];
        break;
      }
    }
    assert.ok(state.addr, "the server reported its address");
  });
  after(async () => {
    server.stdin.end();
    const [code] = await once(server, "exit");
    assert.equal(code, 0);
  });
  return state;
}
