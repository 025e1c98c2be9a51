// The Velto extension for Pi, compiled from the text setup writes, against a fake Pi and a fake
// velto (fake-velto, which logs each run and answers as FAKE_MODE says).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync, mkdtempSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";

import velto, * as ext from "./out/velto.js";
import * as template from "./out/template.js";

const here = new URL(".", import.meta.url).pathname;
const fakeVelto = join(here, "fake-velto");
const logDir = mkdtempSync(join(tmpdir(), "velto-pi-"));
let logCount = 0;

// Each test gets a log of its own, the fake velto in VELTO_BIN and a normal answer.
function freshRun(mode = "ok", reply = {}) {
  process.env.FAKE_LOG = join(logDir, `log-${++logCount}`);
  process.env.VELTO_BIN = fakeVelto;
  process.env.FAKE_MODE = mode;
  process.env.FAKE_REPLY = JSON.stringify(reply);
  delete process.env.FAKE_SAVE_STATUS;
}

// One entry per run of the fake velto: argv, VELTO_HOOK_CLIENT, the directory and standard input.
function runs() {
  if (!existsSync(process.env.FAKE_LOG)) return [];
  return readFileSync(process.env.FAKE_LOG, "utf8")
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => {
      const [argv, client, cwd, stdin] = line.split("\t");
      return { argv, client, cwd, input: stdin ? JSON.parse(stdin) : undefined };
    });
}

function contextAnswer(text) {
  return { hookSpecificOutput: { hookEventName: "x", additionalContext: `  ${text}  ` } };
}

// `without` names calls of Pi's interface this Pi lacks, as older releases do.
async function loadedExtension(without = []) {
  const handlers = {};
  const servers = [];
  const notices = [];
  const pi = {
    tools: [],
    registerMcpServer(name, config) {
      servers.push({ name, config });
    },
    on(event, handler) {
      handlers[event] = handler;
    },
    getAllTools() {
      return this.tools;
    },
  };
  for (const name of without) delete pi[name];
  await velto(pi);
  const ctx = (id) => ({
    cwd: here,
    sessionManager: { getSessionId: () => id },
    ui: { notify: (message, level) => notices.push([message, level]) },
  });
  return { pi, handlers, servers, notices, ctx };
}

test("the executable: VELTO_BIN, then the installed path, then velto from the PATH", () => {
  process.env.VELTO_BIN = "/from/env";
  assert.equal(ext.veltoBinary(), "/from/env");
  assert.equal(template.veltoBinary(), "/from/env");
  delete process.env.VELTO_BIN;
  assert.equal(ext.veltoBinary(), fakeVelto + "-installed");
  assert.equal(template.veltoBinary(), "velto");
});

test("exposure by Pi version", () => {
  const table = [
    ["1.2.0", "deferred"],
    ["1.10.0", "deferred"],
    ["2", "deferred"],
    ["1.2", "deferred"],
    ["1.1.9", "direct"],
    ["1.x.0", "direct"],
    [undefined, "direct"],
  ];
  for (const [version, want] of table) assert.equal(ext.exposureFor(version), want, String(version));
});

test("result text and summary titles", () => {
  assert.equal(ext.resultText("plain"), "plain");
  assert.equal(ext.resultText(null), "");
  assert.equal(
    ext.resultText({ content: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: 3 }, { type: "text", text: "b" }] }),
    "a\nb",
  );
  assert.equal(ext.resultText({ n: 1 }), '{"n":1}');
  assert.equal(ext.summaryTitle("# Heading\n\n  first   real\tline \nsecond"), "first real line");
  assert.equal(ext.summaryTitle("# only a heading\n   \n"), "Pi compaction summary");
  // 100 UTF-16 code units, as TypeScript counts a string.
  assert.equal(ext.summaryTitle("\u{1F600}".repeat(60)).length, 100);
});

test("a hook runs velto hook EVENT as the pi client and reads its answer", async () => {
  freshRun("ok", contextAnswer("ctx"));
  const attempt = await ext.attemptHook("session-start", { session_id: "s1" });
  assert.equal(attempt.ok, true);
  assert.equal(attempt.output.hookSpecificOutput.additionalContext, "  ctx  ");
  const [run] = runs();
  assert.equal(run.argv, "hook session-start");
  assert.equal(run.client, "pi");
  assert.deepEqual(run.input, { session_id: "s1" });
});

test("a failing, garbled or missing velto never throws", async () => {
  for (const mode of ["fail", "garbage"]) {
    freshRun(mode);
    assert.deepEqual(await ext.attemptHook("session-stop", {}), { ok: false, output: {} }, mode);
  }
  freshRun();
  process.env.VELTO_BIN = join(here, "no-such-velto");
  assert.deepEqual(await ext.attemptHook("session-stop", {}), { ok: false, output: {} });
  const { handlers, ctx } = await loadedExtension();
  await handlers.session_start({}, ctx("s"));
  await handlers.session_compact({ compactionEntry: { summary: "x" } }, ctx("s"));
  await handlers.session_shutdown({}, ctx("s"));
});

test("a hook that never exits is killed after five seconds", async () => {
  freshRun("sleep");
  const started = Date.now();
  const attempt = await ext.attemptHook("user-prompt-submit", {});
  const took = Date.now() - started;
  assert.equal(attempt.ok, false);
  assert.ok(took >= 4900 && took < 15000, `took ${took} ms`);
});

test("registration and the opening context, kept for the first turn unless the session reloaded", async () => {
  freshRun("ok", contextAnswer("opening context"));
  const { handlers, servers, ctx } = await loadedExtension();
  assert.deepEqual(servers, [
    {
      name: "velto",
      config: {
        command: fakeVelto,
        args: ["mcp", "--tools=agent"],
        exposure: "deferred",
        description: "Velto persistent memory: save and recall decisions, fixes and conventions across sessions",
      },
    },
  ]);
  await handlers.session_start({ reason: "startup" }, ctx(" s1 "));
  assert.deepEqual(runs()[0].input, { session_id: "s1", cwd: here, without_directive: true, transient_hints: true });
  freshRun();
  const first = await handlers.before_agent_start({ prompt: "short", systemPrompt: "base" }, ctx("s1"));
  assert.ok(first.systemPrompt.startsWith("base\n\n## Velto Persistent Memory \u2014 Protocol"));
  assert.ok(first.systemPrompt.includes("mcp__velto__mem_save"));
  assert.ok(first.systemPrompt.endsWith("\n\nopening context"));
  const second = await handlers.before_agent_start({ prompt: "short", systemPrompt: "" }, ctx("s1"));
  assert.ok(!second.systemPrompt.includes("opening context"));
  assert.ok(second.systemPrompt.startsWith("## Velto"));
  assert.equal(runs().length, 0);

  freshRun("ok", contextAnswer("again"));
  await handlers.session_start({ reason: "reload" }, ctx("s1"));
  const afterReload = await handlers.before_agent_start({ prompt: "", systemPrompt: "" }, ctx("s1"));
  assert.ok(!afterReload.systemPrompt.includes("again"));
});

test("a Pi without some of the calls still starts the extension, and the hooks still forward", async () => {
  freshRun("ok", contextAnswer("opening context"));
  const { handlers, servers, ctx } = await loadedExtension(["registerMcpServer", "getAllTools"]);
  assert.deepEqual(servers, []);
  await handlers.session_start({ reason: "startup" }, ctx("s1"));
  assert.equal(runs()[0].argv, "hook session-start");
  const first = await handlers.before_agent_start({ prompt: "", systemPrompt: "" }, ctx("s1"));
  assert.ok(first.systemPrompt.endsWith("\n\nopening context"));
  const input = { title: "t" };
  await handlers.tool_call({ toolName: "mcp__velto__mem_save", input }, ctx("s1"));
  assert.deepEqual(input, { title: "t" });
  // Calls that throw, or a Pi with nothing to subscribe to, do not stop it either.
  const refusing = () => {
    throw new Error("not in this release");
  };
  await velto({ registerMcpServer: refusing, on: refusing, getAllTools: refusing });
  await velto({});
});

test("prompts longer than ten characters from the user reach the prompt hook", async () => {
  freshRun("ok", contextAnswer("a hint"));
  const { handlers, ctx } = await loadedExtension();
  await handlers.input({ source: "interactive" }, ctx("s"));
  await handlers.before_agent_start({ prompt: "  0123456789  " }, ctx("s"));
  assert.equal(runs().length, 0);
  assert.deepEqual(await handlers.input({ source: "extension" }, ctx("s")), { action: "continue" });
  await handlers.before_agent_start({ prompt: "0123456789A" }, ctx("s"));
  assert.equal(runs().length, 0);
  await handlers.input({ source: "interactive" }, ctx("s"));
  const options = {};
  const answer = await handlers.before_agent_start({ prompt: "0123456789A", systemPromptOptions: options }, ctx("s"));
  assert.equal(answer, undefined);
  assert.deepEqual(runs()[0].input, { session_id: "s", cwd: here, prompt: "0123456789A", transient_hints: true });
  assert.ok(options.appendSystemPrompt.endsWith("\n\na hint"));
  // The same section added again leaves one copy.
  options.appendSystemPrompt = "mine";
  freshRun();
  await handlers.before_agent_start({ prompt: "", systemPromptOptions: options }, ctx("s"));
  const once = options.appendSystemPrompt;
  await handlers.before_agent_start({ prompt: "", systemPromptOptions: options }, ctx("s"));
  assert.equal(options.appendSystemPrompt, once);
  assert.ok(once.startsWith("mine\n\n## Velto"));
});

test("velto's tool calls get the session id where the tool takes one", async () => {
  freshRun();
  const { pi, handlers, ctx } = await loadedExtension();
  pi.tools = [
    { name: "mcp__velto__mem_save", parameters: { properties: { session_id: {}, title: {} } } },
    { name: "mcp__velto__mem_search", parameters: { properties: { query: {} } } },
  ];
  const save = { toolName: "mcp__velto__mem_save", input: { title: "t" } };
  const search = { toolName: "mcp__velto__mem_search", input: { query: "q" } };
  const given = { toolName: "mcp__velto__mem_save", input: { session_id: "mine" } };
  for (const event of [save, search, given]) await handlers.tool_call(event, ctx("s9"));
  assert.equal(save.input.session_id, "s9");
  assert.equal("session_id" in search.input, false);
  assert.equal(given.input.session_id, "mine");
});

test("sub-agent reports over fifty characters are captured, and shutdown waits for them", async () => {
  freshRun();
  const { handlers, ctx } = await loadedExtension();
  await handlers.tool_execution_end({ toolName: "Task", result: "x".repeat(50) }, ctx("s"));
  await handlers.tool_execution_end({ toolName: "Task", result: { content: [{ type: "text", text: "y".repeat(51) }] } }, ctx("s"));
  await handlers.tool_execution_end({ toolName: "read", result: "z".repeat(80) }, ctx("s"));
  await handlers.session_shutdown({ reason: "reload" }, ctx("s"));
  await handlers.session_shutdown({ reason: "quit" }, ctx("s"));
  const seen = runs();
  assert.deepEqual(
    seen.map((r) => r.argv),
    ["hook subagent-stop", "hook session-stop"],
  );
  assert.deepEqual(seen[0].input, { session_id: "s", cwd: here, stdout: "y".repeat(51), source: "Task" });
});

test("a compaction saves its summary first, and says so when it could not", async () => {
  freshRun("ok", contextAnswer("recovered"));
  const { handlers, notices, ctx } = await loadedExtension();
  await handlers.session_compact({ compactionEntry: { summary: "  -starts with a dash " } }, ctx("s"));
  let seen = runs();
  assert.equal(seen[0].argv, "save --type session_summary --session s -- -starts with a dash -starts with a dash");
  assert.equal(seen[0].cwd, here.replace(/\/$/, ""));
  assert.equal(seen[1].argv, "hook post-compaction");
  assert.deepEqual(seen[1].input, { session_id: "s", cwd: here, summary_stored: true, transient_hints: true });
  assert.deepEqual(notices, []);

  freshRun("ok", contextAnswer("recovered"));
  await handlers.session_compact({ compactionEntry: {} }, ctx("s"));
  seen = runs();
  assert.deepEqual(seen.map((r) => r.argv), ["hook post-compaction"]);
  assert.equal(seen[0].input.summary_stored, false);

  freshRun("ok", contextAnswer("recovered"));
  process.env.FAKE_SAVE_STATUS = "1";
  await handlers.session_compact({ compactionEntry: { summary: "a summary" } }, ctx("s2"));
  assert.equal(runs()[1].input.summary_stored, false);
  assert.equal(notices.length, 1);
  assert.equal(notices[0][1], "warning");
  assert.ok(notices[0][0].startsWith("Velto could not store the summary"));
  const turn = await handlers.before_agent_start({ prompt: "", systemPrompt: "" }, ctx("s2"));
  assert.ok(turn.systemPrompt.endsWith("Call the Velto session summary tool with what was done so far.\n\nrecovered"));
});
