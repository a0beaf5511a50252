// Sending 50 MiB of attachments from a compose window through the page bridge: the time to read and
// encode the chosen files, the time from Send to the window closing (bridge, MIME build, SMTP to the
// private sink, the Sent copy), and the memory (PSS) of the application's processes before, while
// attaching and at the peak of the send. Run through bench/compose_send.sh (Xvfb, private session bus).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as h from '../apps/desktop/tests/e2e/lib/harness.mjs';

const FILE_BYTES = 26_214_400;
const FILES = 2;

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
const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return ''; } };
// The application's own process, not the test's session fakes (whose name starts the same).
function isBackend(pid) {
  const argv0 = read(`/proc/${pid}/cmdline`).split('\0')[0];
  return path.basename(argv0).startsWith('pelso-desktop') && !path.basename(argv0).startsWith('pelso-desktop-test-fakes');
}
// The application and its web and network processes (the driver, the mail servers and node excluded).
// `backendOnly`: the application's own process (the back end: bridge, MIME build, SMTP, Sent copy) alone.
function appPssMiB(backendOnly = false) {
  let kib = 0;
  for (const pid of descendants(process.pid)) {
    const comm = read(`/proc/${pid}/comm`).trim();
    const backend = isBackend(pid);
    if (!(backend || (!backendOnly && comm.startsWith('WebKit') && comm !== 'WebKitWebDriver'))) continue;
    if (backendOnly && !backend) continue;
    const m = read(`/proc/${pid}/smaps_rollup`).match(/^Pss:\s+(\d+) kB/m);
    if (m) kib += Number(m[1]);
  }
  return kib / 1024;
}
// The back end's peak resident size over its whole life so far (the kernel's high-water mark: no sample missed).
function backendPeakRssMiB() {
  for (const pid of descendants(process.pid)) {
    if (!isBackend(pid)) continue;
    const m = read(`/proc/${pid}/status`).match(/^VmHWM:\s+(\d+) kB/m);
    if (m) return Number(m[1]) / 1024;
  }
  return NaN;
}
function sampler() {
  let peak = 0;
  let backendPeak = 0;
  const sample = () => {
    peak = Math.max(peak, appPssMiB());
    backendPeak = Math.max(backendPeak, appPssMiB(true));
  };
  const timer = setInterval(sample, 50);
  return { stop: () => { clearInterval(timer); sample(); return peak; }, backend: () => backendPeak };
}

const home = h.createHome('pelso-compose-bench-');
// 50 MiB of files make a message of about 70 MiB once encoded: above the sink's default SIZE.
home.env.PELSO_E2E_SMTP_MAX_BYTES = String(100 * 1048576);
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
await h.startSessionServices(h.opt('fakes'), home);
await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['--data-dir', home.dataDir, 'sync'], { env: home.env, stdio: 'ignore' });
const files = Array.from({ length: FILES }, (_, i) => {
  const file = path.join(home.root, 'files', `part-${i + 1}.bin`);
  fs.writeFileSync(file, crypto.randomBytes(FILE_BYTES));
  return file;
});

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));
const main = await driver.currentWindow();
await h.waitFor('the Compose button', () => driver.exec(`return !!document.querySelector('.header-compose');`));
const known = await driver.windowHandles();
await driver.click(await driver.find('.header-compose'));
const compose = await driver.newWindowHandle(known);
await driver.switchToWindow(compose);
await h.waitFor('the compose form', () => driver.exec(`return !!document.querySelector('#compose-to');`));
await driver.type(await driver.find('#compose-to'), 'bench@example.net');
await driver.type(await driver.find('#compose-subject'), '50 MiB of attachments');
await h.sleep(1500);
const idle = appPssMiB();
const idleBackend = appPssMiB(true);
const idleBackendRss = backendPeakRssMiB();

const attaching = sampler();
let started = performance.now();
await driver.type(await driver.find('.compose-attachment-input'), files.join('\n'));
await h.waitFor('the attachments', () => driver.exec(`return document.querySelectorAll('.compose-attachment-chip').length === ${FILES};`), 120000);
const attachMs = performance.now() - started;
const attachPeak = attaching.stop();

const sending = sampler();
started = performance.now();
await driver.click(await driver.find('.compose-send-button'));
await h.waitFor('the window closed after the send', async () => {
  const dialog = h.childOutput.find((l) => /message dialog shown/.test(l));
  if (dialog) throw new Error(dialog);
  return !(await driver.windowHandles()).includes(compose);
}, 180000);
const sendMs = performance.now() - started;
const sendPeak = sending.stop();
const sendBackendRss = backendPeakRssMiB();
await driver.switchToWindow(main);
const received = await peers.request('received');
if (received.length !== 1) throw new Error(`the sink holds ${received.length} messages`);

console.log(`attachments: ${FILES} files of ${FILE_BYTES} bytes (${(FILES * FILE_BYTES) / 1048576} MiB)`);
console.log(`read and encode in the page: ${attachMs.toFixed(0)} ms`);
console.log(`Send to window closed (bridge, build, SMTP, Sent copy): ${sendMs.toFixed(0)} ms`);
console.log(`message at the sink: ${(received[0].raw.length / 1048576).toFixed(1)} MiB`);
console.log(`application PSS: idle ${idle.toFixed(0)} MiB, peak while attaching ${attachPeak.toFixed(0)} MiB, peak while sending ${sendPeak.toFixed(0)} MiB`);
console.log(`of which the back end's own process: idle ${idleBackend.toFixed(0)} MiB, peak while sending ${sending.backend().toFixed(0)} MiB`);
console.log(`the back end's peak RSS: before attaching ${idleBackendRss.toFixed(0)} MiB, after the send ${sendBackendRss.toFixed(0)} MiB`);

await driver.quit();
await peers.stop();
h.cleanup();
await h.waitForChildren();
fs.rmSync(home.root, { recursive: true, force: true });
