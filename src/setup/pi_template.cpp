/*
 * Supplies, as one string, the TypeScript module that connects Pi's sessions to the velto
 * executable. On load it registers velto as an MCP server if Pi has that call, then subscribes
 * handlers, several of which start velto as a child process. The session_start and session_compact
 * handlers leave context in pendingContext under the session id; before_agent_start takes it out
 * once and adds it to the system prompt after the memory protocol. The tool_execution_end handler
 * does not wait for its hook but leaves the promise in inFlight, and session_shutdown waits for
 * those promises before it sends session-stop.
 */
#include "setup/pi.hpp"

// The extension Pi loads: written into its package directory with two constants filled in.
namespace velto::setup {

const std::string_view kPiExtensionTemplate =
    R"ts(// Velto for Pi: registers Velto's MCP server, forwards Pi's lifecycle events to `velto hook`,
// and puts the memory protocol into every system prompt. Everything Velto decides stays in the
// velto executable; this module only carries events across, and never breaks the session:
// every failure is swallowed and every child process is killed after HOOK_TIMEOUT_MS.
import { spawn, type ChildProcess } from "node:child_process";
import type { ExtensionAPI } from "@earendil-works/pi-coding-agent";

const INSTALLED_BINARY = "";
const MCP_TOOLS = "agent";
const MCP_SERVER = "velto";
const MCP_TOOL_PREFIX = "mcp__" + MCP_SERVER + "__";
const SUBAGENT_TOOLS = new Set(["subagent", "task"]);
const MIN_PROMPT_LENGTH = 10;
const MIN_CAPTURE_LENGTH = 50;
const HOOK_TIMEOUT_MS = 5000;
const HOOK_CLIENT = "pi";

const MEMORY_PROTOCOL = [
  "## Velto Persistent Memory \u2014 Protocol",
  "",
  "Velto is persistent memory. Its tools survive sessions and context compaction.",
  "",
  "### Save important work",
  "",
  "Call `mem_save` immediately after you complete a bug fix, make an architecture or design decision, discover a " +
    "non-obvious constraint, change configuration or establish a reusable convention. Give it a short, searchable " +
    "title and structure the content as What, Why, Where and Learned. Reuse a `topic_key` to revise an evolving " +
    "decision instead of inserting a near duplicate; call `mem_suggest_topic_key` when unsure.",
  "",
  "### Recall before acting",
  "",
  "When prior work may be relevant, call `mem_search` with the words of the thing asked about, then " +
    "`mem_get_observation` when you need the complete observation. `mem_context` answers a different question: " +
    "everything a project holds. A session opens with it where hooks are installed, so call it when the session " +
    "did not open with one, when it was lost, or for another project, not as the first step of looking something up.",
  "",
  "### Projects",
  "",
  "Every response says which project it used and why, in `project` and `project_source`. If a write fails with " +
    "`ambiguous_project`, ask the user which project it belongs to, then retry with their choice plus " +
    "`project_choice_reason=user_selected_after_ambiguous_project` and the `recovery_token` from that error. " +
    "Never guess.",
  "",
  "### Close sessions",
  "",
  "Before saying the work is done, call `mem_session_summary` with the goal, discoveries, accomplishments, next " +
    "steps and relevant files.",
].join("\n");

const TOOL_NAMING =
  "In this session Velto's tools are named " + MCP_TOOL_PREFIX + " followed by the tool's name: `mem_save` is `" +
  MCP_TOOL_PREFIX + "mem_save`.";

type Payload = Record<string, unknown>;
type HookAnswer = {
  hookSpecificOutput?: { hookEventName?: unknown; additionalContext?: unknown };
  systemMessage?: unknown;
};
export type HookAttempt = { ok: boolean; output: HookAnswer };

type SessionContext = {
  cwd?: string;
  sessionManager?: { getSessionId?: () => unknown };
  ui?: { notify?: (message: string, level: string) => unknown };
};
type PromptOptions = { appendSystemPrompt?: string };

export function veltoBinary(): string {
  const fromEnv = process.env.VELTO_BIN;
  if (fromEnv !== undefined) return fromEnv;
  // Widened to string: once setup fills it in, the constant's literal type would make this test moot.
  const installed: string = INSTALLED_BINARY;
  return installed !== "" ? installed : "velto";
}

export async function piVersion(): Promise<string | undefined> {
  try {
    const pi: { VERSION?: unknown } = await import("@earendil-works/pi-coding-agent");
    const version = pi.VERSION;
    return typeof version === "string" && version.trim() !== "" ? version : undefined;
  } catch {
    return undefined;
  }
}

function versionParts(version: string): number[] | undefined {
  const parts: number[] = [];
  for (const part of version.split(".")) {
    const digits = /^[0-9]+/.exec(part);
    if (!digits) return undefined;
    parts.push(Number.parseInt(digits[0], 10));
  }
  return parts;
}

// Pi defers loading a server's tools from 1.2.0 on; earlier versions only know direct exposure.
export function exposureFor(version: string | undefined): "deferred" | "direct" {
  if (version === undefined) return "direct";
  const have = versionParts(version);
  const want = versionParts("1.2.0");
  if (!have || !want) return "direct";
  for (let i = 0; i < Math.max(have.length, want.length); i++) {
    const a = have[i] ?? 0;
    const b = want[i] ?? 0;
    if (a !== b) return a > b ? "deferred" : "direct";
  }
  return "deferred";
}

export function attemptHook(event: string, payload: Payload): Promise<HookAttempt> {
  return new Promise((resolve) => {
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const settle = (attempt: HookAttempt) => {
      if (settled) return;
      settled = true;
      if (timer !== undefined) clearTimeout(timer);
      resolve(attempt);
    };
    let child: ChildProcess;
    try {
      child = spawn(veltoBinary(), ["hook", event], {
        stdio: ["pipe", "pipe", "ignore"],
        env: { ...process.env, VELTO_HOOK_CLIENT: HOOK_CLIENT },
      });
    } catch {
      settle({ ok: false, output: {} });
      return;
    }
    let stdout = "";
    child.stdout?.setEncoding("utf8");
    child.stdout?.on("data", (chunk: string) => {
      stdout += chunk;
    });
    // A child that stops reading must not raise an uncaught error inside Pi.
    child.stdin?.on("error", () => {});
    timer = setTimeout(() => {
      try {
        child.kill("SIGKILL");
      } catch {
        // already gone
      }
    }, HOOK_TIMEOUT_MS);
    child.on("error", () => settle({ ok: false, output: {} }));
    child.on("close", (code: number | null) => {
      if (stdout.trim() === "") {
        settle({ ok: code === 0, output: {} });
        return;
      }
      try {
        const parsed: unknown = JSON.parse(stdout);
        const output = parsed !== null && typeof parsed === "object" ? (parsed as HookAnswer) : {};
        settle({ ok: code === 0, output });
      } catch {
        settle({ ok: false, output: {} });
      }
    });
    try {
      child.stdin?.end(JSON.stringify(payload));
    } catch {
      // the error listener above has it
    }
  });
}

async function runHook(event: string, payload: Payload): Promise<HookAnswer> {
  return (await attemptHook(event, payload)).output;
}

function runVelto(args: string[], cwd: string | undefined): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const settle = (ok: boolean) => {
      if (settled) return;
      settled = true;
      if (timer !== undefined) clearTimeout(timer);
      resolve(ok);
    };
    let child: ChildProcess;
    try {
      child = spawn(veltoBinary(), args, { cwd, stdio: "ignore" });
    } catch {
      settle(false);
      return;
    }
    timer = setTimeout(() => {
      try {
        child.kill("SIGKILL");
      } catch {
        // already gone
      }
    }, HOOK_TIMEOUT_MS);
    child.on("error", () => settle(false));
    child.on("close", (code: number | null) => settle(code === 0));
  });
}

type TextPart = { type?: unknown; text?: unknown };

export function resultText(result: unknown): string {
  if (typeof result === "string") return result;
  if (result === undefined || result === null) return "";
  if (typeof result === "object") {
    const content = (result as { content?: unknown }).content;
    if (Array.isArray(content)) {
      return content
        .filter((part: unknown): part is TextPart => part !== null && typeof part === "object")
        .filter((part) => part.type === "text" && typeof part.text === "string")
        .map((part) => part.text as string)
        .join("\n");
    }
  }
  try {
    return JSON.stringify(result) ?? "";
  } catch {
    return "";
  }
}

export function summaryTitle(summary: string): string {
  let title = "Pi compaction summary";
  for (const line of summary.split("\n")) {
    const trimmed = line.trim();
    if (trimmed !== "" && !trimmed.startsWith("#")) {
      title = trimmed;
      break;
    }
  }
  return title.replace(/\s+/g, " ").slice(0, 100);
}

function additionalContext(answer: HookAnswer): string {
  const context = answer.hookSpecificOutput?.additionalContext;
  return typeof context === "string" ? context.trim() : "";
}

function sessionId(ctx: SessionContext | undefined): string {
  try {
    const id = ctx?.sessionManager?.getSessionId?.();
    return typeof id === "string" ? id.trim() : "";
  } catch {
    return "";
  }
}

function appendPromptSection(options: PromptOptions, section: string): void {
  const old = options.appendSystemPrompt;
  if (typeof old === "string" && old.includes(section)) return;
  options.appendSystemPrompt = typeof old === "string" && old !== "" ? old + "\n\n" + section : section;
}

// Every handler swallows its own failures: Pi's session must go on whatever Velto does.
function guarded<E, R>(fallback: R, handler: (event: E, ctx: SessionContext) => Promise<R>) {
  return async (event: E, ctx: SessionContext): Promise<R> => {
    try {
      return await handler(event, ctx);
    } catch {
      return fallback;
    }
  };
}

type ToolCallEvent = { toolName?: unknown; input?: Record<string, unknown> };
type InputEvent = { source?: unknown; streamingBehavior?: unknown };
type SessionStartEvent = { reason?: unknown };
type AgentStartEvent = { prompt?: unknown; systemPrompt?: unknown; systemPromptOptions?: unknown };
type ToolEndEvent = { toolName?: unknown; result?: unknown };
type CompactEvent = { compactionEntry?: { summary?: unknown } };
type ShutdownEvent = { reason?: unknown };

export default async function velto(pi: ExtensionAPI): Promise<void> {
  const pendingContext = new Map<string, string>();
  const inFlight = new Set<Promise<unknown>>();
  let lastInputSource: unknown;
  // Older Pi releases lack some of these calls: each is looked up first, and what is missing is
  // skipped (the hooks forward without the server, the server works without the events).
  const calls = pi as unknown as Record<string, unknown>;
  const has = (name: string): boolean => typeof calls[name] === "function";
  const call = (name: string, ...args: unknown[]): unknown => (calls[name] as Function).apply(pi, args);

  if (has("registerMcpServer")) {
    const config = {
      command: veltoBinary(),
      args: ["mcp", "--tools=" + MCP_TOOLS],
      exposure: exposureFor(await piVersion()),
      description: "Velto persistent memory: save and recall decisions, fixes and conventions across sessions",
    };
    try {
      call("registerMcpServer", MCP_SERVER, config);
    } catch {
      // this Pi would not take the server
    }
  }
  const allTools = (): { name?: unknown; parameters?: unknown }[] => {
    const tools = has("getAllTools") ? call("getAllTools") : undefined;
    return Array.isArray(tools) ? tools : [];
  };
  const subscribe = (event: string, handler: (event: never, ctx: never) => unknown): void => {
    if (!has("on")) return;
    try {
      call("on", event, handler);
    } catch {
      // an event this Pi does not know
    }
  };

  subscribe(
    "tool_call",
    guarded(undefined, async (event: ToolCallEvent, ctx) => {
      const name = event.toolName;
      if (typeof name !== "string" || !name.startsWith(MCP_TOOL_PREFIX)) return undefined;
      const id = sessionId(ctx);
      const input = event.input;
      if (id === "" || input === null || typeof input !== "object" || "session_id" in input) return undefined;
      const tool = allTools().find((t) => t.name === name);
      const properties = (tool?.parameters as { properties?: unknown } | undefined)?.properties;
      if (properties !== null && typeof properties === "object" && "session_id" in properties) input.session_id = id;
      return undefined;
    }),
  );

  subscribe(
    "input",
    guarded({ action: "continue" }, async (event: InputEvent) => {
      if (event.streamingBehavior === undefined) lastInputSource = event.source;
      return { action: "continue" };
    }),
  );

  subscribe(
    "session_start",
    guarded(undefined, async (event: SessionStartEvent, ctx) => {
      const id = sessionId(ctx);
      if (id === "") return undefined;
      const answer = await runHook("session-start", {
        session_id: id,
        cwd: ctx.cwd,
        without_directive: true,
        transient_hints: true,
      });
      const context = additionalContext(answer);
      // A reload keeps the transcript, which already holds the opening context.
      if (context !== "" && event.reason !== "reload") pendingContext.set(id, context);
      return undefined;
    }),
  );

  subscribe(
    "before_agent_start",
    guarded(undefined, async (event: AgentStartEvent, ctx) => {
      const source = lastInputSource;
      lastInputSource = undefined;
      const id = sessionId(ctx);
      let hint = "";
      const prompt = typeof event.prompt === "string" ? event.prompt.trim() : "";
      if (id !== "" && source !== "extension" && prompt.length > MIN_PROMPT_LENGTH) {
        const answer = await runHook("user-prompt-submit", {
          session_id: id,
          cwd: ctx.cwd,
          prompt: event.prompt,
          transient_hints: true,
        });
        hint = additionalContext(answer);
      }
      let section = MEMORY_PROTOCOL + "\n\n" + TOOL_NAMING;
      const pending = pendingContext.get(id);
      if (pending !== undefined) {
        pendingContext.delete(id);
        section += "\n\n" + pending;
      }
      if (hint !== "") section += "\n\n" + hint;
      const options = event.systemPromptOptions;
      if (options !== null && typeof options === "object" && !Array.isArray(options)) {
        appendPromptSection(options as PromptOptions, section);
        return undefined;
      }
      const base = typeof event.systemPrompt === "string" ? event.systemPrompt : "";
      return { systemPrompt: base !== "" ? base + "\n\n" + section : section };
    }),
  );

  subscribe(
    "tool_execution_end",
    guarded(undefined, async (event: ToolEndEvent, ctx) => {
      const id = sessionId(ctx);
      const name = event.toolName;
      if (id === "" || typeof name !== "string" || !SUBAGENT_TOOLS.has(name.toLowerCase())) return undefined;
      const text = resultText(event.result);
      if (text.length <= MIN_CAPTURE_LENGTH) return undefined;
      const run: Promise<unknown> = attemptHook("subagent-stop", {
        session_id: id,
        cwd: ctx.cwd,
        stdout: text,
        source: name,
      }).finally(() => inFlight.delete(run));
      inFlight.add(run);
      return undefined;
    }),
  );

  subscribe(
    "session_compact",
    guarded(undefined, async (event: CompactEvent, ctx) => {
      const id = sessionId(ctx);
      if (id === "") return undefined;
      const raw = event.compactionEntry?.summary;
      const summary = typeof raw === "string" ? raw.trim() : "";
      // Options go before "--" so that a summary starting with "-" is never read as one.
      const saved =
        summary === ""
          ? true
          : await runVelto(
              ["save", "--type", "session_summary", "--session", id, "--", summaryTitle(summary), summary],
              ctx.cwd,
            );
      const attempt = await attemptHook("post-compaction", {
        session_id: id,
        cwd: ctx.cwd,
        summary_stored: summary !== "" && saved,
        transient_hints: true,
      });
      const notices: string[] = [];
      if (!saved)
        notices.push(
          "Velto could not store the summary of the compaction that just happened, so the context below does not " +
            "include it. Call the Velto session summary tool with what was done so far.",
        );
      if (!attempt.ok) notices.push("Velto could not recover this project's context after the compaction.");
      if (notices.length > 0) {
        try {
          ctx.ui?.notify?.(notices.join(" "), "warning");
        } catch {
          // the notice is a courtesy
        }
      }
      const context = [...notices, additionalContext(attempt.output)].filter((part) => part !== "").join("\n\n");
      if (context !== "") pendingContext.set(id, context);
      return undefined;
    }),
  );

  subscribe(
    "session_shutdown",
    guarded(undefined, async (event: ShutdownEvent, ctx) => {
      // Pi rebuilds the extension on a reload with the same session still running.
      if (event.reason === "reload") return undefined;
      const id = sessionId(ctx);
      pendingContext.delete(id);
      await Promise.allSettled([...inFlight]);
      if (id !== "") await runHook("session-stop", { session_id: id, cwd: ctx.cwd });
      return undefined;
    }),
  );
}
)ts";

}  // namespace velto::setup
