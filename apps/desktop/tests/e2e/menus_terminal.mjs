// The native context menus and the terminal command link, as a person uses them: the installed
// application (from an installed tree, not the build directory) pops the account and address menus up at
// the pointer, a choice made with the keyboard reaches the page or the clipboard, and the link on the
// PATH is made, used and removed; a second launch of the installed program brings the first forward.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const installed = h.opt('installed');
const APP = path.join(installed, 'bin', 'pelso-desktop');
const home = h.createHome();
const { env, dataDir } = home;
fs.mkdirSync(h.opt('out'), { recursive: true });
await h.startSessionServices(h.opt('fakes'), home);
execFileSync(h.opt('fakes'), ['seed', dataDir, 'anna@example.org'], { env });

const driver = await h.WebDriver.start(env);
await driver.launch(APP);
const call = (...a) => driver.call(...a);
const xdo = (...a) => execFileSync('xdotool', a, { env });
const accounts = (await call('accounts')).value;
const accountId = accounts[0].id;

// The page's window focused and the pointer on it, as after the click that asked for the menu.
function pointAtMainWindow() {
  const id = h.visibleWindows(env, '^Pelso$')[0];
  assert.ok(id, 'the main window');
  xdo('windowfocus', '--sync', id);
  xdo('mousemove', '--window', id, '400', '300');
}
async function choose(downs) {
  await h.sleep(300);
  for (let i = 0; i < downs; i++) xdo('key', 'Down');
  xdo('key', 'Return');
}

await h.test('the address menu copies the trimmed address and starts a message to it', async () => {
  await driver.listen('menu-action');
  pointAtMainWindow();
  const args = { accountId, address: '  carol@example.com ', copyLabel: 'Copy Address', newMessageLabel: 'New Message' };
  assert.deepEqual(await call('show_email_address_context_menu', args), { ok: true, value: null });
  await choose(1);
  // The copied address pastes into the page.
  await driver.exec(`const i = document.createElement('input'); i.id = 'paste-here';
    i.style.cssText = 'position:fixed;top:10px;left:10px;z-index:99'; document.body.appendChild(i); i.focus();`);
  xdo('key', 'ctrl+v');
  await h.waitFor('the pasted address', async () => (await driver.exec(`return document.getElementById('paste-here').value;`)) === 'carol@example.com');
  pointAtMainWindow();
  assert.equal((await call('show_email_address_context_menu', args)).ok, true);
  await choose(2);
  const encoded = Buffer.from('carol@example.com').toString('base64url');
  await h.waitFor('the new-message action', async () => (await driver.events('menu-action')).includes(`compose-email-address:${accountId}:${encoded}`));
  assert.deepEqual(await call('show_email_address_context_menu', { ...args, address: 'carol @example.com' }), { ok: false, value: 'Invalid email address' });
});

await h.test('the account menu offers renaming the account', async () => {
  pointAtMainWindow();
  assert.deepEqual(await call('show_account_context_menu', { accountId, renameLabel: 'Rename…' }), { ok: true, value: null });
  await choose(1);
  await h.waitFor('the rename action', async () => (await driver.events('menu-action')).includes(`rename-account:${accountId}`));
  assert.deepEqual(await call('show_account_context_menu', { accountId: '7b0c1a52-4c7e-4c47-9d7e-2a9a1c0f6d11', renameLabel: 'x' }),
    { ok: false, value: 'Account not found' });
});

await h.test('the terminal command is linked from ~/.local/bin, runs from the installed tree and is removed', async () => {
  const link = path.join(env.HOME, '.local', 'bin', 'pelso');
  assert.deepEqual(await call('terminal_command_status'), { ok: true, value: 'notSetUp' });
  assert.deepEqual(await call('install_terminal_command'), { ok: true, value: null });
  assert.deepEqual(await call('terminal_command_status'), { ok: true, value: 'available' });
  assert.equal(fs.readlinkSync(link), path.join(installed, 'bin', 'pelso'));
  // The installed programs look for what they load in the installed tree only.
  for (const program of ['pelso', 'pelso-desktop'])
    assert.match(execFileSync('readelf', ['-d', path.join(installed, 'bin', program)]).toString(), /runpath: \[\$ORIGIN\/\.\.\/lib\/pelso\]/);
  const listed = JSON.parse(execFileSync(link, ['--data-dir', dataDir, 'account', 'list'], { env }).toString());
  assert.deepEqual(listed.map((a) => a.email), ['anna@example.org']);
  assert.deepEqual(await call('install_terminal_command'), { ok: true, value: null });  // already there
  assert.deepEqual(await call('remove_terminal_command'), { ok: true, value: null });
  assert.equal(fs.existsSync(link), false);
  assert.deepEqual(await call('remove_terminal_command'), { ok: true, value: null });  // nothing to remove

  // Something of the user's at the link's place is never touched.
  fs.writeFileSync(link, 'mine');
  assert.deepEqual(await call('terminal_command_status'), { ok: true, value: 'conflict' });
  assert.deepEqual(await call('install_terminal_command'), { ok: false, value: `Another item already exists at ${link}. It was left unchanged.` });
  assert.deepEqual(await call('remove_terminal_command'), { ok: false, value: `${link} does not belong to this copy of Pelso and was left unchanged.` });
  assert.equal(fs.readFileSync(link, 'utf8'), 'mine');
});

await h.test('a second launch brings the running copy forward and ends; the windows carry the entry\'s class', async () => {
  const entry = fs.readFileSync(path.join(installed, 'share', 'applications', 'dev.pelso.mail.desktop'), 'utf8');
  const wmClass = entry.match(/^StartupWMClass=(.*)$/m)[1];
  const main = h.visibleWindows(env, '^Pelso$')[0];
  assert.ok(execFileSync('xdotool', ['search', '--class', `^${wmClass}$`], { env }).toString().split('\n').includes(main),
    `the main window's class is ${wmClass}`);
  // Closed, the main window only hides; no tray host is needed to bring it back.
  pointAtMainWindow();
  xdo('key', 'ctrl+w');
  await h.waitFor('the main window to hide', async () => (await driver.exec('return document.visibilityState;')) === 'hidden');
  const second = h.start(APP, [], env);
  const status = await Promise.race([new Promise((r) => second.once('exit', r)), h.sleep(30000).then(() => 'still running')]);
  assert.equal(status, 0, 'the second launch ends');
  await h.waitFor('the main window to come forward', async () =>
    (await driver.exec('return document.visibilityState === "visible" && document.hasFocus();')) === true);
  assert.deepEqual(h.visibleWindows(env, '^Pelso$'), [main]);
});

await driver.quit();
await h.finish(home);
