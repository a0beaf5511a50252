// Windows of each role as a person uses them: from a reader, compose, settings or account window, every way to
// open or bring forward another window works (no refusal comes up as a dialog), and the page of each role may
// close its own window only: naming any other is refused and leaves that window open.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as h from './lib/harness.mjs';

const { home, peers } = await h.startHomeWithPeers();
await peers.request('append', { mailbox: 'INBOX', flags: ['\\Seen'], raw:
  'From: Carol Reed <carol@example.org>\r\nTo: Test User <test@localhost>\r\nSubject: Lunch plans\r\n' +
  'Date: Wed, 7 Feb 2024 12:30:00 +0000\r\nMessage-ID: <lunch@roles.test>\r\nMIME-Version: 1.0\r\n' +
  'Content-Type: text/plain; charset=utf-8\r\n\r\nShall we try the new place?\r\n' });
const { driver } = await h.launchOnPeersAccount(home, peers);
const exec = (script, args) => driver.exec(script, args);
const dialogsShown = () => h.childOutput.filter((l) => /message dialog shown/.test(l));
const roles = () => h.windowRoles(home.env);
// The windows a person sees, by role: the spare reader window is none of them.
const shownRoles = () => [...roles().keys()].filter((r) => r !== h.SPARE_READER_LABEL).sort();
const xdo = (...args) => execFileSync('xdotool', args, { env: home.env }).toString().trim();
// A shortcut pressed in the window of that role, as a person does once it has the keyboard.
function pressIn(role, keys) {
  const id = roles().get(role);
  assert.ok(id, `no window ${role}`);
  xdo('windowfocus', '--sync', id);
  xdo('key', keys);
}
// The window that has the keyboard, by role.
const focusedRole = () => {
  const focused = xdo('getwindowfocus');
  return [...roles()].find(([, id]) => id === focused)?.[0] ?? null;
};

// The driver's handle of the window of each role, by the label its page holds.
async function handleOf(role) {
  const current = await driver.currentWindow();
  try {
    for (const handle of await driver.windowHandles()) {
      await driver.switchToWindow(handle);
      if ((await exec('return window.__PELSO__ ? window.__PELSO__.label : null;')) === role) return handle;
    }
  } finally {
    await driver.switchToWindow(current);
  }
  return null;
}
async function inWindow(role, step) {
  const current = await driver.currentWindow();
  await driver.switchToWindow(await h.waitFor(`the ${role} window`, () => handleOf(role)));
  try {
    return await step();
  } finally {
    await driver.switchToWindow(current).catch(() => {});
  }
}

let reader;
let compose;
await h.test('a reader window opens Settings and a compose window the ways a person does', async () => {
  await h.waitFor('the row', () => exec(`return document.querySelectorAll('.mail-item').length === 1;`));
  await driver.doubleClick(await driver.find('.mail-item'));
  reader = await h.waitFor('the reader window', () => shownRoles().find((r) => /^reader-[0-9a-f]{32}$/.test(r)));
  await inWindow(reader, () => h.waitFor('the conversation', () => exec(`return document.querySelector('.reader-subject')?.textContent === 'Lunch plans';`)));
  // Settings from the reader window's shortcut: the mailbox window opens it.
  pressIn(reader, 'ctrl+comma');
  await h.waitFor('the settings window', () => roles().has('settings'));
  // A reply opens a compose window from the reader window itself.
  await inWindow(reader, async () => driver.click(await driver.find('.reader-reply-actions .reader-reply')));
  compose = await h.waitFor('the compose window', () => shownRoles().find((r) => r.startsWith('compose-')));
  await inWindow(compose, () => h.waitFor('the reply', () => exec(`return document.querySelector('#compose-subject')?.value === 'Re: Lunch plans';`)));
  assert.deepEqual(dialogsShown(), []);
});

await h.test('Settings opens the account window, and brings it forward instead of opening another', async () => {
  await inWindow('settings', async () => {
    await h.waitFor('the account list', () => exec(`return !!document.querySelector('.account-list-add');`));
    await driver.click(await driver.find('.account-list-add'));
  });
  await h.waitFor('the account window', () => roles().has('account'));
  pressIn('settings', 'ctrl+comma');
  await h.waitFor('Settings in front', () => focusedRole() === 'settings');
  await inWindow('settings', async () => driver.click(await driver.find('.account-list-add')));
  await h.waitFor('the account window in front', () => focusedRole() === 'account');
  assert.deepEqual(shownRoles(), ['account', compose, 'main', reader, 'settings'].sort());
  assert.deepEqual(dialogsShown(), []);
});

await h.test('from a reader, compose, settings or account window, Settings comes forward and a new message opens', async () => {
  for (const from of [reader, compose, 'account', 'settings']) {
    // Something else in front first, so that coming forward is seen.
    pressIn('main', 'ctrl+f');
    await h.waitFor('the mailbox window in front', () => focusedRole() === 'main');
    pressIn(from, 'ctrl+comma');
    await h.waitFor(`Settings in front, asked from ${from}`, () => focusedRole() === 'settings');
    const before = shownRoles();
    pressIn(from, 'ctrl+n');
    const opened = await h.waitFor(`a new compose window, asked from ${from}`, () => shownRoles().find((r) => !before.includes(r)));
    assert.match(opened, /^compose-[0-9a-f-]{36}$/);
    await inWindow(opened, () => driver.call('plugin:window|close', {}));
    await h.waitFor('the new compose window closed', () => !roles().has(opened));
  }
  assert.deepEqual(shownRoles(), ['account', compose, 'main', reader, 'settings'].sort());
  assert.deepEqual(dialogsShown(), []);
});

await h.test('the page of each role may close its own window only', async () => {
  const all = shownRoles();
  for (const role of [reader, compose, 'settings', 'account']) {
    for (const other of [...all, h.SPARE_READER_LABEL].filter((r) => r !== role)) {
      const answer = await inWindow(role, () => driver.call('plugin:window|close', { label: other }));
      assert.deepEqual(answer, { ok: false, value: `Command plugin:window|close on ${other} not allowed by ACL` }, `${role} closing ${other}`);
    }
  }
  await h.sleep(500);
  assert.deepEqual(shownRoles(), all, 'every window is still open');
  // The mailbox window closes no window this way, not even its own (it only hides).
  assert.deepEqual(await driver.call('plugin:window|close', { label: reader }),
    { ok: false, value: 'Command plugin:window|close not allowed by ACL' });
  // Its own label closes it: the compose window with a message asks first, as its close button does.
  for (const role of ['account', 'settings', reader]) {
    await inWindow(role, () => driver.call('plugin:window|close', { label: role }).catch(() => {}));
    await h.waitFor(`the ${role} window closed`, () => !roles().has(role));
  }
  assert.deepEqual(shownRoles(), [compose, 'main'].sort());
  assert.deepEqual(dialogsShown(), []);
});

await driver.quit();
await peers.stop();
await h.finish(home);
