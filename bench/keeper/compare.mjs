// velto's mem_save and mem_context beside mcp-memory-keeper's context_save and context_search, each
// driven over stdio by the official MCP SDK client, interleaved in one run, on the same notes.
//
//   node bench/keeper/compare.mjs --velto build/release/velto --stores build/release/bench-stores
//
// The notes are those of bench_mcp_scaling's manual-save stores (it seeds them under --stores):
// the "burst" store holds the first 10,000 saved one by one over MCP, the rest imported one second
// apart, all in the project's manual-save session; the "imported" store every note imported one
// second apart. mcp-memory-keeper gets the same notes the same way: the first 10,000 saved over MCP
// with context_save, the rest written into its database one second apart. Every store is moved so
// that its newest note was made a minute ago, as right after the burst.
//
// A round times, on every size in turn, with one note that every server saves: mem_save on each
// velto store (the note deleted again after the timing, so that the store keeps its size),
// context_save, mem_context on each velto store and context_search for a word of the note, each
// round starting one call further on. Figures are medians over the rounds (--rounds, 101).
//
// --other PATH runs a second velto (another build: a speed mechanism switched off, an earlier
// commit) in the same rounds, on copies of the same stores and with the same notes, and prints its
// figures over this velto's: the ratio of the medians, and the p10–p90 of the rounds' own ratios
// (each of the other's calls over this velto's of the same round). Several builds go comma-separated
// in one --other, each as PATH or PATH#NAME, which drops the store index or kept set NAME (with
// the triggers named after it) from that build's copies first (a build that never adds it does not
// use it). --no-keeper leaves
// mcp-memory-keeper out, --context JSON gives mem_context's arguments ({} by default), and --second
// spread puts bench_mcp_scaling's spread stores (sessions over months, with their summaries) in
// the place of the imported ones.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Database from 'better-sqlite3';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const velto = resolve(args.velto ?? 'build/release/velto');
const others = (args.other ?? '')
  .split(',')
  .filter((o) => o)
  .map((o) => {
    const [path, drop] = o.split('#');
    return { path: resolve(path), drop };
  });
const other = others.length > 0;
const withKeeper = !process.argv.includes('--no-keeper');
const contextArgs = JSON.parse(args.context ?? '{}');
const second = args.second ?? 'imported';
const stores = resolve(args.stores ?? 'build/release/bench-stores');
const rounds = Number(args.rounds ?? 101);
const sizes = (args.sizes ?? '1000,10000,50000').split(',').map(Number);
const kBurst = 10000;
const seed = 49;
const version = 1; // bench/manual_save_notes.hpp's kManualSaveNotesVersion
const devNotesVersion = 3; // bench/dev_notes.hpp's kDevNotesVersion
const require = createRequire(import.meta.url);
// Resolved only when mcp-memory-keeper runs, so that --no-keeper needs it not installed.
const keeperMain = () => join(dirname(require.resolve('mcp-memory-keeper/package.json')), 'dist', 'index.js');
const scratch = mkdtempSync(join(tmpdir(), 'velto-keeper-'));

const moveToNow = (file, table, column) => {
  const db = new Database(file);
  const step = db
    .prepare(
      `SELECT CAST(round((julianday('now', '-1 minute') - julianday(max(datetime(${column})))) * 86400) AS INTEGER) AS s FROM ${table}`,
    )
    .get().s;
  if (step >= 60) db.prepare(`UPDATE ${table} SET ${column} = datetime(${column}, ?)`).run(`+${step} seconds`);
  if (step >= 60 && table === 'observations') db.prepare('UPDATE sessions SET started_at = datetime(started_at, ?)').run(`+${step} seconds`);
  db.close();
};

async function connect(command, commandArgs, cwd, env) {
  const client = new Client({ name: 'velto-bench', version: '1' });
  await client.connect(new StdioClientTransport({ command, args: commandArgs, cwd, env: { ...process.env, ...env }, stderr: 'ignore' }));
  return client;
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${JSON.stringify(result.content)}`);
  return result;
}

// A velto store of bench_mcp_scaling's, copied and moved to now, served by `velto mcp`.
async function veltoServer(shape, n, binary = velto, tag = 'velto', drop = undefined) {
  const source =
    shape === 'spread' ? join(stores, `dev-notes-v${devNotesVersion}-s${seed}-n${n}.db`) : join(stores, `${shape}-v${version}-s${seed}-n${n}`, 'velto.db');
  if (!existsSync(source)) throw new Error(`${source} is missing: run bench_mcp_scaling first, which seeds it`);
  const dir = join(scratch, `${tag}-${shape}-${n}`);
  const work = join(dir, 'bench');
  mkdirSync(work, { recursive: true });
  copyFileSync(source, join(dir, 'velto.db'));
  moveToNow(join(dir, 'velto.db'), 'observations', 'created_at');
  if (drop) {
    const db = new Database(join(dir, 'velto.db'));
    // A set the store keeps beside its schema goes whole: its triggers (named after it), then it.
    const triggers = db
      .prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, ?) = ?")
      .all(drop.length + 1, `${drop}_`);
    for (const { name } of triggers) db.exec(`DROP TRIGGER ${name}`);
    const kind = db.prepare('SELECT type FROM sqlite_master WHERE name = ?').get(drop);
    if (kind) db.exec(`DROP ${kind.type === 'index' ? 'INDEX' : 'TABLE'} ${drop}`);
    db.close();
  }
  return { client: await connect(binary, ['--data-dir', dir, 'mcp'], work, {}), dir };
}

// The notes of the burst store, in the order they were made.
function notesOf(n) {
  const db = new Database(join(stores, `burst-v${version}-s${seed}-n${n}`, 'velto.db'), { readonly: true });
  const rows = db.prepare('SELECT title, content, type FROM observations ORDER BY id').all();
  db.close();
  return rows;
}

// mcp-memory-keeper with the same notes: the burst over MCP, the rest written one second apart.
async function keeperServer(n) {
  const cached = join(stores, `keeper-0.14.1-v${version}-s${seed}-n${n}`);
  const file = join(cached, 'context.db');
  if (!existsSync(file)) {
    const building = `${cached}.building-${process.pid}`;
    rmSync(building, { recursive: true, force: true });
    mkdirSync(building, { recursive: true });
    const notes = notesOf(n);
    const burst = Math.min(n, kBurst);
    // The burst of a larger store is the whole of the burst-sized one: the same notes, saved alike.
    const burstStore = join(stores, `keeper-0.14.1-v${version}-s${seed}-n${kBurst}`, 'context.db');
    if (n > kBurst && existsSync(burstStore)) {
      copyFileSync(burstStore, join(building, 'context.db'));
    } else {
      const client = await connect(process.execPath, [keeperMain()], building, { DATA_DIR: building, HOME: building });
      for (let i = 0; i < burst; ++i) {
        await call(client, 'context_save', { key: `note-${i}`, value: `${notes[i].title}\n${notes[i].content}`, category: 'note' });
      }
      await client.close();
    }
    const db = new Database(join(building, 'context.db'));
    const session = db.prepare('SELECT session_id FROM context_items LIMIT 1').get().session_id;
    // Each row takes the sequence number the store's own trigger would give it (the session's
    // largest plus one), given here, as the trigger finds it by reading every item of the session.
    let sequence = db.prepare('SELECT COALESCE(MAX(sequence_number), 0) AS s FROM context_items WHERE session_id = ?').get(session).s;
    const insert = db.prepare(
      'INSERT INTO context_items (id, session_id, key, value, category, priority, size, channel, created_at, updated_at, ' +
        "sequence_number) VALUES (?, ?, ?, ?, 'note', 'normal', ?, 'general', datetime('now', ?), datetime('now', ?), ?)",
    );
    const rest = n - burst;
    db.transaction(() => {
      for (let i = burst; i < n; ++i) {
        const value = `${notes[i].title}\n${notes[i].content}`;
        const age = `-${kBurst + rest - (i - burst)} seconds`;
        insert.run(`imported-${i}`, session, `note-${i}`, value, Buffer.byteLength(value), age, age, ++sequence);
      }
    })();
    db.pragma('wal_checkpoint(TRUNCATE)');
    db.close();
    rmSync(cached, { recursive: true, force: true });
    renameSync(building, cached);
  }
  const dir = join(scratch, `keeper-${n}`);
  mkdirSync(dir, { recursive: true });
  copyFileSync(file, join(dir, 'context.db'));
  moveToNow(join(dir, 'context.db'), 'context_items', 'created_at');
  return { client: await connect(process.execPath, [keeperMain()], dir, { DATA_DIR: dir, HOME: dir }), dir };
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

if (args.prepare !== undefined || process.argv.includes('--prepare')) {
  // Only the stores, built and kept under --stores, so that a later run starts timing at once.
  for (const n of sizes) await (await keeperServer(n)).client.close();
  rmSync(scratch, { recursive: true, force: true });
  process.exit(0);
}

const ops = ['velto mem_save (burst)', `velto mem_save (${second})`, 'keeper context_save', 'velto mem_context (burst)',
  `velto mem_context (${second})`, 'keeper context_search'];
// Each other build's four calls, in the order of this velto's four (0, 1, 3, 4).
const otherOps = ['mem_save (burst)', `mem_save (${second})`, 'mem_context (burst)', `mem_context (${second})`];
const mine = [0, 1, 3, 4];
others.forEach((o, j) => otherOps.forEach((op) => ops.push(`other ${j + 1} ${op}`)));
const servers = [];
for (const n of sizes) {
  const s = {
    n,
    burst: await veltoServer('burst', n),
    imported: await veltoServer(second, n),
    keeper: withKeeper ? await keeperServer(n) : undefined,
    ms: ops.map(() => []),
    others: [],
  };
  for (const [j, o] of others.entries()) {
    s.others.push({
      burst: await veltoServer('burst', n, o.path, `other${j}`, o.drop),
      imported: await veltoServer(second, n, o.path, `other${j}`, o.drop),
    });
  }
  servers.push(s);
}
const words = notesOf(sizes[0]).map((note) => note.title.split(' ').filter((w) => w.length > 3)).filter((w) => w.length);
const timed = async (list, run) => {
  const t = performance.now();
  const out = await run();
  list.push(performance.now() - t);
  return out;
};
// One note a round, saved by every server: each does the same work on the same text.
const note = (r) => ({ title: `Round ${r} note ${words[(r * 7) % words.length].join(' ')}`, content: `A note saved in round ${r} to time the save: ${words[(r * 13) % words.length].join(' ')}.`, type: 'discovery' });
for (let r = 0; r < rounds; ++r) {
  const n = note(r);
  for (const s of servers) {
    const saveInto = (k, which) => async () => {
      const saved = await timed(s.ms[k], () => call(which.client, 'mem_save', n));
      const id = saved.structuredContent?.observation?.id;
      if (id === undefined) throw new Error('mem_save gave no id');
      await call(which.client, 'mem_delete', { id, expected_project: 'bench', hard_delete: true });
    };
    const steps = [
      saveInto(0, s.burst),
      saveInto(1, s.imported),
      () => timed(s.ms[3], () => call(s.burst.client, 'mem_context', contextArgs)),
      () => timed(s.ms[4], () => call(s.imported.client, 'mem_context', contextArgs)),
    ];
    if (withKeeper) {
      steps.splice(2, 0, () => timed(s.ms[2], () => call(s.keeper.client, 'context_save', { key: `round-${r}`, value: `${n.title}\n${n.content}`, category: 'note' })));
      steps.push(() => timed(s.ms[5], () => call(s.keeper.client, 'context_search', { query: words[r % words.length][0] })));
    }
    for (const [j, o] of s.others.entries()) {
      const k = 6 + 4 * j;
      steps.push(saveInto(k, o.burst), saveInto(k + 1, o.imported),
        () => timed(s.ms[k + 2], () => call(o.burst.client, 'mem_context', contextArgs)),
        () => timed(s.ms[k + 3], () => call(o.imported.client, 'mem_context', contextArgs)));
    }
    // Each round starts at the next step, so that no call always comes first, after the slowest
    // calls of the size before (a server idle longest, its caches coldest).
    for (let i = 0; i < steps.length; ++i) await steps[(i + r) % steps.length]();
  }
}
console.log(`\nOver stdio through the MCP SDK client, medians of ${rounds} interleaved rounds in ms (velto ${velto}, mcp-memory-keeper 0.14.1):\n`);
console.log(`| p50, ms | ${sizes.map((n) => `${n / 1000}k`).join(' | ')} | ${sizes.at(-1) / 1000}k / ${sizes[0] / 1000}k |`);
console.log(`|---|${sizes.map(() => '---|').join('')}---|`);
for (let k = 0; k < ops.length; ++k) {
  if (!withKeeper && (k === 2 || k === 5)) continue;
  const m = servers.map((s) => median(s.ms[k]));
  console.log(`| ${ops[k]} | ${m.map((x) => x.toFixed(2)).join(' | ')} | ${(m.at(-1) / m[0]).toFixed(2)} |`);
}
for (const k of withKeeper ? [0, 1] : []) {
  console.log(`| ${ops[k]} / keeper context_save | ${servers.map((s) => (median(s.ms[k]) / median(s.ms[2])).toFixed(2)).join(' | ')} | |`);
}
// The p-th fraction of a list's sorted values.
const quantile = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
for (const [j, o] of others.entries()) {
  console.log(`\nother ${j + 1}: ${o.path}${o.drop ? ` (its copies without ${o.drop})` : ''}; other over this velto, ratio of the medians (p10–p90 of the rounds' ratios):`);
  for (const [i, op] of otherOps.entries()) {
    const k = 6 + 4 * j + i;
    const cells = servers.map((s) => {
      const pairs = s.ms[k].map((t, r) => t / s.ms[mine[i]][r]);
      return `${(median(s.ms[k]) / median(s.ms[mine[i]])).toFixed(2)} (${quantile(pairs, 0.1).toFixed(2)}–${quantile(pairs, 0.9).toFixed(2)})`;
    });
    console.log(`| ${op} | ${cells.join(' | ')} |`);
  }
}
for (const s of servers) {
  for (const c of [s.burst, s.imported, s.keeper, ...s.others.flatMap((o) => [o.burst, o.imported])]) if (c) await c.client.close();
}
rmSync(scratch, { recursive: true, force: true });
