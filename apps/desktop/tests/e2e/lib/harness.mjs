// What every end-to-end test file of pelso-desktop shares: a private home with XDG folders, children
// that end with the run, WebDriver sessions on the real application, the stand-in session services,
// the private mail servers, and a small test runner. A test file runs inside
// `dbus-run-session -- xvfb-run` (see tests/CMakeLists.txt) and is given --app, --fakes, --peers, --out.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

export { sleep };

const argv = process.argv.slice(2);
export const opt = (name) => {
  const i = argv.indexOf(`--${name}`);
  return i < 0 ? undefined : argv[i + 1];
};
export const STEP_TIMEOUT_MS = 60000;
// How long a click the page refuses as not interactable is tried again (see `WebDriver.click`).
const CLICK_RETRY_MS = 2000;

// A private home: HOME and the XDG folders in a temporary directory, and a recording `xdg-open` first on
// the PATH, so links the application opens are written to `opened` instead of reaching a browser.
export function createHome(prefix = 'pelso-desktop-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    PATH: `${path.join(root, 'bin')}:${process.env.PATH}`,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
  };
  for (const d of ['data', 'config', 'cache', 'bin', 'files']) fs.mkdirSync(path.join(root, d), { recursive: true });
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const opened = path.join(root, 'opened.txt');
  fs.writeFileSync(path.join(root, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const dataDir = path.join(env.XDG_DATA_HOME, 'dev.pelso.mail');
  return { root, env, opened, dataDir };
}

const children = [];
// Every line the children printed, for tests that look for what the application logged.
export const childOutput = [];
export function start(cmd, args, env, { quiet = false } = {}) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  for (const stream of [child.stdout, child.stderr]) {
    readline.createInterface({ input: stream }).on('line', (line) => {
      childOutput.push(line);
      if (!quiet) process.stdout.write(`[${path.basename(cmd)}] ${line}\n`);
    });
  }
  children.push(child);
  return child;
}
export function cleanup() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
}
process.on('exit', cleanup);
export async function waitForChildren() {
  await Promise.all(children.map((c) => (c.exitCode !== null || c.signalCode !== null ? null : new Promise((r) => c.once('exit', r)))));
}

export async function waitFor(what, fn, timeout = STEP_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

/** Waits for a line of the children's output that matches. */
export function waitForOutput(what, pattern, timeout = STEP_TIMEOUT_MS) {
  return waitFor(what, () => childOutput.find((l) => pattern.test(l)), timeout);
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function visibleWindows(env, name) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', name], { env }).toString().trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The running copies of the program `app` started in `home`, and the web processes below them (WebKit's,
// sandboxed or not).
export function appProcesses(app, home) {
  const exe = fs.realpathSync(app);
  const children = new Map();
  const apps = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
      if (fs.readlinkSync(`/proc/${entry}/exe`) === exe &&
        fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home.root}`)) apps.push(Number(entry));
    } catch {}
  }
  const below = [...apps];
  for (let i = 0; i < below.length; ++i) below.push(...(children.get(below[i]) ?? []));
  const web = below.filter((pid) => {
    try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces'; } catch { return false; }
  });
  return { apps, web };
}

// A private home whose application reaches the private mail servers (the run's --peers program, its CA
// trusted), keeps its store in the home's data directory and finds the stand-in session services.
export async function startHomeWithPeers() {
  const home = createHome();
  fs.mkdirSync(opt('out'), { recursive: true });
  const peers = await startPeers(opt('peers'), home.env);
  home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
  home.env.PELSO_DATA_DIR = home.dataDir;
  fs.mkdirSync(home.dataDir, { recursive: true });
  const state = await startSessionServices(opt('fakes'), home);
  return { home, peers, state };
}

// The application launched under a new driver on the private servers' account, its mail synchronised first
// by the command-line tool (--cli).
export async function launchOnPeersAccount(home, peers) {
  const accountId = await peers.request('store_account', { dataDir: home.dataDir });
  execFileSync(opt('cli'), ['sync'], { env: home.env, stdio: 'inherit' });
  const driver = await WebDriver.start(home.env);
  await driver.launch(opt('app'));
  return { driver, accountId };
}

// The application's X windows by role, which the shell names after each window's label; the spare reader
// window lies outside the screen and is listed too.
export function windowRoles(env) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--class', '^Pelso$'], { env }).toString().trim().split('\n').filter(Boolean);
  } catch {}
  const roles = new Map();
  for (const id of ids) {
    try {
      const role = /"(.*)"/.exec(execFileSync('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env }).toString())?.[1];
      if (role) roles.set(role, id);
    } catch {}
  }
  return roles;
}

// A native message dialog, the next one of its title (a pattern): its text is read from the application's
// log, and it is answered with the keyboard as a person would, the confirming button when asked (it
// follows Cancel; a message dialog has only OK). Returns the dialog's text.
const dialogsAnswered = new Map();
export async function answerDialog(env, title, { confirm = false, within = STEP_TIMEOUT_MS } = {}) {
  const pattern = new RegExp(`message dialog shown title="${title}" text="(.*)"`);
  const seen = dialogsAnswered.get(title) ?? 0;
  const line = await waitFor(`the dialog "${title}"`, () => childOutput.filter((l) => pattern.test(l))[seen] ?? null, within);
  dialogsAnswered.set(title, seen + 1);
  const id = await waitFor(`the dialog window "${title}"`, () => visibleWindows(env, `^${title}$`)[0]);
  // No window manager runs: the dialog is given the keyboard focus directly.
  execFileSync('xdotool', ['windowfocus', id], { env });
  await sleep(200);
  if (confirm) execFileSync('xdotool', ['key', 'Tab'], { env });
  execFileSync('xdotool', ['key', 'Return'], { env });
  await waitFor(`the dialog "${title}" closed`, () => visibleWindows(env, `^${title}$`).length === 0);
  return pattern.exec(line)[1];
}

// The stand-in tray watcher and notification service on the private session bus; returns the file they
// record registrations and notifications in.
export async function startSessionServices(fakes, home) {
  const state = path.join(home.root, 'dbus-state.txt');
  start(fakes, ['serve', state], home.env);
  await waitFor('the stand-in session services', () => fs.existsSync(state) && fs.readFileSync(state, 'utf8').includes('ready'));
  return state;
}

// The private Dovecot and SMTP sink (the pelso-e2e-peers program); `request(op, fields)` drives them.
export async function startPeers(peersProgram, env) {
  const child = spawn(peersProgram, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  let first;
  const ready = new Promise((resolve) => (first = resolve));
  let nextId = 1;
  lines.on('line', (line) => {
    const msg = JSON.parse(line);
    if (first) {
      const f = first;
      first = null;
      f(msg);
      return;
    }
    const w = waiting.get(msg.id);
    waiting.delete(msg.id);
    if (!w) return;
    if (msg.ok) w.resolve(msg.value);
    else w.reject(new Error(msg.error));
  });
  const info = await ready;
  const request = (op, fields = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', resolve);
    child.stdin.end();
  });
  return { ...info, request, stop, process: child };
}

// The `add_account` input of a custom account on the private servers (the security values are the
// account record's own spellings; check them against the account JSON if a test fails on them).
export function customAccountInput(peers, draft = {}) {
  return {
    draft: {
      email: 'test@localhost',
      display_name: 'Test User',
      username: peers.user,
      provider_id: 'custom',
      imap_host: '127.0.0.1',
      imap_port: peers.imapsPort,
      smtp_host: '127.0.0.1',
      smtp_port: peers.smtpsPort,
      ...draft,
    },
    password: peers.password,
  };
}

// The label of the reader window the application makes in advance and keeps hidden.
export const SPARE_READER_LABEL = 'reader-spare';

// A WebDriver client for one WebKitWebDriver process.
export class WebDriver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }

  static async start(env) {
    const port = await freePort();
    start('WebKitWebDriver', [`--port=${port}`], env);
    const driver = new WebDriver(`http://127.0.0.1:${port}`);
    await waitFor('WebKitWebDriver', async () => (await fetch(`${driver.base}/status`)).ok);
    return driver;
  }

  async wd(method, url, body) {
    const res = await fetch(`${this.base}${url}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Starts the application under automation and opens its main page; resolves when it has painted. The
  // mailbox window first asks for the usage-report consent in a dialog that covers it: unless told
  // otherwise, the launch answers it as a person keeping statistics off.
  async launch(app, args = [], { answerUsageConsent = true } = {}) {
    const created = await this.wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: ['--automation', ...args] } } },
    });
    this.session = created.sessionId;
    await this.wd('POST', `/session/${this.session}/url`, { url: 'pelso://localhost/index.html' });
    const painted = await waitFor('the first paint', () => this.exec('return document.documentElement.dataset.pelsoPainted || null;'));
    if (answerUsageConsent) await this.keepUsageReportOff();
    return painted;
  }

  // In the mailbox window, once the consent is asked (or found already given), chooses "Keep statistics off".
  async keepUsageReportOff() {
    const mailbox = await this.exec("return !!window.__PELSO__ && window.__PELSO__.label === 'main' && !new URLSearchParams(location.search).get('view');");
    if (!mailbox) return;
    const state = await waitFor('the usage-report consent dialog', () =>
      this.exec("return document.querySelector('.analytics-keep-off') ? 'asked' : localStorage.getItem('pelso.analytics') ? 'given' : null;"));
    if (state !== 'asked') return;
    // A click that lands while the dialog is still opening is lost: click again until it has closed.
    await waitFor('the consent dialog to close', async () => {
      const button = await this.exec("return document.querySelector('.analytics-keep-off');");
      if (!button) return true;
      await this.click(button[Object.keys(button)[0]]).catch(() => {});
      await sleep(300);
      return null;
    });
  }

  s(url) {
    return `/session/${this.session}${url}`;
  }
  exec(script, args = []) {
    return this.wd('POST', this.s('/execute/sync'), { script, args });
  }
  execAsync(script, args = []) {
    return this.wd('POST', this.s('/execute/async'), { script, args });
  }
  // A bridge call from the current window's page; resolves to {ok, value}.
  call(cmd, args = {}) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__PELSO__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, value: e }));`,
      [cmd, args],
    );
  }
  // Starts collecting the payloads of a back-end event in the page (window.__events[name]).
  listen(name) {
    return this.exec(`window.__events = window.__events || {};
      if (!window.__events[arguments[0]]) { window.__events[arguments[0]] = [];
        window.__PELSO__.listen(arguments[0], (e) => window.__events[arguments[0]].push(e.payload)); }`, [name]);
  }
  events(name) {
    return this.exec('return (window.__events && window.__events[arguments[0]]) || [];', [name]);
  }
  // WebKit hands WebDriver the last composited frame: right after a click, tiles the page has not painted yet
  // come out blank. Two animation frames let it paint what the page now holds; a page that cannot run the
  // script (a native dialog in front) is shot as it is.
  async screenshot(file) {
    await this.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')
      .catch(() => {});
    const png = Buffer.from(await this.wd('GET', this.s('/screenshot')), 'base64');
    fs.writeFileSync(file, png);
    return png;
  }
  // The windows a person can see: the spare reader window the application keeps hidden until a page asks for
  // a reader window is left out (its handle is the reader window's once it is handed out). A window's label is
  // read in its own page, so the driver visits each window not seen before and comes back; a window whose page
  // cannot be asked is counted as seen.
  async windowHandles() {
    const all = await this.wd('GET', this.s('/window/handles'));
    this.labels = this.labels ?? new Map();
    // A label other than the spare's never changes; a page not yet begun has none and is asked again.
    const settled = (h) => typeof this.labels.get(h) === 'string' && this.labels.get(h) !== SPARE_READER_LABEL;
    const unknown = all.filter((h) => !settled(h));
    if (unknown.length > 0) {
      const current = await this.wd('GET', this.s('/window')).catch(() => null);
      for (const handle of unknown) {
        try {
          await this.wd('POST', this.s('/window'), { handle });
          this.labels.set(handle, await this.exec('return window.__PELSO__ ? window.__PELSO__.label : null;'));
        } catch {
          this.labels.delete(handle);
        }
      }
      if (current) await this.wd('POST', this.s('/window'), { handle: current }).catch(() => {});
    }
    // A page whose bridge is not in place yet (null) is left out until it has its label: a new spare one
    // looks like that at first.
    return all.filter((h) => this.labels.get(h) !== SPARE_READER_LABEL && this.labels.get(h) !== null);
  }
  // The hidden spare reader window's handle, when there is one and its page has told the application it
  // waits for a seed (only then is it handed out; before, a reader window is made new).
  async spareReaderHandle() {
    await this.windowHandles();
    const all = await this.wd('GET', this.s('/window/handles'));
    const spare = all.find((h) => this.labels.get(h) === SPARE_READER_LABEL) ?? null;
    if (spare === null) return null;
    const current = await this.wd('GET', this.s('/window'));
    await this.wd('POST', this.s('/window'), { handle: spare });
    const waiting = await this.exec('return window.__PELSO__.__waitingForSeedSaid === true;').catch(() => false);
    await this.wd('POST', this.s('/window'), { handle: current });
    return waiting ? spare : null;
  }
  currentWindow() {
    return this.wd('GET', this.s('/window'));
  }
  switchToWindow(handle) {
    return this.wd('POST', this.s('/window'), { handle });
  }
  async findXPath(xpath) {
    const el = await this.wd('POST', this.s('/element'), { using: 'xpath', value: xpath });
    return el[Object.keys(el)[0]];
  }
  // The handle of a window opened after `known` (a list of handles), once it exists.
  newWindowHandle(known) {
    return waitFor('a new window handle', async () => (await this.windowHandles()).find((h) => !known.includes(h)));
  }
  async find(css) {
    const el = await this.wd('POST', this.s('/element'), { using: 'css selector', value: css });
    return el[Object.keys(el)[0]];
  }
  async findAll(css) {
    const els = await this.wd('POST', this.s('/elements'), { using: 'css selector', value: css });
    return els.map((el) => el[Object.keys(el)[0]]);
  }
  // WebKit refuses a click on an element that is not what lies under its centre, and content just put into
  // a `content-visibility: auto` holder (the mail list's rows) is hit-tested only from the next frame on: a
  // refused click is tried again for a moment, as a person clicks once the thing shows. Anything else fails
  // at once.
  async click(elementId) {
    const end = Date.now() + CLICK_RETRY_MS;
    for (;;) {
      try {
        return await this.wd('POST', this.s(`/element/${elementId}/click`), {});
      } catch (e) {
        if (!e.message.includes('"element not interactable"') || Date.now() >= end) throw e;
        await sleep(50);
      }
    }
  }
  // Two presses of the primary button on the element, as a person double-clicks (pointer actions do not scroll).
  doubleClick(elementId) {
    return this.wd('POST', this.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': elementId }, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
    ] }] });
  }
  type(elementId, text) {
    return this.wd('POST', this.s(`/element/${elementId}/value`), { text });
  }
  clear(elementId) {
    return this.wd('POST', this.s(`/element/${elementId}/clear`), {});
  }
  text(elementId) {
    return this.wd('GET', this.s(`/element/${elementId}/text`));
  }
  async quit() {
    if (this.session) await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = null;
  }
}

// A tiny runner: each test is named and timed, a failure is printed and the run goes on; finish() prints
// the closing line and exits non-zero when anything failed.
const results = [];
export async function test(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push([name, 'ok']);
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push([name, 'FAILED']);
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}

export async function finish(home) {
  cleanup();
  await waitForChildren();
  const failed = results.filter(([, r]) => r !== 'ok');
  console.log(`${results.length - failed.length}/${results.length} passed`);
  if (home) {
    try {
      fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch (e) {
      console.log(`could not remove ${home.root}: ${e.message}`);
    }
  }
  process.exit(failed.length === 0 && results.length > 0 ? 0 : 1);
}
