// The session-start hook of this velto beside other builds', in one run: each pair runs the hook of
// every build in turn (starting one build further on each pair), each on a copy of its own of the
// same bench store, and prints each other build's time over this one's: the ratio of the medians
// and the p10–p90 of the pairs' own ratios.
//
//   node bench/pairs/session_start.mjs --velto build/release/velto --other A[,B...] \
//     --stores build/release/bench-stores [--shape burst] [--sizes 1000,10000,50000] [--pairs 61]
//
// The stores are bench_mcp_scaling's manual-save ones (`scripts/bench --keeper` seeds them). Times
// are wall-clock times of the whole process, so pin the run to idle cores (taskset).
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const builds = [resolve(args.velto ?? 'build/release/velto'), ...(args.other ?? '').split(',').filter((o) => o).map((o) => resolve(o))];
const stores = resolve(args.stores ?? 'build/release/bench-stores');
const shape = args.shape ?? 'burst';
const sizes = (args.sizes ?? '1000,10000,50000').split(',').map(Number);
const pairs = Number(args.pairs ?? 61);
const version = 1; // bench/manual_save_notes.hpp's kManualSaveNotesVersion
const seed = 49;
const scratch = mkdtempSync(join(tmpdir(), 'velto-hook-pairs-'));

const runs = sizes.map((n) =>
  builds.map((binary, b) => {
    const dir = join(scratch, `${b}-${n}`);
    const work = join(dir, 'bench');
    mkdirSync(work, { recursive: true });
    copyFileSync(join(stores, `${shape}-v${version}-s${seed}-n${n}`, 'velto.db'), join(dir, 'velto.db'));
    const payload = JSON.stringify({ session_id: 'bench-start', transcript_path: '/tmp/t.jsonl', cwd: work, hook_event_name: 'SessionStart', source: 'startup' });
    return { binary, dir, work, payload, ms: [] };
  }),
);
const once = (r) => {
  const t = performance.now();
  const out = spawnSync(r.binary, ['--data-dir', r.dir, 'hook', 'session-start'], { cwd: r.work, input: r.payload });
  r.ms.push(performance.now() - t);
  if (out.status !== 0) throw new Error(`${r.binary}: the hook failed: ${out.stderr}`);
};
// A first run of each, untimed, so that every store has met every build's open before the pairs.
for (const size of runs) for (const r of size) spawnSync(r.binary, ['--data-dir', r.dir, 'hook', 'session-start'], { cwd: r.work, input: r.payload });
for (let p = 0; p < pairs; ++p) {
  for (const size of runs) for (let i = 0; i < size.length; ++i) once(size[(i + p) % size.length]);
}
const quantile = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
console.log(`session-start hook (${shape}), ${pairs} pairs; this velto ${builds[0]}, median ms: ${runs.map((size, k) => `${sizes[k] / 1000}k ${quantile(size[0].ms, 0.5).toFixed(2)}`).join(', ')}`);
for (let b = 1; b < builds.length; ++b) {
  const cells = runs.map((size) => {
    const ratios = size[b].ms.map((t, p) => t / size[0].ms[p]);
    return `${(quantile(size[b].ms, 0.5) / quantile(size[0].ms, 0.5)).toFixed(2)} (${quantile(ratios, 0.1).toFixed(2)}–${quantile(ratios, 0.9).toFixed(2)})`;
  });
  console.log(`| ${builds[b]} | ${cells.join(' | ')} |`);
}
rmSync(scratch, { recursive: true, force: true });
