// Sending 50 MiB of attachments from a compose window through the page bridge: the time to read and
// encode the chosen files, the time from Send to the window closing (bridge, MIME build, SMTP to the
// private sink, the Sent copy), and the memory (PSS) of the application's processes before, while
// attaching and at the peak of the send. Beside it the yardstick: `pelso send` of the same files to the
// same servers with its Sent copy, as a whole process. ROUNDS (default 3) interleaved rounds of both;
// medians and their ratio are printed. Run through bench/compose_send.sh (Xvfb, private session bus).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as h from '../apps/desktop/tests/e2e/lib/harness.mjs';

const FILE_BYTES = 26_214_400;
const FILES = 2;
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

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
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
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

// One message from a new compose window: the times to attach and from Send to the window closed.
async function sendFromWindow(round) {
  const known = await driver.windowHandles();
  await driver.click(await driver.find('.header-compose'));
  const compose = await driver.newWindowHandle(known);
  await driver.switchToWindow(compose);
  await h.waitFor('the compose form', () => driver.exec(`return !!document.querySelector('#compose-to');`));
  await driver.type(await driver.find('#compose-to'), 'bench@example.net');
  await driver.type(await driver.find('#compose-subject'), `50 MiB of attachments ${round}`);
  await h.sleep(1500);
  const out = { idle: appPssMiB(), idleBackend: appPssMiB(true), idleBackendRss: backendPeakRssMiB() };

  const attaching = sampler();
  let started = performance.now();
  await driver.type(await driver.find('.compose-attachment-input'), files.join('\n'));
  await h.waitFor('the attachments', () => driver.exec(`return document.querySelectorAll('.compose-attachment-chip').length === ${FILES};`), 120000);
  out.attachMs = performance.now() - started;
  out.attachPeak = attaching.stop();

  const sending = sampler();
  started = performance.now();
  await driver.click(await driver.find('.compose-send-button'));
  await h.waitFor('the window closed after the send', async () => {
    const dialog = h.childOutput.find((l) => /message dialog shown/.test(l));
    if (dialog) throw new Error(dialog);
    return !(await driver.windowHandles()).includes(compose);
  }, 180000);
  out.sendMs = performance.now() - started;
  out.sendPeak = sending.stop();
  out.sendBackend = sending.backend();
  out.sendBackendRss = backendPeakRssMiB();
  await driver.switchToWindow(main);
  return out;
}

// The same files sent by the command-line tool, with its Sent copy, as a whole process.
function sendFromCli(round) {
  const args = ['--data-dir', home.dataDir, 'send', '--account', accountId, '--to', 'bench@example.net',
    '--subject', `50 MiB of attachments, pelso send ${round}`, '--body', ''];
  for (const file of files) args.push('--attach', file);
  const started = performance.now();
  execFileSync(h.opt('cli'), args, { env: home.env, stdio: 'ignore' });
  return performance.now() - started;
}

const windowRounds = [];
const cliMs = [];
// The sink's new messages after each round: all of them at once would not fit in one reply line.
let sinkMessages = 0;
let messageBytes = 0;
for (let round = 0; round < ROUNDS; ++round) {
  windowRounds.push(await sendFromWindow(round));
  cliMs.push(sendFromCli(round));
  const received = await peers.request('received', { from: sinkMessages });
  if (round === 0 && received.length > 0) messageBytes = received[0].raw.length;
  sinkMessages += received.length;
}
if (sinkMessages !== 2 * ROUNDS) throw new Error(`the sink holds ${sinkMessages} messages`);
const first = windowRounds[0];
const sendMs = median(windowRounds.map((r) => r.sendMs));
const yardstick = median(cliMs);

console.log(`attachments: ${FILES} files of ${FILE_BYTES} bytes (${(FILES * FILE_BYTES) / 1048576} MiB); medians of ${ROUNDS} interleaved rounds`);
console.log(`read and encode in the page: ${median(windowRounds.map((r) => r.attachMs)).toFixed(0)} ms`);
console.log(`Send to window closed (bridge, build, SMTP, Sent copy): ${sendMs.toFixed(0)} ms  (rounds: ${windowRounds.map((r) => r.sendMs.toFixed(0)).join(' ')})`);
console.log(`yardstick: pelso send of the same files with its Sent copy: ${yardstick.toFixed(0)} ms  (rounds: ${cliMs.map((ms) => ms.toFixed(0)).join(' ')})`);
console.log(`window / pelso send: ${(sendMs / yardstick).toFixed(2)}x  (target: at most 1.3x)`);
console.log(`message at the sink: ${(messageBytes / 1048576).toFixed(1)} MiB`);
console.log(`application PSS (first round): idle ${first.idle.toFixed(0)} MiB, peak while attaching ${first.attachPeak.toFixed(0)} MiB, peak while sending ${first.sendPeak.toFixed(0)} MiB`);
console.log(`of which the back end's own process: idle ${first.idleBackend.toFixed(0)} MiB, peak while sending ${first.sendBackend.toFixed(0)} MiB`);
console.log(`the back end's peak RSS: before attaching ${first.idleBackendRss.toFixed(0)} MiB, after the first send ${first.sendBackendRss.toFixed(0)} MiB`);

await driver.quit();
await peers.stop();
h.cleanup();
await h.waitForChildren();
fs.rmSync(home.root, { recursive: true, force: true });
