// The mailbox window as a person uses it, on a store synchronised from the private Dovecot with a few
// hundred messages: the smart sections, List view in date order with paging on scroll, the folders, the
// search with a hit only the server holds merged in, the keyboard shortcuts, opening a conversation,
// new mail on the server appearing in the open list by itself, and the mailbox, Settings and the account
// window in the light and the dark scheme.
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

const mail = (id, from, subject, date, body) =>
  `From: ${from}\r\nTo: Test User <test@localhost>\r\nSubject: ${subject}\r\nDate: ${date}\r\n` +
  `Message-ID: <${id}@mailbox.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`;

// 300 generated messages ("Test message N", one minute apart from 2024-01-01), all read; then a few
// hand-written ones newer than all of them.
const GENERATED = 300;
await peers.request('load', { mailbox: 'INBOX', count: GENERATED });
await peers.request('add_flags', { mailbox: 'INBOX', uids: `1:${GENERATED}`, flags: ['\\Seen'] });
await peers.request('create_mailbox', { name: 'Archive' });
const append = (mailbox, raw, flags = []) => peers.request('append', { mailbox, raw, flags });
await append('INBOX', mail('dinner', 'Bob Stone <bob@example.org>', 'Dinner on Friday?', 'Mon, 5 Feb 2024 18:00:00 +0000',
  'Are you free on Friday evening?'), ['\\Seen', '\\Flagged']);
const reportUid = await append('INBOX', mail('report', 'Ann Example <ann@example.org>', 'Quarterly report', 'Tue, 6 Feb 2024 09:00:00 +0000',
  'The quarterly figures are attached.'));
const lunchUid = await append('INBOX', mail('lunch', 'Carol Reed <carol@example.org>', 'Lunch plans', 'Wed, 7 Feb 2024 12:30:00 +0000',
  'Shall we try the new place?'));
await append('Archive', mail('filed', 'Dora Lane <dora@example.org>', 'Filed invoice', 'Thu, 1 Feb 2024 08:00:00 +0000',
  'The invoice for January.'), ['\\Seen']);
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['sync', '--limit', '1000'], { env: home.env, stdio: 'inherit' });

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));
const main = await driver.currentWindow();
const shot = (name) => driver.screenshot(path.join(OUT, `${name}.png`));
const exec = (script, args) => driver.exec(script, args);

// What the list shows, top to bottom: each row's subject, sender column, date and marks.
const rows = (scope = '.mail-scroll') => exec(`return [...document.querySelectorAll(arguments[0] + ' .mail-item')].map((r) => ({
  subject: r.querySelector('.mail-subject').textContent, sender: r.querySelector('.mail-sender').textContent,
  date: r.querySelector('.mail-date').getAttribute('datetime'), unread: r.dataset.unread === 'true',
  active: r.dataset.active === 'true', starred: !!r.querySelector('.mail-star[data-active="true"]'), id: r.dataset.messageId }));`, [scope]);
const subjects = async (scope) => (await rows(scope)).map((r) => r.subject);
const clickText = async (css, text) => driver.click(await driver.findXPath(
  `//*[contains(concat(' ', normalize-space(@class), ' '), ' ${css} ')][normalize-space()='${text}']`));
const rowFor = (subject) => driver.findXPath(`//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='${subject}']]`);
// Waits for the list to show exactly these subjects; a timeout says what it showed instead.
async function listShows(what, expected, timeout) {
  let seen;
  try {
    await h.waitFor(what, async () => JSON.stringify(seen = await subjects()) === JSON.stringify(expected), timeout);
  } catch (e) {
    throw new Error(`${e.message} (the list showed ${JSON.stringify(seen?.slice(0, 5))}${seen?.length > 5 ? ` and ${seen.length - 5} more` : ''})`);
  }
}
const activeTag = () => exec('const a = document.activeElement; return a ? a.tagName + (a.type ? ":" + a.type : "") : null;');
// Key presses sent to whatever has the focus, as a keyboard would.
async function press(...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await driver.wd('DELETE', driver.s('/actions')).catch(() => {});
}
const CONTROL = '\uE009';
// Sets the search field as typing does: select all, delete, type.
async function setSearch(text) {
  await driver.click(await driver.find('.mail-search input'));
  await press(CONTROL, 'a');
  await press('\uE003');
  if (text) await driver.type(await driver.find('.mail-search input'), text);
}
// The window's close call may not answer: the window is gone before its reply.
const closeWindow = () => driver.call('plugin:window|close', {}).catch(() => {});
const dialogsShown = () => h.childOutput.filter((l) => /message dialog shown/.test(l));
// Keyboard focus to an X window, as a click on it would give (there is no window manager to activate it).
async function focusX(id) {
  execFileSync('xdotool', ['windowfocus', id], { env: home.env });
  await h.sleep(200);
}
// Each case starts in the main window, so that a window an earlier failure left open takes no later case with it.
const test = (name, fn) => h.test(name, async () => {
  await driver.switchToWindow(main);
  await fn();
});

await test('the Inbox opens in the smart view: starred and seen sections, "Show more" pages a section', async () => {
  await h.waitFor('the smart sections', async () => (await exec(`return document.querySelectorAll('.smart-section').length;`)) >= 2, 60000);
  const sections = await exec(`return [...document.querySelectorAll('.smart-section')].map((s) => ({ id: s.dataset.section,
    label: s.querySelector('.smart-section-header').textContent, rows: s.querySelectorAll('.mail-item').length }));`);
  const starred = sections.find((s) => s.id === 'starred');
  assert.deepEqual(starred, { id: 'starred', label: 'Starred', rows: 1 });
  assert.deepEqual(await subjects('.smart-section[data-section="starred"]'), ['Dinner on Friday?']);
  // The seen section's first page is three conversations, the newest read ones.
  assert.deepEqual(await subjects('.smart-section[data-section="seen"]'), ['Dinner on Friday?', 'Test message 299', 'Test message 298']);
  assert.equal(await exec(`return document.querySelector('.list-title').textContent;`), 'Inbox');
  await shot('mailbox-smart');
  await driver.click(await driver.find('.smart-section[data-section="seen"] .smart-section-more'));
  await h.waitFor('the next page of "Seen"', async () => (await subjects('.smart-section[data-section="seen"]')).length === 23);
  const seen = await rows('.smart-section[data-section="seen"]');
  assert.equal(seen[22].subject, 'Test message 278');
  // The star shows on the starred conversation only.
  assert.deepEqual(seen.filter((r) => r.starred).map((r) => r.subject), ['Dinner on Friday?']);
});

await test('List view lists the synced mail newest first, and scrolling loads further pages', async () => {
  await clickText('mail-view-button', 'List');
  await h.waitFor('the list', async () => (await exec(`return document.querySelectorAll('.smart-section').length;`)) === 0
    && (await rows()).length === 100);
  const list = await rows();
  assert.deepEqual(list.slice(0, 4).map((r) => r.subject), ['Lunch plans', 'Quarterly report', 'Dinner on Friday?', 'Test message 299']);
  const times = list.map((r) => Date.parse(r.date));
  assert.ok(times.every((t, i) => i === 0 || times[i - 1] >= t), 'rows are newest first');
  assert.deepEqual(list.slice(0, 3).map((r) => r.unread), [true, true, false]);
  assert.equal(list[0].sender, 'Carol Reed');
  // Rows are cut to the column: nothing runs out of the panel.
  assert.equal(await exec(`const p = document.querySelector('.mail-list-panel');
    return [...p.querySelectorAll('.mail-item')].slice(0, 20).every((r) => r.getBoundingClientRect().right <= p.getBoundingClientRect().right + 1);`), true);
  assert.equal(await exec(`return localStorage.getItem('pelso.mail-list-view');`), 'list');
  await shot('mailbox-list');
  // Rows are as dense as the list is drawn: 76 pixels with their rule for a one-line preview, a second
  // preview line adds its own; rows below the fold, not yet laid out, are counted at the same 76 pixels,
  // so the scroll bar does not jump as they come into view.
  const heights = await exec(`const tall = (e) => e.getBoundingClientRect().height;
    const fold = document.querySelector('.mail-scroll').getBoundingClientRect().bottom;
    return [...document.querySelectorAll('.mail-row-holder')].slice(0, 40).map((h) => h.getBoundingClientRect().top < fold
      ? [true, tall(h), tall(h.querySelector('.mail-snippet'))] : [false, tall(h), null]);`);
  const inView = heights.filter(([shown]) => shown);
  assert.ok(inView.length >= 5 && inView.length < heights.length, `${inView.length} of ${heights.length} rows in view`);
  for (const [, row, preview] of inView) {
    assert.ok([16, 32].includes(Math.round(preview)), `a preview of one or two 16-pixel lines: ${preview}`);
    assert.equal(Math.round(row), 60 + Math.round(preview), `row height ${row} for a preview of ${preview}`);
  }
  assert.ok(inView.some(([, , preview]) => Math.round(preview) === 16));
  assert.deepEqual(heights.filter(([shown]) => !shown).map(([, row]) => row), heights.filter(([shown]) => !shown).map(() => 76));
  // Each scroll to the bottom asks for the next hundred.
  await h.waitFor('every conversation', async () => {
    await exec(`const s = document.querySelector('.mail-scroll'); s.scrollTop = s.scrollHeight;`);
    return (await rows()).length === GENERATED + 3;
  });
  const all = await rows();
  assert.equal(all[all.length - 1].subject, 'Test message 0');
  assert.equal(new Set(all.map((r) => r.id)).size, all.length, 'no conversation is listed twice');
});

await test('a list page and the smart inbox reach the page whole: copies, latest and keys as the back end made them', async () => {
  // Each conversation's sources and latest are separate values equal to its messages and its last message,
  // with the record's keys in order; checked on the values the page's own bridge hands its callers.
  const report = await driver.execAsync(`const done = arguments[arguments.length - 1];
    const account = arguments[0];
    const KEYS = 'id accountId threadId messages sourceMessages latest messageCount unread hasAttachments participants';
    const check = (c) => {
      const problems = [];
      if (Object.keys(c).join(' ') !== KEYS) problems.push('keys ' + Object.keys(c).join(' '));
      if (!Array.isArray(c.sourceMessages) || c.sourceMessages.length < c.messages.length) problems.push('sources');
      if (c.latest === c.messages[c.messages.length - 1] || JSON.stringify(c.latest) !== JSON.stringify(c.messages[c.messages.length - 1])) problems.push('latest');
      // Separate values down to their lists, as a parsed answer gives them.
      for (const m of [...c.sourceMessages, c.latest]) {
        const x = c.messages.find((y) => y.id === m.id);
        if (x && (x === m || (Array.isArray(m.to_addresses) && m.to_addresses === x.to_addresses))) problems.push('shared ' + m.id);
      }
      if (c.messageCount !== c.messages.length || c.latest.id === undefined) problems.push('count');
      return problems;
    };
    const invoke = window.__PELSO__.invoke;
    (async () => {
      const page = await invoke('search', { query: { text: '', account_ids: [account], mailbox: 'INBOX', from: null, unread_only: false,
        read_only: false, flagged_only: false, unflagged_only: false, limit: 100 } });
      const smart = await invoke('search_smart_inbox', { query: { account_ids: [account], limit: 3 } });
      const sectioned = smart.sections.flatMap((s) => s.conversations);
      const all = [...page.conversations, ...sectioned];
      done({ pageKeys: Object.keys(page).join(' '), count: page.conversations.length, sectioned: sectioned.length,
        sameSources: page.conversations.filter((c) => JSON.stringify(c.sourceMessages) === JSON.stringify(c.messages)).length,
        problems: all.flatMap((c) => check(c).map((p) => c.id + ': ' + p)) });
    })().catch((e) => done({ error: String(e) }));`, [accountId]);
  assert.equal(report.error, undefined);
  assert.deepEqual(report.problems, []);
  assert.equal(report.pageKeys, 'conversations nextCursor');
  assert.equal(report.count, 100);
  assert.ok(report.sectioned > 0);
  // Most conversations here have no copies: their sources went as one list with their messages.
  assert.ok(report.sameSources > 90, `${report.sameSources} of 100 with the same sources`);
});

await test('the folders: Archive shows the archived mail, Starred the flagged, the Inbox entry comes back', async () => {
  await driver.click(await driver.find('.nav-link[data-view-key="Archive"]'));
  await listShows('the Archive', ['Filed invoice']);
  assert.equal(await exec(`return document.querySelector('.list-title').textContent;`), 'Archive');
  assert.equal(await exec(`return document.querySelector('.nav-link[data-view-key="Archive"]').dataset.active;`), 'true');
  await driver.click(await driver.find('.nav-link[data-view-key="starred"]'));
  await listShows('the starred mail', ['Dinner on Friday?']);
  assert.equal(await exec(`return document.querySelector('.nav-link[data-view-key="starred"] .nav-count').textContent;`), '1');
  await driver.click(await driver.find('.inbox-nav-main'));
  await h.waitFor('the Inbox', async () => (await rows()).length === 100);
  assert.equal(await exec(`return document.querySelector('.inbox-nav-main').dataset.active;`), 'true');
});

await test('typing a word narrows the list to local hits, then a hit only the server holds merges in', async () => {
  // Filed on the server while the window is open, in a mailbox no watcher follows: only a server search
  // finds it. (Filed before the launch, the application's start-up work may already have stored it.)
  await append('Archive', mail('zeppelin', 'Erin Moss <erin@example.org>', 'Zeppelin itinerary', 'Fri, 2 Feb 2024 08:00:00 +0000',
    'Boarding for the zeppelin flight opens at noon.'), ['\\Seen']);
  // All mail: the server search looks in every mailbox, the Archive too.
  await driver.click(await driver.find('.nav-link[data-view-key=""]'));
  await h.waitFor('all mail', async () => (await rows()).length === 100);
  await setSearch('quarterly');
  await listShows('the local hit', ['Quarterly report']);
  await setSearch('zeppelin');
  await listShows('the server hit', ['Zeppelin itinerary'], 60000);
  const [hit] = await rows();
  assert.equal(hit.sender, 'Erin Moss');
  assert.equal(await exec(`return !!document.querySelector('.search-scope-notice');`), false);
  await shot('mailbox-search');
  await setSearch('nothing-matches-this');
  await h.waitFor('the empty result', () => exec(`return document.querySelector('.empty-title')?.textContent === 'No matching mail';`), 60000);
  await setSearch('');
  await h.waitFor('all mail again', async () => (await rows()).length === 100);
  await driver.click(await driver.find('.inbox-nav-main'));
});

await test('keyboard: "/" focuses the search, letters typed there stay text, "c" and Ctrl+, open windows', async () => {
  await exec(`document.activeElement?.blur();`);
  await press('/');
  assert.equal(await activeTag(), 'INPUT:search');
  const before = await driver.windowHandles();
  await press('c');
  await h.waitFor('the typed letter', async () => (await exec(`return document.querySelector('.mail-search input').value;`)) === 'c');
  await press('e');
  await h.sleep(500);
  assert.equal(await exec(`return document.querySelector('.mail-search input').value;`), 'ce');
  assert.deepEqual(await driver.windowHandles(), before, 'typing "c" in the search field opens nothing');
  await setSearch('');
  await exec(`document.activeElement?.blur();`);
  await press('c');
  const compose = await driver.newWindowHandle(before);
  await driver.switchToWindow(compose);
  try {
    await h.waitFor('the compose form', () => exec(`return !!document.querySelector('#compose-from');`));
    // It is written from the account the mailbox shows: that account is the one chosen under From.
    assert.deepEqual(await exec(`const s = document.querySelector('#compose-from');
      return { id: s.value, shown: s.selectedOptions[0]?.textContent };`), { id: accountId, shown: 'Test User <test@localhost.localdomain>' });
  } finally {
    // Nothing written: Ctrl+W on the window closes it without asking.
    await focusX(await h.waitFor('the compose X window', () => h.visibleWindows(home.env, '^New message$')[0]));
    execFileSync('xdotool', ['key', 'ctrl+w'], { env: home.env });
    await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(compose));
    await driver.switchToWindow(main);
  }
  await exec(`document.activeElement?.blur();`);
  await press(CONTROL, ',');
  const settings = await driver.newWindowHandle(before);
  await driver.switchToWindow(settings);
  await h.waitFor('the settings window', () => exec(`return new URLSearchParams(location.search).get('view');`).then((v) => v === 'settings'));
  await closeWindow();
  await driver.switchToWindow(main);
  await h.waitFor('the settings window closed', async () => !(await driver.windowHandles()).includes(settings));
});

await test('Help, Keyboard Shortcuts lists the keys as this desktop names them', async () => {
  await focusX(await h.waitFor('the main X window', () => h.visibleWindows(home.env, '^Pelso$')[0]));
  execFileSync('xdotool', ['key', 'alt+h'], { env: home.env });
  await h.sleep(300);
  execFileSync('xdotool', ['key', 'Return'], { env: home.env });
  const line = await h.waitFor('the shortcuts dialog', () => dialogsShown().find((l) => /title="Keyboard shortcuts"/.test(l)) ?? null);
  const text = /text="(.*)"/.exec(line)[1].split('\\n');
  assert.ok(text.includes('Ctrl+N, c  Compose'), text.join(' | '));
  assert.ok(text.includes('Ctrl+F, Ctrl+K, /  Search'), text.join(' | '));
  assert.ok(text.includes('Shift+Delete  Permanently delete opened message'), text.join(' | '));
  assert.ok(!/[⌘⇧⌫]/.test(line), 'no Mac symbols');
  const dialog = await h.waitFor('the dialog window', () => h.visibleWindows(home.env, '^Keyboard shortcuts$')[0]);
  await focusX(dialog);
  execFileSync('xdotool', ['key', 'Return'], { env: home.env });
  await h.waitFor('the dialog closed', () => h.visibleWindows(home.env, '^Keyboard shortcuts$').length === 0);
});

await test('opening a conversation makes it current and marks it read on the server; Tab and Enter open the next', async () => {
  await h.waitFor('the Inbox', async () => (await rows()).length === 100);
  await driver.click(await rowFor('Quarterly report'));
  await h.waitFor('the row current and read', async () => {
    const r = (await rows()).find((x) => x.subject === 'Quarterly report');
    return r.active && !r.unread;
  });
  await h.waitFor('\\Seen on the server', async () =>
    (await peers.request('messages', { mailbox: 'INBOX' })).find((m) => m.uid === reportUid).flags.includes('\\Seen'));
  assert.equal((await rows()).filter((r) => r.active).length, 1);
  // The keyboard: the focus moves on to the next row, and Enter opens it.
  // The focus moves on with Tab (past the row's check box where the platform stops on it).
  const focusedRow = () => exec(`return document.activeElement.classList.contains('mail-item')
    ? document.activeElement.querySelector('.mail-subject').textContent : null;`);
  assert.equal(await focusedRow(), 'Quarterly report', 'a clicked row has the focus');
  await press('\uE004');
  if ((await focusedRow()) === null) await press('\uE004');
  assert.equal(await focusedRow(), 'Dinner on Friday?');
  await press('\uE007');
  await h.waitFor('the next row current', async () => (await rows()).find((x) => x.subject === 'Dinner on Friday?').active);
  assert.equal((await rows()).find((x) => x.subject === 'Quarterly report').active, false);
  // Ticking a row's check box selects it without opening it.
  const lunch = await rowFor('Lunch plans');
  await driver.click(await driver.wd('POST', driver.s(`/element/${lunch}/element`), { using: 'css selector', value: '.mail-check' })
    .then((el) => el[Object.keys(el)[0]]));
  await h.waitFor('the selection bar', () => exec(`return document.querySelector('.selection-bar .selection-count')?.textContent === '1 selected';`));
  assert.equal((await rows()).find((x) => x.subject === 'Lunch plans').active, false);
  assert.deepEqual(await exec(`return [...document.querySelectorAll('.mail-item .mail-check')].slice(0, 3).map((c) => c.checked);`), [true, false, false]);
  await shot('mailbox-open');
});

async function doubleClick(subject) {
  const row = await rowFor(subject);
  await driver.doubleClick(row);
}

await test('a double click opens the conversation in a reader window', async () => {
  const before = await driver.windowHandles();
  await doubleClick('Lunch plans');
  const reader = await driver.newWindowHandle(before);
  await driver.switchToWindow(reader);
  await h.waitFor('the reader window', () => exec(`return document.querySelector('.reader-window')?.dataset.hasSeed === 'true';`));
  await closeWindow();
  await driver.switchToWindow(main);
  await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
});

// The X window whose role is the label (the shell names each window's role after its label, and its
// shortcuts act on the window of that role).
const xWindowOfRole = (label) => h.windowRoles(home.env).get(label) ?? null;

await test('two reader windows in a row: each is handed a window made in advance, shows its own conversation under its own label, keeps it on reload and closes by Ctrl+W', async () => {
  // The earlier reader window of this launch left a spare one behind, hidden.
  const spare = () => h.waitFor('the spare reader window', () => driver.spareReaderHandle());
  const opened = [];
  for (const [subject, body] of [['Quarterly report', 'quarterly figures'], ['Dinner on Friday?', 'free on Friday']]) {
    await driver.switchToWindow(main);
    const waiting = await spare();
    // The spare's page runs as a shown one (a hidden page would not paint and would be slow to start when
    // handed out), yet its window lies outside the screen.
    await driver.switchToWindow(waiting);
    assert.equal(await exec('return document.visibilityState;'), 'visible');
    assert.equal(await driver.execAsync('const done = arguments[0]; requestAnimationFrame(() => done(true));'), true);
    const [x, y, width, height] = await exec('return [window.screenX, window.screenY, window.outerWidth, window.outerHeight];');
    assert.ok(x + width <= 0 || y + height <= 0, `the spare window lies on the screen at ${x},${y} (${width}x${height})`);
    await driver.switchToWindow(main);
    const before = await driver.windowHandles();
    assert.ok(!before.includes(waiting), 'the spare window is not one a person sees');
    await doubleClick(subject);
    const reader = await driver.newWindowHandle(before);
    assert.equal(reader, waiting, 'the reader window is the one made in advance');
    await driver.switchToWindow(reader);
    await h.waitFor(`the conversation "${subject}"`, () => exec(`return document.querySelector('.reader-subject')?.textContent;`).then((t) => t === subject));
    await h.waitFor('its body', () => exec(`return document.querySelector('.thread-message-expanded .message-body')?.textContent ?? '';`).then((t) => t.includes(body)));
    await h.waitFor('its title', () => exec('return document.title;').then((t) => t === subject));
    const label = await exec('return window.__PELSO__.label;');
    assert.match(label, /^reader-[0-9a-f]{32}$/);
    assert.match(await exec('return location.search;'), /^\?view=reader&seedKey=/);
    // The label is the window's own to the back end too: a reader command answers, and the window lists it.
    const asked = await driver.call('conversation_for_target', { target: { accountId, threadId: 'none' } });
    assert.notEqual(asked.value, 'Command conversation_for_target not allowed by ACL');
    opened.push({ subject, label, reader });
  }
  assert.notEqual(opened[0].label, opened[1].label);
  await driver.switchToWindow(main);
  const labels = (await driver.call('plugin:window|get_all_windows')).value;
  for (const { label } of opened) assert.ok(labels.includes(label), JSON.stringify(labels));
  assert.ok(!labels.some((l) => !/^(main|reader-[0-9a-f]{32})$/.test(l)), JSON.stringify(labels));

  // A reload reopens the same conversation under the same label.
  await driver.switchToWindow(opened[1].reader);
  await exec('location.reload();');
  await h.waitFor('the reloaded conversation', () => exec(`return document.querySelector('.reader-subject')?.textContent ?? null;`).then((t) => t === opened[1].subject));
  assert.equal(await exec('return window.__PELSO__.label;'), opened[1].label);

  for (const { label, reader } of opened) {
    await focusX(await h.waitFor(`the X window of ${label}`, () => xWindowOfRole(label)));
    execFileSync('xdotool', ['key', 'ctrl+w'], { env: home.env });
    await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
  }
});

const webProcesses = () => h.appProcesses(h.opt('app'), home).web;

// A page crash ends the driver's session, so only the sharing itself is checked here (the crash: web_process_crash.mjs).
await test('a reader window and the spare made in advance run in the mailbox window\'s web process', async () => {
  await driver.switchToWindow(main);
  const before = await driver.windowHandles();
  await doubleClick('Lunch plans');
  const reader = await driver.newWindowHandle(before);
  await driver.switchToWindow(reader);
  await h.waitFor('the conversation in the reader window', () =>
    exec(`return document.querySelector('.reader-subject')?.textContent ?? null;`).then((t) => t === 'Lunch plans'));
  await driver.switchToWindow(main);
  await h.waitFor('the next spare reader window', () => driver.spareReaderHandle());
  const processes = webProcesses();
  assert.equal(processes.length, 1, `web processes: ${processes}`);
  await driver.switchToWindow(reader);
  await closeWindow();
  await driver.switchToWindow(main);
  await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
});

await test('a row\'s star is a control: Enter on it stars the conversation on the server without opening it, Space takes the star off', async () => {
  const lunchRow = async () => (await rows()).find((x) => x.subject === 'Lunch plans');
  const flags = async () => (await peers.request('messages', { mailbox: 'INBOX' })).find((m) => m.uid === lunchUid).flags;
  const wasActive = (await lunchRow()).active;
  const focusStar = () => exec(`const r = [...document.querySelectorAll('.mail-item')].find((x) => x.querySelector('.mail-subject').textContent === 'Lunch plans');
    const s = r.querySelector('.mail-star'); s.focus(); return [document.activeElement === s, s.getAttribute('role'), s.getAttribute('aria-label')];`);
  assert.deepEqual(await focusStar(), [true, 'button', 'Star conversation']);
  await press('\uE007');
  await h.waitFor('\\Flagged on the server', async () => (await flags()).includes('\\Flagged'));
  await h.waitFor('the row starred', async () => (await lunchRow()).starred);
  assert.equal((await lunchRow()).active, wasActive, 'starring does not open the row');
  await shot('mailbox-row-starred');
  assert.deepEqual(await focusStar(), [true, 'button', 'Remove star']);
  await press(' ');
  await h.waitFor('\\Flagged gone from the server', async () => !(await flags()).includes('\\Flagged'));
  await h.waitFor('the row unstarred', async () => !(await lunchRow()).starred);
});

await test('a pointer click at the centre of a row\'s star stars it on the server in every list that scrolls, at the window\'s widths, light and dark', async () => {
  const flagged = async (uid) => (await peers.request('messages', { mailbox: 'INBOX' })).find((m) => m.uid === uid).flags.includes('\\Flagged');
  // The row with this message id (else the first Inbox row wholly in view), brought into view: where its
  // star's centre is, what the page finds there, and whether the right-hand column stays inside the list's
  // own area, clear of its scroll bar.
  const starPoint = (messageId = null) => exec(`const scroll = document.querySelector('.mail-scroll');
    const box = scroll.getBoundingClientRect();
    const inView = (r) => r.getBoundingClientRect().top >= box.top && r.getBoundingClientRect().bottom <= box.bottom;
    // A list still changing (rows leaving a section, a page coming) is asked again.
    if (scroll.dataset.loading === 'true' || scroll.querySelector('[data-smart-exiting], [data-action-phase]')) return null;
    const rows = [...scroll.querySelectorAll('.mail-item')];
    const row = arguments[0] ? rows.find((r) => r.dataset.messageId === arguments[0])
      : rows.find((r) => inView(r) && /:INBOX:\\d+$/.test(r.dataset.messageId) && r.querySelector('.mail-star').dataset.active !== 'true');
    if (!row) return null;
    // Rows scrolled into view are hit-tested from the next frame on: asked again then.
    if (!inView(row)) {
      row.scrollIntoView({ block: 'center' });
      return null;
    }
    const star = row.querySelector('.mail-star');
    const s = star.getBoundingClientRect();
    const x = s.left + s.width / 2, y = s.top + s.height / 2;
    const hit = document.elementFromPoint(x, y);
    const inner = box.left + scroll.clientLeft + scroll.clientWidth;
    const flags = row.querySelector('.mail-flags').getBoundingClientRect();
    return { id: row.dataset.messageId, subject: row.querySelector('.mail-subject').textContent, x, y,
      hit: hit === star || star.contains(hit) ? 'star' : (hit?.className?.baseVal ?? hit?.className ?? String(hit)),
      clear: flags.right <= inner && s.right <= inner, scrolls: scroll.scrollHeight > scroll.clientHeight,
      starred: star.dataset.active === 'true' };`, [messageId]);
  const pointerClick = (x, y) => driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse',
    parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
  // Star and unstar one row of the list shown, each by a click at the star's centre, each seen on the server.
  async function starsByPointer(what) {
    const point = await h.waitFor(`a row of ${what}`, () => starPoint());
    const uid = Number(point.id.split(':').pop());
    assert.ok(point.scrolls, `${what} scrolls`);
    for (const want of [!point.starred, point.starred]) {
      const p = await h.waitFor(`the row in view in ${what}`, () => starPoint(point.id));
      assert.equal(p.hit, 'star', `${what}: the point at the star's centre of "${p.subject}" is the star's`);
      assert.ok(p.clear, `${what}: the flags column of "${p.subject}" lies clear of the scroll bar`);
      // The toast of this click is a new one: the one shown before it is marked.
      await exec(`document.querySelector('.action-status')?.setAttribute('data-e2e-seen', '');`);
      await pointerClick(p.x, p.y);
      await h.waitFor(`${want ? '\\Flagged on' : '\\Flagged gone from'} the server (${what}, "${p.subject}" at ${p.x},${p.y})`,
        async () => (await flagged(uid)) === want);
      // The page has its answer (a star clicked while the last one is being saved does nothing).
      await h.waitFor(`the toast of ${what}`, () => exec(`const t = document.querySelector('.action-status:not([data-e2e-seen])');
        return t ? t.textContent : null;`).then((t) => t === (want ? 'Conversation starred' : 'Conversation unstarred')));
      await h.waitFor(`the row's star ${want ? 'on' : 'off'} (${what})`, async () => (await starPoint(point.id))?.starred === want);
    }
  }
  const [width, height] = await exec('return [window.outerWidth, window.outerHeight];');
  const resize = async (w) => {
    await driver.wd('POST', driver.s('/window/rect'), { width: w, height: 760 });
    await h.waitFor(`the window ${w} pixels wide`, async () => Math.abs((await exec('return window.innerWidth;')) - w) <= 2);
  };
  const inboxList = async () => {
    await driver.click(await driver.find('.inbox-nav-main'));
    await clickText('mail-view-button', 'List');
    await h.waitFor('the Inbox list', async () => (await rows()).length === 100);
  };
  try {
    await resize(1400);
    await inboxList();
    await starsByPointer('the Inbox in List view');
    await clickText('mail-view-button', 'Smart');
    await h.waitFor('the smart sections', async () => (await exec(`return document.querySelectorAll('.smart-section').length;`)) >= 2);
    // "Show more" until the sections fill more than the column.
    await h.waitFor('smart sections that scroll', async () => {
      if (await exec(`const s = document.querySelector('.mail-scroll'); return s.scrollHeight > s.clientHeight;`)) return true;
      const more = await driver.find('.smart-section[data-section="seen"] .smart-section-more').catch(() => null);
      if (more) await driver.click(more).catch(() => {});
      return false;
    });
    await starsByPointer('the smart sections');
    await clickText('mail-view-button', 'List');
    await setSearch('Test message');
    await h.waitFor('the search results', async () => (await rows()).length >= 50 && (await subjects()).every((s) => s.startsWith('Test message')));
    await starsByPointer('the search results');
    await setSearch('');
    await driver.click(await driver.find('.nav-link[data-view-key=""]'));
    await h.waitFor('all mail', async () => (await rows()).length === 100);
    await starsByPointer('All mail');
    for (const w of [1100, 960]) {
      await resize(w);
      await inboxList();
      await starsByPointer(`the Inbox ${w} pixels wide`);
    }
    await exec(`localStorage.setItem('pelso.color-scheme', 'dark'); location.reload();`).catch(() => {});
    await h.waitFor('the dark scheme', () => exec(`return document.documentElement.getAttribute('data-mantine-color-scheme') === 'dark';`));
    await h.waitFor('the Inbox list', async () => (await rows()).length === 100);
    await starsByPointer('the Inbox in the dark scheme');
    await shot('mailbox-list-dark-star');
  } finally {
    // Back to the light Inbox list at the first size; a failure here is printed, not put over the test's own.
    await (async () => {
      await exec(`localStorage.removeItem('pelso.color-scheme'); location.reload();`).catch(() => {});
      await h.waitFor('the light scheme', () => exec(`return document.documentElement.getAttribute('data-mantine-color-scheme') === 'light';`));
      await driver.wd('POST', driver.s('/window/rect'), { width, height });
      await inboxList();
    })().catch((e) => console.log(`could not restore the window: ${e.message}`));
  }
});

await test('mail saved on the server appears in the open list without a click', async () => {
  await append('INBOX', mail('arrival', 'Frank Hale <frank@example.org>', 'Fresh arrival', new Date().toUTCString(), 'Just in.'));
  await h.waitFor('the new row at the top', async () => (await subjects())[0] === 'Fresh arrival', 120000);
  const [first] = await rows();
  assert.equal(first.unread, true);
  assert.match(await exec(`return document.querySelector('.mail-item .mail-date').textContent;`), /^\d\d:\d\d$/);
  assert.deepEqual(dialogsShown().filter((l) => !/title="Keyboard shortcuts"/.test(l)), [], 'no error dialog came up during the run');
  await shot('mailbox-arrival');
});

await test('the mailbox, Settings and the account window in the light scheme, and in the dark one once Settings picks it', async () => {
  // The scheme a window shows: the toolkit's attribute and the window's own background.
  const scheme = () => exec(`return document.documentElement.getAttribute('data-mantine-color-scheme') + ' '
    + getComputedStyle(document.body).backgroundColor;`);
  const LOOK = { light: 'light rgb(245, 242, 237)', dark: 'dark rgb(28, 30, 29)' };
  const before = await driver.windowHandles();
  await exec(`document.activeElement?.blur();`);
  await press(CONTROL, ',');
  const settings = await driver.newWindowHandle(before);
  await driver.switchToWindow(settings);
  await h.waitFor('the account in Settings', () => exec(`return !!document.querySelector('.accounts-settings-account');`));
  await driver.click(await driver.find('.account-list-add'));
  const account = await driver.newWindowHandle([...before, settings]);
  const tab = async (id) => {
    await driver.click(await driver.find(`.settings-tab[data-section="${id}"]`));
    await h.waitFor(`the ${id} pane`, () => exec(`return document.querySelector('.settings-tab[data-section="${id}"]').dataset.active === 'true';`));
  };
  async function shootAll(look) {
    for (const [name, handle] of [['mailbox', main], ['settings-accounts', settings], ['account-window', account]]) {
      await driver.switchToWindow(handle);
      await h.waitFor(`the ${name} window ${look}`, async () => (await scheme()) === LOOK[look]);
      if (name === 'account-window')
        await h.waitFor('the account form', () => exec(`return !!document.querySelector('.account-form [name="email"]');`));
      if (name === 'settings-accounts') await tab('accounts');
      await h.sleep(300);
      await shot(`${name}-${look}`);
      if (name === 'account-window' && look === 'light') {
        // A Gmail address picks the Gmail preset: its app-password steps show and the password is asked as one.
        await driver.type(await driver.find('.account-form [name="email"]'), 'someone@gmail.com');
        await h.waitFor('the Gmail steps', () => exec(`return !!document.querySelector('.gmail-app-password-guidance');`));
        assert.equal(await exec(`return document.querySelector('.account-form [name="password"]').closest('.mantine-InputWrapper-root')
          .querySelector('label').textContent.replace(/\\s*\\*$/, '');`), 'Google app password');
        await shot('account-window-gmail-light');
      }
      if (name === 'settings-accounts') {
        // The switches sit beside their labels, on one line.
        await tab('notifications');
        const switches = await exec(`return [...document.querySelectorAll('.notification-settings .mantine-Switch-root')].map((r) => {
          const t = r.querySelector('.mantine-Switch-track').getBoundingClientRect(), l = r.querySelector('.mantine-Switch-label').getBoundingClientRect();
          return [l.left >= t.right, Math.abs((l.top + l.bottom) / 2 - (t.top + t.bottom) / 2) < 8]; });`);
        assert.ok(switches.length >= 4);
        assert.deepEqual(switches, switches.map(() => [true, true]));
        await shot(`settings-notifications-${look}`);
        await tab('accounts');
      }
    }
  }
  await shootAll('light');
  // Dark is picked where a person picks it; every open window follows at once.
  await driver.switchToWindow(settings);
  await tab('appearance');
  await driver.click(await driver.findXPath(`//*[contains(@class,'color-scheme-control')]//label[normalize-space()='Dark']`));
  await shootAll('dark');
  for (const handle of [account, settings]) {
    await driver.switchToWindow(handle);
    if (handle === settings) {
      await tab('appearance');
      await driver.click(await driver.findXPath(`//*[contains(@class,'color-scheme-control')]//label[normalize-space()='System']`));
    }
    await closeWindow();
  }
  await driver.switchToWindow(main);
  await h.waitFor('the two windows closed', async () => (await driver.windowHandles()).length === before.length);
});

await driver.quit();
await peers.stop();
await h.finish(home);
