// The chat endpoint as the official OpenAI client sees it, against each kind of
// fake model service behind the router.
import { test } from "node:test";
import { useHelperServer } from "./helper_server.mjs";
import assert from "node:assert/strict";
import OpenAI from "openai";

const server = useHelperServer("PELKO_E2E_ROUTER_SERVER");
// Made once the helper server has reported its address.
let openai;
const client = () =>
  (openai ??= new OpenAI({ baseURL: `http://${server.addr}/v1`, apiKey: "unused", maxRetries: 0 }));

// Makes `name` the active provider through the configuration API.
async function activate(name) {
  const res = await fetch(`http://${server.addr}/api/config/providers/${name}`, { method: "PATCH" });
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { name, status: "activated" });
}

const ask = (prompt, stream = false) =>
  client().chat.completions.create({
    model: "any-model",
    messages: [{ role: "user", content: prompt }],
    stream,
  });

for (const kind of ["openai", "gemini", "ollama"]) {
  test(`${kind}: the whole answer and the streamed one carry the service's text`, async () => {
    await activate(kind);
    const prompt = `what is on screen ${Math.random().toString(36).slice(2)}`;
    const want = `${kind} heard: ${prompt}`;

    const whole = await ask(prompt);
    assert.equal(whole.object, "chat.completion");
    assert.equal(whole.choices[0].message.content, want);

    const stream = await ask(prompt, true);
    let text = "";
    let chunks = 0;
    for await (const chunk of stream) {
      chunks++;
      text += chunk.choices[0]?.delta?.content ?? "";
    }
    assert.equal(text, want);
    assert.ok(kind === "gemini" ? chunks === 1 : chunks > 1, `${chunks} chunks`);
  });
}

test("an upstream error reaches the client as 502 with the provider's text", async () => {
  await activate("broken");
  try {
    for (const stream of [false, true]) {
      await assert.rejects(ask("hi", stream), (err) => {
        assert.ok(err instanceof OpenAI.APIError, String(err));
        assert.equal(err.status, 502);
        assert.match(err.error, /^API error 429 from http:\/\/127\.0\.0\.1:\d+\/v1\/chat\/completions: /);
        assert.ok(err.error.endsWith('{"error":{"message":"rate \\"limited\\""}}'), err.error);
        return true;
      });
    }
  } finally {
    await activate("openai");
  }
});
