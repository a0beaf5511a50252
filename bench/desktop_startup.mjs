// Start-up of the desktop application beside its floor (a minimal WebKitGTK window of our own showing a static
// page, bench/webview_floor.cpp), measured the same way, interleaved: the time from exec to the page's first
// paint (the page posts a message two animation frames after React first committed it; the program prints
// "first-paint") and PSS summed across the program and every process below it (WebKit's web and network
// processes, the sandbox's helpers) once the window has painted and settled. No driver in either.
// The application opens a store of one account and MESSAGES messages (an empty store would also open the
// account window, a second webview). It also prints "first-rows" when the mailbox list first painted rows:
// launch to first rows is measured in the smart view and, with a second home whose page storage chose it
// once through the driver, in the List view, beside the floor's first paint.
// Run through bench/desktop_startup.sh (Xvfb, private session bus).
//   node bench/desktop_startup.mjs APP FLOOR CLI [ROUNDS] [MESSAGES]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fillBenchStore } from './bench_store.mjs';

const [APP, FLOOR, CLI] = process.argv.slice(2, 5);
const ROUNDS = Number(process.argv[5] ?? 5);
const MESSAGES = Number(process.argv[6] ?? 2000);
const ACCOUNT = '6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e';
// How long the window is given to settle before memory is read.
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 3000);
const PAINT_TIMEOUT_MS = 60000;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelso-desktop-bench-'));
const dataDir = path.join(root, 'data', 'dev.pelso.mail');
fs.mkdirSync(dataDir, { recursive: true });
// Both programs get the same environment and the same (persistent) home, so caches are equally warm.
const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_CACHE_HOME: path.join(root, 'cache'),
  XDG_CONFIG_HOME: path.join(root, 'config'), NO_AT_BRIDGE: '1', PELSO_LOG: 'error', PELSO_DATA_DIR: dataDir,
  PELSO_REPORT_FIRST_PAINT: '1' };

// A store of one disabled account and MESSAGES messages (bench/bench_store.mjs).
function fillStore() {
  fillBenchStore({ cli: CLI, dataDir, env, account: ACCOUNT, messages: MESSAGES });
}
fillStore();

function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; ++i) out.push(...(children.get(out[i]) ?? []));
  return out;
}

// PSS, and the pages the process wrote (private dirty: heaps, JavaScript, textures). PSS also moves with what
// else on the machine maps the same libraries (the same floor read 171 and 252 MiB on a shared machine); the
// written pages do not.
function memoryKiB(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
    return { pss: field('Pss'), priv: field('Private_Dirty') };
  } catch {
    return { pss: 0, priv: 0 };
  }
}

function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

// The List view's home: the same store, its own page storage (XDG_DATA_HOME holds the webview's data).
const listEnv = { ...env, XDG_DATA_HOME: path.join(root, 'data-list'), XDG_CACHE_HOME: path.join(root, 'cache-list') };

// Chooses the List view once in that home's page storage, through WebKitWebDriver.
async function chooseListView() {
  const port = await new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port: p } = s.address(); s.close(() => resolve(p)); });
  });
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: listEnv, stdio: 'ignore' });
  try {
    for (let i = 0; i < 100; ++i) {
      try { if ((await fetch(`${base}/status`)).ok) break; } catch { /* not yet */ }
      await sleep(50);
    }
    const wd = async (method, url, body) => {
      const r = await fetch(`${base}${url}`, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
      const j = await r.json();
      if (!r.ok) throw new Error(JSON.stringify(j.value));
      return j.value;
    };
    const { sessionId } = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } } } });
    await wd('POST', `/session/${sessionId}/url`, { url: 'pelso://localhost/index.html' });
    await wd('POST', `/session/${sessionId}/execute/sync`, { script: 'localStorage.setItem("pelso.mail-list-view", "list");', args: [] });
    await wd('DELETE', `/session/${sessionId}`).catch(() => {});
  } finally {
    driver.kill('SIGTERM');
  }
  // A copy still closing would take the next launch's place (one instance per user), so it is waited out.
  const driven = () => fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).some((e) => {
    try { return fs.readFileSync(`/proc/${e}/cmdline`, 'utf8').split('\0').join(' ').startsWith(`${APP} --automation`); } catch { return false; }
  });
  for (let i = 0; i < 200 && driven(); ++i) await sleep(50);
}
await chooseListView();

async function once({ binary, args, env: ownEnv = env, rows = false }) {
  const t0 = performance.now();
  const child = spawn(binary, args, { env: ownEnv, stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let paintedAt = null;
  let rowsAt = null;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${binary}: no first paint${rows ? ' and rows' : ''} within ${PAINT_TIMEOUT_MS} ms`)), PAINT_TIMEOUT_MS);
    let buffered = '';
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      if (paintedAt === null && buffered.includes('first-paint\n')) paintedAt = performance.now();
      if (rowsAt === null && buffered.includes('first-rows\n')) rowsAt = performance.now();
      if (paintedAt !== null && (!rows || rowsAt !== null)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${binary} exited (${code}) before painting`)); });
  });
  await sleep(SETTLE_MS);
  const procs = descendants(child.pid).map((p) => ({ pid: p, name: comm(p), ...memoryKiB(p) })).filter((p) => p.pss > 0);
  const tree = descendants(child.pid);
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
  await exited;
  // The WebKit processes leave when their UI process has gone; wait for them so rounds do not overlap.
  for (let i = 0; i < 100 && tree.some((p) => fs.existsSync(`/proc/${p}`) && comm(p) !== '?'); ++i) await sleep(50);
  for (const p of tree) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
  return { paint: paintedAt - t0, rows: rowsAt === null ? null : rowsAt - t0, pss: procs.reduce((s, p) => s + p.pss, 0), priv: procs.reduce((s, p) => s + p.priv, 0), procs };
}

// The yardstick is the floor making the application's own choices of how WebKit runs (the sandbox, where
// tiles are painted). It also runs with WebKit's defaults, and painting on the processor, which shows how
// much of either program is WebKit's GL compositing. A second build of the application
// (PELSO_DESKTOP_BASELINE, e.g. the previous commit's) can run beside them for before/after.
const subjects = [{ name: 'pelso-desktop', binary: APP, args: [], rows: true, runs: [] },
  { name: 'desktop, List', binary: APP, args: [], env: listEnv, rows: true, runs: [] },
  { name: 'floor', binary: FLOOR, args: [], runs: [] },
  { name: 'floor, defaults', binary: FLOOR, args: ['--webkit-defaults'], runs: [] },
  { name: 'floor, no accel', binary: FLOOR, args: ['--no-acceleration'], runs: [] }];
if (process.env.PELSO_DESKTOP_BASELINE) {
  subjects.push({ name: 'baseline build', binary: process.env.PELSO_DESKTOP_BASELINE, args: [], rows: true, runs: [] });
  subjects.push({ name: 'baseline, List', binary: process.env.PELSO_DESKTOP_BASELINE, args: [], env: listEnv, rows: true, runs: [] });
}
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const loadBefore = load();
// One launch of each first, not counted: the first start fills the page cache and WebKit's caches.
for (const s of subjects) await once(s);
for (let round = 0; round < ROUNDS; ++round) {
  const order = round % 2 === 0 ? subjects : [...subjects].reverse();
  for (const s of order) s.runs.push(await once(s));
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const figure = (s) => ({ paint: median(s.runs.map((r) => r.paint)), pss: median(s.runs.map((r) => r.pss)) / 1024,
  priv: median(s.runs.map((r) => r.priv)) / 1024 });
const figures = new Map(subjects.map((s) => [s.name, figure(s)]));
const f = figures.get('floor');
console.log(`Desktop start-up (one account, ${MESSAGES} messages) beside the webview floor: ${ROUNDS} interleaved rounds under Xvfb (median), load average ${loadBefore} -> ${load()}`);
console.log(`  ${'program'.padEnd(16)} ${'first paint'.padStart(12)} ${'PSS'.padStart(12)} ${'paint/floor'.padStart(12)} ${'PSS/floor'.padStart(12)} ${'written'.padStart(12)} ${'wr./floor'.padStart(11)}`);
for (const [name, x] of figures)
  console.log(`  ${name.padEnd(16)} ${`${Math.round(x.paint)} ms`.padStart(12)} ${`${x.pss.toFixed(1)} MiB`.padStart(12)} ${(x.paint / f.paint).toFixed(2).padStart(12)} ${(x.pss / f.pss).toFixed(2).padStart(12)} ${`${x.priv.toFixed(1)} MiB`.padStart(12)} ${(x.priv / f.priv).toFixed(2).padStart(11)}`);
const a = figures.get('pelso-desktop');
console.log(`  target: pelso-desktop at most 1.30 times the floor in each (now ${(a.paint / f.paint).toFixed(2)} and ${(a.pss / f.pss).toFixed(2)})`);
// Launch to the first rows of the mailbox list beside the floor's first paint, in each round and as medians.
const floorRuns = subjects.find((s) => s.name === 'floor').runs;
for (const s of subjects.filter((x) => x.rows)) {
  const rowsMs = median(s.runs.map((r) => r.rows));
  const within = median(s.runs.map((r, i) => r.rows / floorRuns[i].paint)).toFixed(2);
  const view = s.env === listEnv ? 'List view' : 'smart view';
  console.log(`  launch to first rows, ${s.name.startsWith('baseline') ? `baseline build, ${view}` : view}: ${Math.round(rowsMs)} ms beside the floor's first paint ${Math.round(f.paint)} ms: ${(rowsMs / f.paint).toFixed(2)}x (median within a round ${within}x; target at most 1.5); each round ${s.runs.map((r) => Math.round(r.rows)).join(', ')} ms`);
}
// The machine's state moves both programs' PSS together between rounds (shared libraries mapped elsewhere or
// not), so the ratio within each round, where the two ran next to each other, is the steadier figure.
const app = subjects[0];
const floor = subjects.find((s) => s.name === 'floor');
const perRound = (key) => median(app.runs.map((r, i) => r[key] / floor.runs[i][key])).toFixed(2);
console.log(`  median of the ratios within a round: first paint ${perRound('paint')}, PSS ${perRound('pss')}, written ${perRound('priv')}`);
for (const s of subjects) {
  console.log(`  ${s.name}: each round ${s.runs.map((r) => `${Math.round(r.paint)} ms/${(r.pss / 1024).toFixed(0)} MiB`).join(', ')}`);
  for (const p of s.runs[s.runs.length - 1].procs) console.log(`    ${p.name.padEnd(22)} ${(p.pss / 1024).toFixed(1)} MiB`);
}
fs.rmSync(root, { recursive: true, force: true });
