// The chat endpoint as the official OpenAI client sees it, against each kind of
// fake model service behind the router.
import { test } from "node:test";
import { useHelperServer } from "./helper_server.mjs";
import assert from "node:assert/strict";
import OpenAI from "openai";

const server = useHelperServer("PELKO_E2E_ROUTER_SERVER");
// The router's wait for an answer as the helper server sets it: 5 s, stretched as the
// sanitizer presets stretch every test's waits.
const timeScale = Number(process.env.PELKO_TEST_TIME_SCALE) >= 1 ? Number(process.env.PELKO_TEST_TIME_SCALE) : 1;
const answerWait = `${5 * timeScale}s`;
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

// The streamed answer's text, or the error that ended it together with the text before it.
async function read(stream) {
  let text = "";
  const finish = [];
  try {
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? "";
      if (chunk.choices[0]?.finish_reason) finish.push(chunk.choices[0].finish_reason);
    }
  } catch (error) {
    return { text, finish, error };
  }
  return { text, finish };
}

// What the client sees of a request that fails before anything was relayed: the whole
// and the streamed request alike are a 502 with the provider's text.
async function refusal(prompt, stream) {
  try {
    const answer = await ask(prompt, stream);
    return { answered: stream ? await read(answer) : answer };
  } catch (err) {
    assert.ok(err instanceof OpenAI.APIError, String(err));
    assert.equal(err.status, 502, String(err));
    return { text: err.error };
  }
}

async function bothRefused(prompt, pattern) {
  const [whole, streamed] = await Promise.all([refusal(prompt, false), refusal(prompt, true)]);
  assert.match(String(whole.text), pattern, `whole "${prompt}": ${JSON.stringify(whole)}`);
  assert.match(String(streamed.text), pattern, `streamed "${prompt}": ${JSON.stringify(streamed)}`);
  return { whole: whole.text, streamed: streamed.text };
}

const upstream = (kind) => (kind === "openai" ? "API error 200 from \\S+: " : "Ollama API error 200: ");

for (const kind of ["openai", "ollama"]) {
  test(`${kind}: a stream that fails after it started raises in the client after its first words`, async () => {
    await activate(kind);
    const reading = kind === "openai" ? "reading SSE stream: " : "reading Ollama NDJSON stream: ";
    const cases = [
      ["cut", new RegExp(`^${reading}`)],
      ["long line", new RegExp(`^${reading}.*line longer than 1048576 bytes`)],
      ["refuse midway", new RegExp(`^${upstream(kind)}\\{"error":`)],
    ];
    for (const [prompt, pattern] of cases) {
      const got = await read(await ask(prompt, true));
      assert.equal(got.text, `${kind} heard `, prompt);
      assert.ok(got.error instanceof OpenAI.APIError, `${prompt}: ${got.error}`);
      assert.equal(got.error.error.type, "provider_error");
      assert.match(got.error.error.message, pattern, prompt);
    }
  });

  test(`${kind}: an error object or a page under 200 is a 502 with the service's text`, async () => {
    await activate(kind);
    const refused = await bothRefused("refuse", new RegExp(`^${upstream(kind)}\\{"error":`));
    assert.equal(refused.whole, refused.streamed);
    const page = kind === "openai" ? "decoding response: " : "decoding Ollama response: ";
    const portal = await bothRefused("captive portal", new RegExp(`^${page}`));
    assert.equal(portal.whole, portal.streamed);
  });

  test(`${kind}: the wait for an answer is bounded, a flowing stream is not`, async () => {
    await activate(kind);
    const sending = kind === "openai" ? "sending stream request to" : "sending stream request to Ollama";
    const reading = kind === "openai" ? "reading SSE stream: " : "reading Ollama NDJSON stream: ";
    await Promise.all([
      (async () => {
        const { streamed } = await bothRefused("slow head", /^sending (stream )?request to /);
        assert.match(streamed, new RegExp(`^${sending} \\S+: Post "\\S+": no answer within ${answerWait}$`));
      })(),
      (async () => {
        const silent = await refusal("silence", true);
        assert.equal(silent.text, `${reading}no first chunk within ${answerWait}`);
      })(),
      (async () => {
        const flowing = await read(await ask("slow flow", true));
        assert.equal(flowing.error, undefined);
        assert.equal(flowing.text, `${kind} heard: slow flow`);
      })(),
    ]);
  });
}

test("openai: event lines ended by a bare CR, and a whole answer to a stream request, are relayed", async () => {
  await activate("openai");
  const cr = await read(await ask("bare cr", true));
  assert.equal(cr.error, undefined);
  assert.equal(cr.text, "openai heard: bare cr");
  assert.deepEqual(cr.finish, ["stop"]);
  const whole = await read(await ask("whole answer", true));
  assert.equal(whole.error, undefined);
  assert.equal(whole.text, "openai heard: whole answer");
  assert.deepEqual(whole.finish, ["stop"]);
});

test("gemini: every failure is a 502 with its text, streamed as well as whole", async () => {
  await activate("gemini");
  const cases = [
    ["quota", /^Gemini API error 429: \{"error":\{"code":429,"message":"Resource has been exhausted"\}\}$/],
    ["down", /^Gemini API error 500: /],
    ["garbage", /^decoding Gemini response: /],
    ["cut body", /^decoding Gemini response: /],
    ["huge", /^decoding Gemini response: response body larger than 67108864 bytes$/],
    ["stall", /^sending request to Gemini: /],
    ["blocked", /^Gemini blocked the prompt: SAFETY$/],
    ["refuse", /^Gemini API error 200: \{"error":\{"code":400,"message":"API key not valid"/],
  ];
  await Promise.all(
    cases.map(async ([prompt, pattern]) => {
      const { whole, streamed } = await bothRefused(prompt, pattern);
      if (prompt !== "stall") assert.equal(whole, streamed, prompt);
    }),
  );
});

test("gemini: a streamed answer keeps the finish reason of the whole one", async () => {
  await activate("gemini");
  for (const [prompt, reason] of [["safety", "content_filter"], ["max tokens", "length"], ["hi", "stop"]]) {
    const whole = await ask(prompt);
    assert.equal(whole.choices[0].finish_reason, reason, prompt);
    const streamed = await read(await ask(prompt, true));
    assert.equal(streamed.text, `gemini heard: ${prompt}`);
    assert.deepEqual(streamed.finish, [reason], prompt);
  }
});
