// End-to-end test of pelso-desktop's shell as a person uses it: the real application in a real window
// under Xvfb, on a private session bus with stand-in tray and notification services, driven through
// WebKitWebDriver. Run by CTest inside `dbus-run-session -- xvfb-run`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const { sleep, waitFor, test } = h;
const APP = h.opt('app');
const FAKES = h.opt('fakes');
const OUT = h.opt('out');
fs.mkdirSync(OUT, { recursive: true });
const home = h.createHome();
const { root, env, opened } = home;
const start = (cmd, args) => h.start(cmd, args, env);
const visibleWindows = (name) => h.visibleWindows(env, name);

// Closes a window as a person does: focused, then its Close Window shortcut.
function closeWithShortcut(name) {
  const id = visibleWindows(name)[0];
  assert.ok(id, `no visible window ${name}`);
  execFileSync('xdotool', ['windowfocus', '--sync', id], { env });
  execFileSync('xdotool', ['key', 'ctrl+w'], { env });
}

// Runs a step in each window but the driver's current one, then returns to it.
async function inEveryOtherWindow(step) {
  const current = await driver.currentWindow();
  try {
    for (const handle of await driver.windowHandles()) {
      if (handle === current) continue;
      await driver.switchToWindow(handle);
      await step();
    }
  } finally {
    await driver.switchToWindow(current);
  }
}

// The window goes while the call runs, so its answer may never arrive.
const closeThisWindow = () => call('plugin:window|close', {}).catch(() => {});

// --- set-up
const state = await h.startSessionServices(FAKES, home);
const { dataDir } = home;
execFileSync(FAKES, ['seed', dataDir, 'anna@example.org', 'ben@example.net'], { env });

const driver = await h.WebDriver.start(env);
const wd = (...a) => driver.wd(...a);
const exec = (...a) => driver.exec(...a);
const execAsync = (...a) => driver.execAsync(...a);
const call = (...a) => driver.call(...a);
const launched = Date.now();
const painted = await driver.launch(APP);
const session = driver.session;
console.log(`session and first paint ${Date.now() - launched} ms after launch (page clock ${painted} ms)`);

await test('the main window loads the embedded application', async () => {
  const page = await exec(`return { title: document.title, origin: location.origin, label: window.__PELSO__.label,
    shell: !!document.querySelector('.app-shell'), accounts: document.querySelector('.app-shell').dataset.accounts };`);
  assert.equal(page.title, 'Pelso');
  assert.equal(page.origin, 'pelso://localhost');
  assert.equal(page.label, 'main');
  assert.equal(page.shell, true);
  await waitFor('the account list', async () => (await exec(`return document.querySelectorAll('.account-row').length;`)) === 2);
});

await test('a screenshot of the main window is saved', async () => {
  const png = Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(OUT, 'main-window.png'), png);
});

await test('an injected inline script is blocked and reported as a policy violation', async () => {
  const outcome = await execAsync(`const done = arguments[arguments.length - 1];
    document.addEventListener('securitypolicyviolation', (e) => done({ directive: e.violatedDirective, ran: window.__inlineRan === true }), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);`);
  assert.match(outcome.directive, /^script-src/);
  assert.equal(outcome.ran, false);
  assert.equal(await exec('return window.__inlineRan === true;'), false);
});

await test('accounts returns the accounts stored by the library', async () => {
  const r = await call('accounts');
  assert.equal(r.ok, true);
  assert.deepEqual(r.value.map((a) => a.email), ['anna@example.org', 'ben@example.net']);
  assert.deepEqual(await call('sync_account', { accountId: r.value[0].id, full: false, onProgress: { __pelsoChannel: 1 } }),
    { ok: false, value: 'credentials are not stored for this account' });
  assert.deepEqual(await call('record_notification_delivered', { accountId: 'nope', eventId: r.value[0].id, detectedAt: 'x' }), {
    ok: false, value: 'invalid args `accountId` for command `record_notification_delivered`: invalid value: string "nope", expected a formatted UUID string',
  });
  assert.equal((await call('Accounts')).ok, false);
  assert.equal((await call('accounts ')).ok, false);
  assert.match((await call('sync_account', { accountId: r.value[0].id })).value, /missing required key full/);
  for (const uid of [-1, 4294967296])
    assert.match((await call('apply_mailbox_action', { accountId: r.value[0].id, mailbox: 'INBOX', uid, action: 'archive' })).value,
      /^invalid args `uid` for command `apply_mailbox_action`/);
  assert.deepEqual(await call('message_content', { messageId: 'x' }), { ok: false, value: { kind: 'transient' } });
});

await test('string values reach the application as the page wrote them, long ones and ones that start with U+0000 too', async () => {
  // An event the mailbox window may send to itself carries the values there and back.
  const outcome = await execAsync(`const done = arguments[arguments.length - 1];
    const long = (n, unit) => unit.repeat(Math.ceil(n / unit.length)).slice(0, n);
    const sent = { short: '\\u0000', marked: '\\u00000', twice: '\\u0000\\u00001', plain: 'caf\\u00e9',
      base64: long(3 * 1048576 + 4, 'QUJD'), nul: '\\u0000' + long(70000, 'a\\u0000'), emoji: long(140000, '\\u{1F600}'),
      at: long(65536, 'z'), under: long(65535, '\\u00e9'), list: [long(9 * 1048576, 'x'), '\\u00001', { k: long(65536, '\\u0000') }] };
    const api = window.__PELSO__;
    (async () => {
      let arrived;
      const received = new Promise((resolve) => { arrived = resolve; });
      await api.listen('analytics-consent-changed', (e) => { if (e.payload && e.payload.probe) arrived(e.payload.values); });
      await api.emitTo('main', 'analytics-consent-changed', { probe: true, values: sent });
      const back = await received;
      const same = JSON.stringify(back) === JSON.stringify(sent);
      const refused = [];
      for (const lone of ['\\ud800', long(70000, 'w') + '\\udc00'])
        refused.push(await api.emitTo('main', 'analytics-consent-changed', { probe: false, lone }).then(() => 'sent', (e) => String(e)));
      done({ same, sizes: Object.keys(back).map((k) => JSON.stringify(back[k]).length), refused });
    })().catch((e) => done({ error: String(e) }));`);
  assert.equal(outcome.error, undefined);
  assert.equal(outcome.same, true, JSON.stringify(outcome.sizes));
  // A lone surrogate is refused wherever it stands, as JSON text would be.
  assert.deepEqual(outcome.refused, ['malformed bridge request', 'malformed bridge request']);
});

await test('a page in a cross-origin frame cannot reach the bridge', async () => {
  assert.equal(await exec('return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelso);'), 'undefined');
  const frame = await exec(`const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.srcdoc = '<p>other origin</p>';
    document.body.appendChild(f);
    return f;`);
  await waitFor('the frame', async () => {
    await wd('POST', `/session/${session}/frame`, { id: frame });
    return (await exec('return document.readyState;')) === 'complete';
  });
  const inside = await execAsync(`const done = arguments[arguments.length - 1];
    let parentReachable = true;
    try { parent.document.title; } catch { parentReachable = false; }
    let replied = false;
    document.addEventListener('pelso-bridge-reply', () => { replied = true; });
    document.dispatchEvent(new CustomEvent('pelso-bridge-request', { detail: JSON.stringify({ id: 1, cmd: 'accounts', args: {} }) }));
    setTimeout(() => done({ origin: String(window.origin), pelso: typeof window.__PELSO__,
      handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelso),
      parentReachable, replied }), 500);`);
  await wd('POST', `/session/${session}/frame/parent`, {});
  assert.deepEqual(inside, { origin: 'null', pelso: 'undefined', handler: 'undefined', parentReachable: false, replied: false });
});

await test('a window is refused the operations it is not granted', async () => {
  assert.deepEqual(await call('plugin:window|hide', {}), { ok: false, value: 'Command plugin:window|hide not allowed by ACL' });
  // The mailbox window gets only what its own screens call: no account removal, no AI program, no files
  // dropped on a compose window.
  for (const cmd of ['remove_account', 'provider_presets', 'read_dropped_files', 'ai_summarize', 'set_ai_api_key',
    'hydrate_message', 'plugin:window|close', 'plugin:autostart|enable'])
    assert.deepEqual(await call(cmd, {}), { ok: false, value: `Command ${cmd} not allowed by ACL` });
  assert.deepEqual(await call('plugin:clipboard-manager|read_text', {}), {
    ok: false, value: 'Command plugin:clipboard-manager|read_text not allowed by ACL',
  });
  const about = await call('plugin:webview|create_webview_window', { options: { label: 'about', url: '/' } });
  assert.equal(about.ok, false);
  assert.equal((await call('plugin:app|version', {})).value, '0.4.4');
});

await test('the asset protocol serves language-pack files and nothing else', async () => {
  const packs = path.join(dataDir, 'translation-models', 'de-en');
  fs.mkdirSync(packs, { recursive: true });
  fs.writeFileSync(path.join(packs, 'model.bin'), '0123456789');
  const url = (p) => `asset://localhost/${encodeURIComponent(p)}`;
  const fetchIn = (u, headers = {}) => execAsync(`const done = arguments[arguments.length - 1];
    fetch(arguments[0], { headers: arguments[1] }).then(async (r) => done({ status: r.status, body: await r.text() }), (e) => done({ error: String(e) }));`, [u, headers]);
  assert.deepEqual(await fetchIn(url(path.join(packs, 'model.bin'))), { status: 200, body: '0123456789' });
  assert.deepEqual(await fetchIn(url(path.join(packs, 'model.bin')), { Range: 'bytes=2-4' }), { status: 206, body: '234' });
  // Ranges past the end: clamped, or refused with 416; the application lives on.
  assert.deepEqual(await fetchIn(url(path.join(packs, 'model.bin')), { Range: 'bytes=5-1000' }), { status: 206, body: '56789' });
  assert.deepEqual(await fetchIn(url(path.join(packs, 'model.bin')), { Range: 'bytes=-100' }), { status: 206, body: '0123456789' });
  assert.equal((await fetchIn(url(path.join(packs, 'model.bin')), { Range: 'bytes=100-200' })).status, 416);
  assert.deepEqual(await fetchIn(url(path.join(packs, 'model.bin'))), { status: 200, body: '0123456789' });
  assert.equal((await fetchIn(url(path.join(dataDir, 'vault.key')))).status, 403);
  assert.equal((await fetchIn(url(`${packs}/../../vault.key`))).status, 403);
  assert.equal((await fetchIn(url(path.join(packs, 'missing.bin')))).status, 404);
  fs.symlinkSync(path.join(dataDir, 'vault.key'), path.join(packs, 'escape.bin'));
  assert.equal((await fetchIn(url(path.join(packs, 'escape.bin')))).status, 403);
});

await test('links open with the system only for web and mail addresses, and only from windows that hold them', async () => {
  assert.equal((await call('open_external_url', { url: 'HTTPS://example.org/a?b=c' })).ok, true);
  assert.deepEqual(await call('open_external_url', { url: 'file:///etc/passwd' }), { ok: false, value: 'Only web and email links can be opened' });
  await waitFor('the opener', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8') === 'HTTPS://example.org/a?b=c\n');
  // A link that opens a new window goes to the system opener; the page stays where it is.
  const link = await exec(`const a = document.createElement('a');
    a.href = 'https://example.org/new-window'; a.target = '_blank'; a.textContent = 'external'; a.id = 'e2e-link';
    a.style.cssText = 'position:fixed;top:300px;left:300px;z-index:99;font-size:30px;background:white';
    document.body.appendChild(a); return a;`);
  const key = Object.keys(link)[0];
  // Only the compose editor holds such links, so only a compose window may have the opener open one: in
  // the mailbox window the click is taken from the page and opens nothing.
  await wd('POST', `/session/${session}/element/${link[key]}/click`, {});
  await sleep(500);
  assert.ok(!fs.readFileSync(opened, 'utf8').includes('new-window'));
  assert.equal(await exec('return location.href;'), 'pelso://localhost/index.html');
  await exec(`document.getElementById('e2e-link').remove();`);
});

await test('a notification goes to the session service and its click comes back as notification-action', async () => {
  await exec(`window.__actions = [];
    window.__PELSO__.listen('notification-action', (e) => window.__actions.push(e.payload));`);
  const r = await call('send_desktop_notification', { notification: { title: 'Anna', body: 'Lunch?', count: 1, accountId: 'a', messageId: 'm1' } });
  assert.equal(r.ok, true);
  const line = await waitFor('the notification', () => fs.readFileSync(state, 'utf8').split('\n').find((l) => l.endsWith('Anna\tLunch?')));
  execFileSync(FAKES, ['click-notification', line.split(' ')[1]], { env });
  const action = await waitFor('the click', async () => (await exec('return window.__actions[0] || null;')));
  assert.deepEqual(action, { title: 'Anna', body: 'Lunch?', accountId: 'a', messageId: 'm1', threadId: null, rfcMessageId: null, count: 1, sound: null });
  assert.match((await call('send_desktop_notification', { notification: { body: 'x', count: 1 } })).value, /missing field `title`/);
  // The mailbox window answers a click on one message's notification with a reader window; it closes again.
  const reader = await waitFor('the reader window', async () =>
    (await call('plugin:window|get_all_windows', {})).value.find((l) => l.startsWith('reader-')));
  await inEveryOtherWindow(closeThisWindow);
  await waitFor('the reader window closed', async () => !(await call('plugin:window|get_all_windows', {})).value.includes(reader));
});

await test('a secondary window opens on its own label and shares the seeds storage', async () => {
  const opened = await execAsync(`const done = arguments[arguments.length - 1];
    localStorage.setItem('pelso.compose-seed.e2e', JSON.stringify({ subject: 'From the test' }));
    window.__PELSO__.invoke('plugin:webview|create_webview_window', { options: { label: 'settings', url: '/?view=settings', title: 'Settings', width: 760, height: 560 } })
      .then(() => window.__PELSO__.invoke('plugin:window|get_all_windows', {})).then(done, (e) => done(String(e)));`);
  assert.deepEqual([...opened].sort(), ['main', 'settings']);
  await waitFor('the settings window', () => visibleWindows('^Settings$').length > 0);
  closeWithShortcut('^Settings$');
  await waitFor('the settings window closed', async () => (await call('plugin:window|get_all_windows', {})).value.length === 1);
});

await test('a message dialog holds only its own window and closes with it', async () => {
  await execAsync(`const done = arguments[arguments.length - 1];
    window.__PELSO__.invoke('plugin:webview|create_webview_window', { options: { label: 'settings', url: '/?view=settings', title: 'Settings', width: 760, height: 560 } }).then(done, done);`);
  await waitFor('the settings window', () => visibleWindows('^Settings$').length > 0);
  // Left unanswered: the dialog stays open over the settings window.
  await inEveryOtherWindow(() =>
    exec(`window.__PELSO__.invoke('plugin:dialog|message', { title: 'Held by settings', message: 'Only this window waits' }); return true;`));
  await waitFor('the dialog', () => visibleWindows('^Held by settings$').length > 0);
  // The mailbox window still takes its shortcuts while the other window's dialog is open.
  await exec(`window.__menu = [];
    window.__PELSO__.listen('menu-action', (e) => window.__menu.push(e.payload));`);
  execFileSync('xdotool', ['windowfocus', '--sync', visibleWindows('^Pelso$')[0]], { env });
  execFileSync('xdotool', ['key', 'ctrl+f'], { env });
  await waitFor('the menu action', async () => (await exec('return window.__menu.includes("search");')));
  // Closing the settings window takes its dialog along; nothing is left holding the keyboard.
  await inEveryOtherWindow(closeThisWindow);
  await waitFor('the settings window closed', async () => (await call('plugin:window|get_all_windows', {})).value.length === 1);
  await waitFor('the dialog closed', () => visibleWindows('^Held by settings$').length === 0);
});

await test('a menu shortcut reaches the page as a menu action', async () => {
  await exec(`window.__menu = [];
    window.__PELSO__.listen('menu-action', (e) => window.__menu.push(e.payload));`);
  const main = visibleWindows('^Pelso$')[0];
  execFileSync('xdotool', ['windowfocus', '--sync', main], { env });
  execFileSync('xdotool', ['key', 'ctrl+n'], { env });
  await waitFor('the menu action', async () => (await exec('return window.__menu.includes("new-message");')));
  // The mailbox window answers it with a new compose window.
  await waitFor('the compose window', () => visibleWindows('^New message$').length > 0);
  const labels = (await call('plugin:window|get_all_windows', {})).value;
  const compose = labels.find((l) => /^compose-[0-9a-f-]{36}$/.test(l));
  assert.ok(compose, labels.join(','));
  closeWithShortcut('^New message$');
  await waitFor('the compose window closed', () => visibleWindows('^New message$').length === 0);
});

await test('the About window shows the application icon', async () => {
  const main = visibleWindows('^Pelso$')[0];
  execFileSync('xdotool', ['windowfocus', '--sync', main], { env });
  // The keyboard way to the first item of the first menu: Pelso > About Pelso.
  // The menu takes a moment to open; on a busy machine the Return can come before it, so the keys are
  // given again (after an Escape that closes a menu left open) until the window shows.
  let about;
  for (let attempt = 0; !about && attempt < 5; ++attempt) {
    if (attempt > 0) execFileSync('xdotool', ['key', 'Escape'], { env });
    execFileSync('xdotool', ['windowfocus', '--sync', main], { env });
    execFileSync('xdotool', ['key', 'alt+p'], { env });
    await sleep(300);
    execFileSync('xdotool', ['key', 'Return'], { env });
    about = await waitFor('the About window', () => visibleWindows('^About Pelso$')[0], 5000).catch(() => undefined);
  }
  assert.ok(about, 'the About window did not open from the menu');
  const icon = path.join(path.dirname(APP), 'resources', 'icons', '32x32.png');
  const picture = path.join(OUT, 'about-window.png');
  // The icon's colour covers at least half as many pixels as in the icon itself (it is shown larger).
  let seen;
  await waitFor('the icon in the About window', () => {
    seen = execFileSync(FAKES, ['icon-shown', about, icon, picture], { env }).toString().trim().split(' ').map(Number);
    return seen[0] * 2 >= seen[1];
  }, 10000).catch((e) => assert.fail(`${e.message}; icon colour in window and in icon: ${seen}; see ${picture}`));
  execFileSync('xdotool', ['windowfocus', '--sync', about], { env });
  execFileSync('xdotool', ['key', 'Escape'], { env });
  await waitFor('the About window closed', () => visibleWindows('^About Pelso$').length === 0);
});

await test('closing the main window hides it and the tray item brings it back', async () => {
  await waitFor('the tray item', () => fs.readFileSync(state, 'utf8').includes('sni '));
  assert.ok(visibleWindows('^Pelso$').length > 0, 'main window visible at first');
  closeWithShortcut('^Pelso$');
  await waitFor('the hidden main window', () => visibleWindows('^Pelso$').length === 0);
  assert.equal(await exec('return document.title;'), 'Pelso');
  execFileSync(FAKES, ['click-tray', state, 'Open Pelso'], { env });
  await waitFor('the main window shown again', () => visibleWindows('^Pelso$').length > 0);
});

await test('a file dropped on the window becomes a dropped-file receipt', async () => {
  const file = path.join(root, 'files', 'Notes.TXT');
  fs.writeFileSync(file, 'dropped text');
  await exec(`window.__receipts = [];
    window.__PELSO__.listen('pelso://dropped-file-receipt', (e) => window.__receipts.push(e.payload));`);
  start(FAKES, ['drag', file]);
  const source = await waitFor('the drag source', () => visibleWindows('^pelso-drag-source$')[0]);
  const xdo = (...a) => execFileSync('xdotool', a, { env });
  xdo('mousemove', '--sync', '1700', '890');
  xdo('mousedown', '1');
  for (const [x, y] of [[1690, 880], [1650, 850], [1500, 700], [1100, 500], [700, 400], [690, 395]]) {
    xdo('mousemove', '--sync', String(x), String(y));
    await sleep(150);
  }
  xdo('mouseup', '1');
  const receipt = await waitFor('the receipt', async () => (await exec('return window.__receipts[0] || null;')));
  assert.match(receipt, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  // Only a compose window reads dropped files; the receipt is no use to the mailbox window.
  assert.deepEqual(await call('read_dropped_files', { receipt }), { ok: false, value: 'Command read_dropped_files not allowed by ACL' });
  void source;
});

await wd('DELETE', `/session/${session}`).catch(() => {});

// The watcher refuses the new process's first registration, as one restarting under it would: the icon
// must come back on its own, or a window started hidden could never be shown.
await test('started with --background the main window stays hidden until the tray item shows it', async () => {
  await waitFor('the automated window gone', () => visibleWindows('^Pelso$').length === 0);
  const before = fs.readFileSync(state, 'utf8').split('\n').filter((l) => l.startsWith('sni ')).length;
  execFileSync(FAKES, ['refuse-next-tray'], { env });
  const app = start(APP, ['--background']);
  await waitFor('the refused registration', () => fs.readFileSync(state, 'utf8').includes('sni-refused '));
  await waitFor('the tray item of the new process', () =>
    fs.readFileSync(state, 'utf8').split('\n').filter((l) => l.startsWith('sni ')).length > before);
  await sleep(500);
  assert.equal(visibleWindows('^Pelso$').length, 0);
  execFileSync(FAKES, ['click-tray', state, 'Open Pelso'], { env });
  await waitFor('the main window shown', () => visibleWindows('^Pelso$').length > 0);
  execFileSync(FAKES, ['click-tray', state, 'Quit Pelso'], { env });
  await waitFor('the application to quit', () => app.exitCode !== null);
  assert.equal(app.exitCode, 0);
});

await h.finish(home);
