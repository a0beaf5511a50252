// Acting on mail as a person does, in the real windows against the private Dovecot: conversations
// selected in the list and archived with the "e" key, with the toast counting what moved and a
// conversation the server no longer holds coming back; starring, marking unread, archiving and
// deleting for good (after a confirmation) from a reader window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const OUT = h.opt('out');
const home = h.createHome();
fs.mkdirSync(OUT, { recursive: true });
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
fs.mkdirSync(home.dataDir, { recursive: true });
await h.startSessionServices(h.opt('fakes'), home);
const env = home.env;

const SUBJECTS = ['Alpha one', 'Bravo two', 'Charlie three', 'Delta four', 'Echo five', 'Foxtrot six', 'Golf seven', 'Hotel eight', 'India nine'];
const mail = (subject, day) =>
  `From: Sam Sender <sam@example.org>\r\nTo: Test User <test@localhost>\r\nSubject: ${subject}\r\n` +
  `Date: ${day} Feb 2024 09:00:00 +0000\r\nMessage-ID: <${subject.replace(/ /g, '.')}@actions.test>\r\n` +
  `MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout ${subject}.\r\n`;
await peers.request('create_mailbox', { name: 'Archive' });
const uid = {};
for (const [i, subject] of SUBJECTS.entries()) {
  uid[subject] = await peers.request('append', { mailbox: 'INBOX', raw: mail(subject, String(i + 1).padStart(2, '0')), flags: ['\\Seen'] });
}
// Two letters of a mailing list that can be left by mail.
await peers.request('create_mailbox', { name: 'Trash' });
const letter = (subject, day) =>
  `From: The List <list@example.org>\r\nTo: Test User <test@localhost>\r\nSubject: ${subject}\r\n` +
  `Date: ${day} Jan 2024 09:00:00 +0000\r\nMessage-ID: <${subject.replace(/ /g, '.')}@list.test>\r\n` +
  `List-Unsubscribe: <mailto:leave@lists.example.org?subject=unsubscribe>\r\n` +
  `MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThis week on the list.\r\n`;
const LETTERS = ['Letter one', 'Letter two'];
for (const [i, subject] of LETTERS.entries()) await peers.request('append', { mailbox: 'INBOX', raw: letter(subject, `1${i}`), flags: ['\\Seen'] });
// Older mail at the bottom of the list, for the windows that each act on their own.
const OWN_WINDOWS = ['Juliet ten', 'Kilo eleven', 'Lima twelve'];
for (const [i, subject] of OWN_WINDOWS.entries())
  uid[subject] = await peers.request('append', { mailbox: 'INBOX', raw: mail(subject, String(i + 1).padStart(2, '0')).replace('Feb 2024', 'Dec 2023'), flags: ['\\Seen'] });
await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['sync'], { env, stdio: 'inherit' });

// What Dovecot holds: the subjects of a mailbox, and the flags of one message.
const subjectsIn = async (mailbox) => {
  const out = await peers.request('doveadm', { args: ['fetch', '-u', peers.user, 'hdr.subject', 'mailbox', mailbox] });
  return [...out.matchAll(/^hdr\.subject: (.*)$/gm)].map((m) => m[1].trim()).sort();
};
const flagsOf = async (subject) => (await peers.request('messages', { mailbox: 'INBOX' })).find((m) => m.uid === uid[subject])?.flags ?? null;

const driver = await h.WebDriver.start(env);
await driver.launch(h.opt('app'));
const main = await driver.currentWindow();
const exec = (script, args) => driver.exec(script, args);
const shot = (name) => driver.screenshot(path.join(OUT, `${name}.png`));
const xdo = (...a) => execFileSync('xdotool', a, { env }).toString().trim();

const rows = () => exec(`return [...document.querySelectorAll('.mail-scroll .mail-item')].map((r) => ({
  subject: r.querySelector('.mail-subject').textContent, selected: !!r.querySelector('input.mail-check:checked') }));`);
const subjects = async () => (await rows()).map((r) => r.subject);
const rowFor = (subject) => driver.findXPath(`//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='${subject}']]`);
const checkboxFor = (subject) => driver.findXPath(
  `//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='${subject}']]//input[contains(@class,'mail-check')]`);
const toast = () => exec(`const t = document.querySelector('.action-status');
  return t ? { tone: t.dataset.tone, text: t.querySelector('.action-status-message').textContent } : null;`);
async function press(...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await driver.wd('DELETE', driver.s('/actions')).catch(() => {});
}
const SHIFT = '\uE008';
const DELETE = '\uE017';
const dialogsShown = () => h.childOutput.filter((l) => /message dialog shown/.test(l));

// Ticks the boxes of the given rows, then leaves the boxes so that the next key press reaches the window.
async function select(...names) {
  // A row still settling into place after a reload is not clickable yet: try again until it is.
  for (const name of names) {
    await h.waitFor(`the box of "${name}"`, async () => {
      try {
        await driver.click(await checkboxFor(name));
        return true;
      } catch {
        return false;
      }
    });
  }
  await h.waitFor('the selection', async () => (await rows()).filter((r) => r.selected).length === names.length);
  await driver.click(await driver.find('.list-title'));
}

async function answerDialog(title, { confirm = false } = {}) {
  const pattern = `^${title.replace(/[?.*+()[\]]/g, '\\$&')}$`;
  const id = await h.waitFor(`the dialog "${title}"`, () => h.visibleWindows(env, pattern)[0]);
  xdo('windowfocus', '--sync', id);
  // The confirming button follows Cancel.
  if (confirm) xdo('key', 'Tab');
  xdo('key', 'Return');
  await h.waitFor(`the dialog "${title}" closed`, () => h.visibleWindows(env, pattern).length === 0);
}

async function openInReader(subject) {
  await driver.switchToWindow(main);
  const before = await driver.windowHandles();
  const row = await rowFor(subject);
  // Pointer actions do not scroll: a row further down the list is brought into view first.
  await exec('arguments[0].scrollIntoView({ block: "center" });', [{ 'element-6066-11e4-a52e-4f735466cecf': row }]);
  await driver.doubleClick(row);
  const reader = await driver.newWindowHandle(before);
  await driver.switchToWindow(reader);
  await h.waitFor('the conversation in the reader', () => exec(`return document.querySelector('.reader-subject')?.textContent;`).then((s) => s === subject));
  return reader;
}

await h.test('the list shows every conversation of the Inbox', async () => {
  await h.waitFor('the mailbox', () => exec(`return document.querySelectorAll('.mail-view-button').length > 0;`), 60000);
  await driver.click(await driver.findXPath(`//*[contains(concat(' ', normalize-space(@class), ' '), ' mail-view-button ')][normalize-space()='List']`));
  await h.waitFor('every row', async () => (await subjects()).length === SUBJECTS.length + LETTERS.length + OWN_WINDOWS.length, 60000);
});

await h.test('three selected conversations archived with the "e" key: the toast counts them and Dovecot holds them in Archive', async () => {
  await select('Alpha one', 'Bravo two', 'Charlie three');
  await press('e');
  await h.waitFor('the toast', async () => (await toast())?.text === '3 conversations archived');
  assert.equal((await toast()).tone, 'success');
  await shot('mail-actions-archived');
  assert.deepEqual(await subjectsIn('Archive'), ['Alpha one', 'Bravo two', 'Charlie three']);
  const inbox = await subjectsIn('INBOX');
  assert.ok(!inbox.includes('Alpha one') && !inbox.includes('Charlie three'), inbox.join());
  await h.waitFor('the rows gone', async () => !(await subjects()).some((s) => ['Alpha one', 'Bravo two', 'Charlie three'].includes(s)));
  // A toast without a button goes by itself.
  await h.waitFor('the toast gone', async () => (await toast()) === null, 6000);
});

await h.test('a conversation the server no longer holds comes back, selected, and the toast says what failed', async () => {
  // The real-time watcher drops mail deleted elsewhere within a second or so: delete it on the server
  // just before the key, as a person acting on a list the server has just changed.
  await select('Delta four', 'Echo five', 'Foxtrot six');
  // The rows as the page draws them from here on, each change of them kept, looked at on every DOM change
  // and every frame: the watcher may take the failed row away again within moments of its return, sooner
  // than a look from here comes round.
  await exec(`const states = window.__listStates = [];
    let last = '';
    const record = () => {
      if (states.stopped) return;
      const list = [...document.querySelectorAll('.mail-scroll .mail-item')].map((r) => ({
        subject: r.querySelector('.mail-subject').textContent, selected: !!r.querySelector('input.mail-check:checked') }));
      const key = JSON.stringify(list);
      if (key !== last) states.push(list);
      last = key;
    };
    const observer = new MutationObserver(record);
    observer.observe(document.body, { subtree: true, childList: true, attributes: true });
    const frame = () => { record(); if (states.stopped) observer.disconnect(); else requestAnimationFrame(frame); };
    requestAnimationFrame(frame);`);
  await peers.request('expunge', { mailbox: 'INBOX', uids: String(uid['Echo five']) });
  await press('e');
  await h.waitFor('the toast', async () => (await toast())?.text === 'Archived 2; 1 could not be archived');
  assert.equal((await toast()).tone, 'error');
  await shot('mail-actions-partial');
  // The row returns selected, alone.
  const shown = await h.waitFor('the failed row back, selected alone', () => exec(`return window.__listStates.find((list) => {
    const selected = list.filter((r) => r.selected).map((r) => r.subject);
    return selected.length === 1 && selected[0] === 'Echo five';
  }) ?? null;`));
  await exec('window.__listStates.stopped = true;');
  assert.ok(!shown.some((r) => r.subject === 'Delta four' || r.subject === 'Foxtrot six'));
  assert.deepEqual(await subjectsIn('Archive'), ['Alpha one', 'Bravo two', 'Charlie three', 'Delta four', 'Foxtrot six']);
  // The server no longer holds it: the real-time watcher then takes it out of the store and the list.
  await h.waitFor('the deleted row gone with the watcher', async () => !(await subjects()).includes('Echo five'), 30000);
  assert.deepEqual(await subjectsIn('INBOX').then((l) => l.includes('Echo five')), false);
  // Nothing selected is shown any more: no selection bar counting none.
  await h.waitFor('no selection bar', () => exec(`return document.querySelector('.selection-bar') === null;`));
});

await h.test('in the reading pane: the star and the read mark reach the server, each with its notice', async () => {
  await driver.click(await rowFor('India nine'));
  await h.waitFor('the reading pane', () => exec(`return document.querySelector('main.reader .reader-subject')?.textContent;`).then((s) => s === 'India nine'));
  await driver.click(await driver.find('main.reader .reader-star'));
  await h.waitFor('\\Flagged on the server', async () => (await flagsOf('India nine')).includes('\\Flagged'));
  await h.waitFor('the star on the row', () => exec(`return [...document.querySelectorAll('.mail-item')].some((r) =>
    r.querySelector('.mail-subject').textContent === 'India nine' && !!r.querySelector('.mail-star[data-active="true"]'));`));
  await driver.click(await driver.find('main.reader .reader-read'));
  await h.waitFor('the toast', async () => (await toast())?.text === 'Conversation marked as unread');
  await h.waitFor('\\Seen cleared on the server', async () => !(await flagsOf('India nine')).includes('\\Seen'));
  await shot('mail-actions-pane');
});

// A right click on a row, as a mouse gives it.
async function rightClick(subject) {
  const row = await rowFor(subject);
  // Pointer actions do not scroll: a row further down the list is brought into view first.
  await exec('arguments[0].scrollIntoView({ block: "center" });', [{ 'element-6066-11e4-a52e-4f735466cecf': row }]);
  await driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': row }, x: 0, y: 0 },
    { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 },
  ] }] });
  await driver.wd('DELETE', driver.s('/actions')).catch(() => {});
  return h.waitFor('the conversation menu', () => driver.find('.conversation-menu').catch(() => null));
}
const storedCategory = (subject) => execFileSync('sqlite3', [path.join(home.dataDir, 'pelso.db'),
  `SELECT category || ' ' || classification_source FROM messages WHERE subject = '${subject}'`]).toString().trim();

await h.test('the row menu sets a category in the store and takes the star off on the server', async () => {
  await rightClick('India nine');
  await driver.click(await driver.find('.conversation-menu-categorize'));
  await driver.click(await h.waitFor('the categories', () => driver.find('.conversation-menu-categories [data-category="newsletters"]').catch(() => null)));
  await h.waitFor('the toast', async () => (await toast())?.text === 'Category saved');
  assert.equal(storedCategory('India nine'), 'newsletters user');
  assert.equal(await exec(`return document.querySelector('.conversation-menu');`), null);

  await rightClick('India nine');
  assert.equal(await driver.text(await driver.find('.conversation-menu-star')), 'Remove star');
  await shot('mail-actions-menu');
  await driver.click(await driver.find('.conversation-menu-star'));
  await h.waitFor('the toast', async () => (await toast())?.text === 'Conversation unstarred');
  await h.waitFor('\\Flagged cleared on the server', async () => !(await flagsOf('India nine')).includes('\\Flagged'));
});

await h.test('unsubscribing by mail offers "Move to Trash", which moves the sender\'s mail to Trash on the server', async () => {
  await driver.click(await rowFor('Letter two'));
  const button = await h.waitFor('the unsubscribe button', () => driver.find('main.reader .reader-unsubscribe').catch(() => null));
  await driver.click(button);
  await h.waitFor('the toast', async () => (await toast())?.text === 'Unsubscribe request sent.');
  const received = await peers.request('received');
  assert.deepEqual(received.map((r) => r.rcptTos), [['leave@lists.example.org']]);
  // A toast with a button stays until used.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal((await toast())?.text, 'Unsubscribe request sent.');
  await shot('mail-actions-unsubscribe');
  await driver.click(await driver.find('.action-status-action'));
  await h.waitFor('the clean-up toast', async () => (await toast())?.text === 'Moved 2 emails to Trash');
  assert.equal((await toast()).tone, 'success');
  assert.deepEqual(await subjectsIn('Trash'), LETTERS);
  assert.ok(!(await subjects()).some((s) => LETTERS.includes(s)));
});

await h.test('from a reader window: the star and the read mark reach the server, and archiving closes the window', async () => {
  const reader = await openInReader('Golf seven');
  await driver.click(await driver.find('.reader-star'));
  await h.waitFor('\\Flagged on the server', async () => (await flagsOf('Golf seven')).includes('\\Flagged'));
  await h.waitFor('the filled star', () => exec(`return document.querySelector('.reader-star').getAttribute('aria-label');`).then((l) => l === 'Remove star'));
  assert.equal(await exec(`return document.querySelector('.reader-read').getAttribute('aria-label');`), 'Mark as unread');
  await driver.click(await driver.find('.reader-read'));
  await h.waitFor('\\Seen cleared on the server', async () => !(await flagsOf('Golf seven')).includes('\\Seen'));
  await h.waitFor('the read button turned', () => exec(`return document.querySelector('.reader-read').getAttribute('aria-label');`).then((l) => l === 'Mark as read'));
  await shot('mail-actions-reader');
  await driver.click(await driver.find('.reader-archive'));
  await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
  await driver.switchToWindow(main);
  assert.ok((await subjectsIn('Archive')).includes('Golf seven'));
  await h.waitFor('the mailbox list without it', async () => !(await subjects()).includes('Golf seven'));
});

await h.test('deleting for good asks first: cancelling keeps the message, confirming removes it from the server', async () => {
  const reader = await openInReader('Hotel eight');
  await press(SHIFT, DELETE);
  await answerDialog('Permanently delete this message?');
  await new Promise((r) => setTimeout(r, 500));
  assert.ok((await subjectsIn('INBOX')).includes('Hotel eight'), 'cancelled: still on the server');
  assert.ok((await driver.windowHandles()).includes(reader));
  await press(SHIFT, DELETE);
  await answerDialog('Permanently delete this message?', { confirm: true });
  await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
  await driver.switchToWindow(main);
  assert.ok(!(await subjectsIn('INBOX')).includes('Hotel eight'));
  assert.ok(!(await subjectsIn('Trash').catch(() => [])).includes('Hotel eight'), 'not moved to Trash');
  await h.waitFor('the mailbox list without it', async () => !(await subjects()).includes('Hotel eight'));
  const titles = dialogsShown().map((l) => /title="([^"]*)"/.exec(l)?.[1]);
  assert.deepEqual(titles, ['Permanently delete this message?', 'Permanently delete this message?'], 'no error dialog came up');
});

await h.test('Ctrl+Shift+A in one reader window archives its conversation alone; no page can relay a menu action', async () => {
  const first = await openInReader('Juliet ten');
  const second = await openInReader('Kilo eleven');
  await driver.switchToWindow(main);
  await select('Lima twelve');
  // The first reader window takes the focus, as a person's click gives it, and the shortcut is pressed there.
  await driver.switchToWindow(first);
  await h.waitFor('the first reader focused', async () => {
    if (await exec('return document.hasFocus();')) return true;
    for (const w of h.visibleWindows(env, '^Pelso$')) {
      xdo('windowfocus', '--sync', w);
      if (await exec('return document.hasFocus();')) return true;
    }
    return false;
  });
  xdo('key', 'ctrl+shift+a');
  await h.waitFor('the first reader\'s conversation archived', async () => (await subjectsIn('Archive')).includes('Juliet ten'));
  // A page of another role cannot pass a menu action off as the shell's.
  await driver.switchToWindow(second);
  const relayed = await driver.execAsync(`const done = arguments[arguments.length - 1];
    window.__PELSO__.emitTo('main', 'menu-action', 'archive').then(() => done('sent'), (e) => done(String(e)));`);
  assert.equal(relayed, 'Event menu-action to main not allowed by ACL');
  await h.sleep(1500);
  const inbox = await subjectsIn('INBOX');
  assert.ok(inbox.includes('Kilo eleven') && inbox.includes('Lima twelve'), inbox.join());
  assert.ok((await driver.windowHandles()).includes(second), 'the other reader window stays open');
  await driver.switchToWindow(main);
  assert.deepEqual((await rows()).filter((r) => r.selected).map((r) => r.subject), ['Lima twelve']);
});

await driver.quit();
await peers.stop();
await h.finish(home);
