// A new user's first minutes, driven as a person drives them: the empty mailbox window asks for the
// usage consent alone, then opens the add-account window by itself, and once it is closed the empty state's button opens it again; a wrong password is refused with the server's reason, the right one connects the
// account and its first index shows its progress until the list fills; new mail raises one notification
// whose click opens the message; Settings shows the account's real-time state, and rename, re-index and
// removal work. Screenshots of each screen go to --out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const OUT = h.opt('out');
fs.mkdirSync(OUT, { recursive: true });
const home = h.createHome();
const { env } = home;
const peers = await h.startPeers(h.opt('peers'), env);
env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
env.PELSO_DATA_DIR = home.dataDir;
const state = await h.startSessionServices(h.opt('fakes'), home);
const FAKES = h.opt('fakes');
// Enough mail that the first index takes several batches, each shown as it is written: an index of 2,500
// messages now ends within a few frames, and its progress was not always painted before it finished.
const MESSAGES = 6000;
// Longer than the mailbox window's sidebar is wide: the row must end in an ellipsis, not run under the list.
const ADDRESS = 'ada.lovelace.analytical.engine@localhost';
await peers.request('load', { mailbox: 'INBOX', count: MESSAGES });

const driver = await h.WebDriver.start(env);
// The first start's consent question is answered in the first test, as a person meets it.
await driver.launch(h.opt('app'), [], { answerUsageConsent: false });
const main = await driver.currentWindow();
const xdo = (...a) => execFileSync('xdotool', a, { env }).toString().trim();
// A screenshot of the current window: right after a switch of windows WebKit can still hand over an older
// frame for a while after the page has painted.
async function shot(name) {
  await h.sleep(500);
  return driver.screenshot(path.join(OUT, `${name}.png`));
}

// A native message dialog: found by its title, answered with the keyboard as a person would.
async function answerDialog(title, { confirm = false, within = h.STEP_TIMEOUT_MS } = {}) {
  const id = await h.waitFor(`the dialog "${title}"`, () => h.visibleWindows(env, `^${title}$`)[0], within);
  xdo('windowfocus', '--sync', id);
  // The confirm button follows Cancel; a message dialog has only OK.
  if (confirm) xdo('key', 'Tab');
  xdo('key', 'Return');
  await h.waitFor(`the dialog "${title}" closed`, () => h.visibleWindows(env, `^${title}$`).length === 0);
}

// Clears a field and types into it; a field still sliding into view (a section opening) is waited for.
async function fill(name, text) {
  const el = await driver.find(`[name="${name}"]`);
  await h.waitFor(`the field ${name} to take input`, () => driver.clear(el).then(() => true), 10000);
  if (text) await driver.type(el, text);
}

async function pickOption(inputCss, label) {
  await driver.click(await driver.find(inputCss));
  await driver.click(await driver.findXPath(`//*[@role='option'][normalize-space()='${label}']`));
}

// The account window shows its form under its own title.
async function expectAccountForm() {
  await h.waitFor('the account form', () => driver.exec(`return !!document.querySelector('.account-form [name="email"]');`));
  assert.equal(await driver.exec('return document.title;'), 'Connect an account');
}

await h.test('the first start asks for the usage consent alone, and opens the account window once it is answered', async () => {
  await h.waitFor('the consent dialog', () => driver.exec(`return !!document.querySelector('.analytics-keep-off');`));
  // Long enough for an account window opened beside the question to have appeared.
  await h.sleep(2000);
  assert.deepEqual(await driver.windowHandles(), [main]);
  assert.deepEqual(h.visibleWindows(env, '^Connect an account$'), []);
  assert.ok(h.visibleWindows(env, '^Pelso$').length > 0, 'the mailbox window is on screen');
  // The dialog is what lies under its own buttons, on the empty state.
  assert.equal(await driver.exec(`const b = document.querySelector('.analytics-keep-off').getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return !!hit && !!hit.closest('.analytics-keep-off') && !!document.querySelector('.empty-add-account');`), true);
  await shot('first-start-consent');
  await driver.keepUsageReportOff();
  assert.equal(await driver.exec(`return localStorage.getItem('pelso.analytics');`), '{"consent":"disabled"}');
});

await h.test('an empty data directory opens on the empty state, and the account window opens by itself', async () => {
  await h.waitFor('the empty state', () => driver.exec(`return !!document.querySelector('.empty-add-account');`));
  await shot('mailbox-empty');
  await driver.listen('mail-sync-state');
  // Every text the sync indicator shows from now on, for the check that the first index was visible.
  await driver.exec(`window.__syncTexts = [];
    new MutationObserver(() => { for (const el of document.querySelectorAll('.sync-indicator-copy')) {
      const t = el.textContent; if (!window.__syncTexts.includes(t)) window.__syncTexts.push(t); } })
      .observe(document.body, { subtree: true, childList: true, characterData: true });`);
  // Nothing was clicked: the only other window is the one the application opened.
  const handle = await driver.newWindowHandle([main]);
  await h.sleep(500);
  assert.deepEqual((await driver.windowHandles()).sort(), [main, handle].sort());
  await driver.switchToWindow(handle);
  await expectAccountForm();
  // Closed as a person closes it; the window may be gone before its close call answers.
  await driver.call('plugin:window|close', {}).catch(() => {});
  await driver.switchToWindow(main);
  await h.waitFor('the account window to close', async () => !(await driver.windowHandles()).includes(handle));
});

await h.test('the empty state’s button opens the account window again', async () => {
  assert.equal(await driver.exec(`return !!document.querySelector('.empty-add-account');`), true);
  const known = await driver.windowHandles();
  assert.deepEqual(known, [main]);
  await driver.click(await driver.find('.empty-add-account'));
  const handle = await driver.newWindowHandle(known);
  await driver.switchToWindow(handle);
  await expectAccountForm();
});

const accountWindow = await driver.currentWindow();

async function fillAccountForm(password) {
  await fill('email', ADDRESS);
  await fill('name', 'Test User');
  await pickOption('.account-form .mantine-Select-input', 'Other IMAP / SMTP');
  await fill('password', password);
  if (!(await driver.exec(`return document.querySelector('.advanced-toggle').getAttribute('aria-expanded') === 'true';`)))
    await driver.click(await driver.find('.advanced-toggle'));
  await fill('username', peers.user);
  await fill('imapHost', '127.0.0.1');
  await fill('imapPort', String(peers.imapsPort));
  await fill('smtpHost', '127.0.0.1');
  await fill('smtpPort', String(peers.smtpsPort));
}

await h.test('a wrong password is refused in the window with the server’s reason and nothing is stored', async () => {
  await fillAccountForm('not-the-password');
  assert.equal(await driver.exec(`return document.querySelector('.add-account-submit').disabled;`), false);
  // The form from its top, then scrolled to the filled server settings and the button.
  await driver.exec(`document.querySelector('.utility-scroll').scrollTop = 0;`);
  await shot('account-window');
  await driver.exec(`document.querySelector('.add-account-submit').scrollIntoView({ block: 'end' });`);
  await shot('account-window-servers');
  await driver.click(await driver.find('.add-account-submit'));
  // Said in the form: the plain sentence, and the server's reason as the detail, no dialog over the window.
  const said = await h.waitFor('the refusal in the form', () => driver.exec(`const e = document.querySelector('.account-setup-error');
    return e ? [e.querySelector('strong').textContent, e.querySelector('p').textContent, e.querySelector('.account-setup-error-detail').textContent] : null;`));
  assert.equal(said[0], 'Could not connect account');
  assert.match(said[1], /did not accept this address and password/);
  assert.match(said[2], /authenticat/i);
  assert.doesNotMatch(said[2], /IMAP command failed|^[A-Z]\d+ NO/);
  assert.equal(h.childOutput.filter((l) => /message dialog shown title="Could not connect account"/.test(l)).length, 0);
  await driver.exec(`document.querySelector('.account-setup-error').scrollIntoView({ block: 'center' });`);
  await shot('account-window-refused');
  // Every field keeps its value for the next try.
  assert.equal(await driver.exec(`return document.querySelector('[name="imapPort"]').value;`), String(peers.imapsPort));
  // Nothing was stored: the mailbox window still offers its empty state, and its account list is empty.
  await driver.switchToWindow(main);
  assert.equal(await driver.exec(`return !!document.querySelector('.empty-add-account');`), true);
  assert.deepEqual(await driver.call('accounts'), { ok: true, value: [] });
  await driver.switchToWindow(accountWindow);
});

await h.test('the right password connects the account, the window closes and the first index shows its progress', async () => {
  await fill('password', peers.password);
  await driver.click(await driver.find('.add-account-submit'));
  await h.waitFor('the account window to close', async () => !(await driver.windowHandles()).includes(accountWindow), 120000);
  await driver.switchToWindow(main);
  // List view shows the Inbox as one list of a hundred conversations a page (the smart view shows a few per section).
  await driver.click(await h.waitFor('the view switch', () => driver.find('.mail-view-button[data-view="list"]')));
  await h.waitFor('the list to fill', async () => (await driver.exec(`return document.querySelectorAll('.mail-item').length;`)) >= 100, 180000);
  // Once the index is done its progress leaves the window and the list keeps the mail.
  await h.waitFor('the index to finish with the list full', () => driver.exec(
    `return !document.querySelector('.sync-indicator') && document.querySelectorAll('.mail-item').length >= 100;`), 180000);
  const texts = await driver.exec('return window.__syncTexts;');
  assert.ok(texts.some((t) => /^Indexing message \d+ of \d+…/.test(t)), texts.join(' | '));
  // The index is named by the account's address from its first step, never by its internal id.
  const named = texts.filter((t) => /^(Connecting to|Signing in to) /.test(t));
  assert.ok(named.every((t) => t.includes(ADDRESS)), named.join(' | '));
  // The sidebar's row: the address cut to the column with an ellipsis, inside the sidebar.
  const row = await driver.exec(`const r = document.querySelector('.account-row .nav-link-text');
    return r && { text: r.textContent.trim(), cut: r.scrollWidth > r.clientWidth,
      ellipsis: getComputedStyle(r).textOverflow, inside: r.getBoundingClientRect().right <= r.closest('nav').getBoundingClientRect().right };`);
  assert.deepEqual(row, { text: ADDRESS, cut: true, ellipsis: 'ellipsis', inside: true });
  await shot('mailbox-list');
});

await h.test('new mail while the window is unfocused raises one notification whose click opens the message', async () => {
  await h.waitFor('the watcher to be idle', async () =>
    (await driver.events('mail-sync-state')).some((s) => s.state === 'idle'), 120000);
  // Focus moves to another application's window.
  start_other_window();
  await h.waitFor('the main window to lose focus', async () => !(await driver.call('plugin:window|is_focused', {})).value);
  const raw = 'From: Ada Lovelace <ada@example.org>\r\nTo: ' + ADDRESS + '\r\nSubject: Engine notes\r\n'
    + 'Message-ID: <engine-notes@example.org>\r\nDate: Tue, 15 Dec 2026 09:00:00 +0000\r\n\r\nThe notes.\r\n';
  await peers.request('append', { mailbox: 'INBOX', raw });
  const line = await h.waitFor('the notification', () =>
    fs.readFileSync(state, 'utf8').split('\n').find((l) => l.endsWith('Ada Lovelace\tEngine notes')), 60000);
  await h.sleep(2000);
  const shown = fs.readFileSync(state, 'utf8').split('\n').filter((l) => l.includes('\tEngine notes'));
  assert.equal(shown.length, 1);
  const known = await driver.windowHandles();
  execFileSync(FAKES, ['click-notification', line.split(' ')[1]], { env });
  const reader = await driver.newWindowHandle(known);
  await driver.switchToWindow(reader);
  const url = await driver.exec('return location.search;');
  assert.match(url, /view=reader/);
  await driver.switchToWindow(main);
});

function start_other_window() {
  h.start(FAKES, ['drag', path.join(home.root, 'files')], env, { quiet: true });
  const id = execFileSync('sh', ['-c', 'for i in $(seq 50); do xdotool search --onlyvisible --name "^pelso-drag-source$" && exit 0; sleep 0.1; done; exit 1'], { env }).toString().trim().split('\n')[0];
  xdo('windowfocus', '--sync', id);
}

await h.test('Settings shows the real-time state and renames, re-indexes and removes the account', async () => {
  const known = await driver.windowHandles();
  await driver.click(await driver.findXPath(`//nav//button[contains(normalize-space(), 'Settings')]`));
  const settings = await driver.newWindowHandle(known);
  await driver.switchToWindow(settings);
  await h.waitFor('the account in Settings', () => driver.exec(`return document.querySelectorAll('.accounts-settings-account').length === 1;`));
  // The heading names the provider as the presets do, not by its id.
  await h.waitFor('the provider named', () => driver.exec(`return document.body.innerText.includes('Connected with Other IMAP / SMTP');`));
  await shot('settings-accounts');

  await driver.click(await driver.find('.settings-tab[data-section="notifications"]'));
  await h.waitFor('the real-time state', () => driver.exec(
    `return [...document.querySelectorAll('.realtime-status')].some((e) => e.textContent === arguments[0] + ': real-time mail is active.');`, [ADDRESS]));
  await shot('settings-notifications');

  await driver.click(await driver.find('.settings-tab[data-section="accounts"]'));
  await fill('accountName', 'Work mail');
  await driver.click(await driver.find('.save-account'));
  await answerDialog('Account saved');
  const renamed = (await driver.call('accounts')).value[0];
  assert.equal(renamed.account_name, 'Work mail');

  await driver.exec(`window.__phases = [];
    new MutationObserver(() => { const el = document.querySelector('.account-settings-form .sync-indicator-copy');
      if (el && !window.__phases.includes(el.textContent)) window.__phases.push(el.textContent); })
      .observe(document.body, { subtree: true, childList: true, characterData: true });`);
  await driver.click(await driver.find('.full-sync-button'));
  await answerDialog('Re-index all mail', { confirm: true });
  await answerDialog('Mail re-index complete', { within: 180000 });
  const phases = await driver.exec('return window.__phases;');
  assert.ok(phases.some((t) => /^Indexing message \d+ of \d+…$/.test(t) || t === `Connecting to ${ADDRESS}…`), phases.join(' | '));

  await driver.click(await driver.find('.remove-account'));
  await answerDialog('Remove account', { confirm: true });
  await h.waitFor('the account gone', () => driver.exec(`return !!document.querySelector('.account-settings-empty');`));
  assert.deepEqual((await driver.call('accounts')).value, []);
  await shot('settings-no-accounts');
  // The mailbox window hears of the removal and offers to connect an account again.
  await driver.switchToWindow(main);
  await h.waitFor('the empty state again', () => driver.exec(`return !!document.querySelector('.empty-add-account') && !document.querySelector('.account-row');`));
});

await driver.quit();
await peers.stop();
await h.finish(home);
