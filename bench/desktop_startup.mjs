// Start-up time to first paint and memory (PSS across the UI, network and web processes) of the
// desktop application's main window. Run through bench/desktop_startup.sh (Xvfb, private session bus).
//   node bench/desktop_startup.mjs APP [RUNS]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const APP = process.argv[2];
const RUNS = Number(process.argv[3] ?? 5);
// How long the page is given to settle before memory is read.
const SETTLE_MS = 2000;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelso-desktop-bench-'));
const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_CACHE_HOME: path.join(root, 'cache'),
  XDG_CONFIG_HOME: path.join(root, 'config'), NO_AT_BRIDGE: '1', PELSO_LOG: 'error' };

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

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

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

async function once() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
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
    const t0 = performance.now();
    const { sessionId } = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } } } });
    const t1 = performance.now();
    await wd('POST', `/session/${sessionId}/url`, { url: 'pelso://localhost/index.html' });
    let painted = null;
    while (!painted) {
      painted = await wd('POST', `/session/${sessionId}/execute/sync`, { script: 'return document.documentElement.dataset.pelsoPainted || null;', args: [] });
      if (!painted) await sleep(10);
    }
    const t2 = performance.now();
    const timing = await wd('POST', `/session/${sessionId}/execute/sync`, {
      script: 'const n = performance.getEntriesByType("navigation")[0]; return { dcl: n.domContentLoadedEventEnd, started: Number(document.documentElement.dataset.pelsoStarted), paint: Number(document.documentElement.dataset.pelsoPainted) };', args: [] });
    await sleep(SETTLE_MS);
    const app = descendants(driver.pid).find((p) => comm(p) === 'pelso-desktop');
    const procs = descendants(app).map((p) => ({ pid: p, name: comm(p), pss: pssKiB(p) })).filter((p) => p.pss > 0);
    await wd('DELETE', `/session/${sessionId}`).catch(() => {});
    return { launchToSession: t1 - t0, navigateToPaint: t2 - t1, launchToPaint: t2 - t0, pageDcl: timing.dcl, pageStarted: timing.started, pagePaint: timing.paint, procs };
  } finally {
    driver.kill('SIGTERM');
    await sleep(300);
  }
}

const runs = [];
for (let i = 0; i < RUNS; ++i) runs.push(await once());
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${Math.round(ms)} ms`;
console.log(`pelso-desktop main window, ${RUNS} runs under Xvfb (median)`);
console.log(`  launch to first paint:          ${fmt(median(runs.map((r) => r.launchToPaint)))}  (app start + automation session ${fmt(median(runs.map((r) => r.launchToSession)))}, navigation to paint ${fmt(median(runs.map((r) => r.navigateToPaint)))})`);
console.log(`  page clock: DOMContentLoaded ${fmt(median(runs.map((r) => r.pageDcl)))}, application module running ${fmt(median(runs.map((r) => r.pageStarted)))}, first paint of the frame ${fmt(median(runs.map((r) => r.pagePaint)))}`);
const last = runs[runs.length - 1];
const total = median(runs.map((r) => r.procs.reduce((s, p) => s + p.pss, 0)));
console.log(`  PSS across processes:           ${(total / 1024).toFixed(1)} MiB`);
for (const p of last.procs) console.log(`    ${p.name.padEnd(22)} ${(p.pss / 1024).toFixed(1)} MiB`);
fs.rmSync(root, { recursive: true, force: true });
