// The real executable on the headless desktop, started and stopped by process id.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import net from "node:net";

// A TCP port on 127.0.0.1 that nothing listens on right now.
export async function freePort() {
  const probe = net.createServer();
  probe.listen(0, "127.0.0.1");
  await once(probe, "listening");
  const { port } = probe.address();
  probe.close();
  await once(probe, "close");
  return port;
}

// Starts build/bin/pelko (named by PELKO_BINARY) on `port` with the headless desktop
// configured by `headless`, and resolves once it says "Press Ctrl+C to stop.".
export async function startPelko(port, headless = {}) {
  const bin = process.env.PELKO_BINARY;
  assert.ok(bin, "PELKO_BINARY names the executable");
  const child = spawn(bin, [`-port=${port}`, "-open-browser=false", "-shm=false"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, PELKO_DESKTOP: "headless", PELKO_HEADLESS: JSON.stringify(headless) },
  });
  const p = { child, stdout: "", stderr: "" };
  child.stderr.on("data", (d) => (p.stderr += d));
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      p.stdout += d;
      if (p.stdout.includes("\nPress Ctrl+C to stop.\n")) resolve();
    });
    child.once("exit", (code) => reject(new Error(`pelko ended (${code}):\n${p.stdout}\n${p.stderr}`)));
  });
  return p;
}

// Stops it with SIGTERM and checks the orderly end.
export async function stopPelko(p) {
  if (p.child.exitCode !== null) return;
  const exited = once(p.child, "exit");
  p.child.kill("SIGTERM");
  const [code] = await exited;
  assert.equal(code, 0, `pelko's exit status; stdout:\n${p.stdout}\nstderr:\n${p.stderr}`);
  assert.ok(p.stdout.endsWith("Bye!\n"), p.stdout);
}
