// The account lifecycle in the real application against the run's private Dovecot: a refused sign-in
// stores nothing; add_account indexes the whole account with progress and starts its watcher; an edit of
// the port re-indexes; a re-index killed with SIGKILL resumes from its checkpoint at the next start;
// remove_account leaves nothing of the account behind. The account window (opened by the mailbox window
// itself while no account exists) adds the account, the Settings window edits, synchronises and removes
// it (the windows the access list grants those commands to); the mailbox window listens to the back end's
// events.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const home = h.createHome();
fs.mkdirSync(h.opt('out'), { recursive: true });
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
await h.startSessionServices(h.opt('fakes'), home);
const db = path.join(home.dataDir, 'pelso.db');
// The running application writes to the store too: the sqlite3 shell waits for its lock like any other client.
const sqlite3 = (args) => execFileSync('sqlite3', ['-cmd', '.timeout 30000', ...args]).toString().trim();
const sql = (query) => sqlite3(['-readonly', db, query]);
const count = (query) => Number(sql(query));

const INBOX = 6000;
const ARCHIVE = 40;
await peers.request('load', { mailbox: 'INBOX', count: INBOX });
await peers.request('create_mailbox', { name: 'Archive' });
await peers.request('load', { mailbox: 'Archive', count: ARCHIVE, first: INBOX });

const EVENTS = ['mail-rebuild-progress', 'mail-index-rebuilt', 'mail-rebuild-finished', 'mail-sync-state', 'account-removed'];
let driver = await h.WebDriver.start(home.env);
// The WebDriver handles of the mailbox window and of the secondary windows opened from it.
const windows = {};
async function launch() {
  await driver.launch(h.opt('app'));
  windows.main = await driver.currentWindow();
  for (const e of EVENTS) await driver.listen(e);
}
await launch();

// The view a window's page shows (null for the mailbox window); the driver returns to the mailbox window.
async function viewOf(handle) {
  await driver.switchToWindow(handle);
  try {
    return await driver.exec(`return new URLSearchParams(location.search).get('view');`);
  } finally {
    await driver.switchToWindow(windows.main);
  }
}

// Opens the Settings window as the mailbox window does (one window of the label).
const ROLES = { settings: { title: 'Settings', width: 760, height: 560 } };
async function openWindow(label) {
  const known = await driver.windowHandles();
  if (known.includes(windows[label])) return;
  const r = await driver.call('plugin:webview|create_webview_window', { options: { label, url: `/?view=${label}`, ...ROLES[label] } });
  assert.equal(r.ok, true, JSON.stringify(r.value));
  windows[label] = await driver.newWindowHandle(known);
  await driver.switchToWindow(windows[label]);
  try {
    await h.waitFor(`the ${label} page`, () => driver.exec('return document.documentElement.dataset.pelsoPainted || null;'));
  } finally {
    await driver.switchToWindow(windows.main);
  }
}
// A bridge call from another window's page; the driver stays on the mailbox window, where events are read.
async function callIn(label, cmd, args = {}) {
  await driver.switchToWindow(windows[label]);
  try {
    return await driver.call(cmd, args);
  } finally {
    await driver.switchToWindow(windows.main);
  }
}

const forAccount = (list, id) => list.filter((e) => e.accountId === id);
// The first event of the account that satisfies `pred`, among those after the first `since` of them.
async function waitForEvent(name, id, pred = () => true, timeout = 180000, since = 0) {
  return h.waitFor(`${name} of ${id}`, async () => forAccount(await driver.events(name), id).slice(since).find(pred), timeout);
}
const storedCount = (id, mailbox) => count(`SELECT count(*) FROM messages WHERE account_id = '${id}' AND mailbox = '${mailbox}'`);

// The process of the application this test launched: its executable and this run's private home.
function appPids() {
  const exe = fs.realpathSync(h.opt('app'));
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home.root}`)) pids.push(Number(entry));
    } catch {}
  }
  return pids;
}

await h.test('with no account the account window opens by itself and lists the provider presets; the mailbox window may not add an account', async () => {
  // Nothing but the launch has run: any window besides the mailbox window was opened by the application.
  windows.account = await h.waitFor('the account window to open by itself', async () =>
    (await driver.windowHandles()).find((handle) => handle !== windows.main));
  assert.equal(await viewOf(windows.account), 'account');
  await driver.switchToWindow(windows.account);
  try {
    await h.waitFor('the account page', () => driver.exec('return document.documentElement.dataset.pelsoPainted || null;'));
  } finally {
    await driver.switchToWindow(windows.main);
  }
  // One account window, not one per load of the account list.
  await h.sleep(500);
  assert.deepEqual((await driver.windowHandles()).sort(), [windows.main, windows.account].sort());
  const presets = await callIn('account', 'provider_presets');
  assert.equal(presets.ok, true, JSON.stringify(presets.value));
  const custom = presets.value.find((p) => p.id === 'custom');
  assert.ok(custom, JSON.stringify(presets.value.map((p) => p.id)));
  assert.ok(presets.value.every((p) => typeof p.name === 'string' && Array.isArray(p.domains)));
  for (const [label, cmd] of [['main', 'add_account'], ['main', 'update_account'], ['main', 'remove_account'], ['account', 'sync_account']])
    assert.deepEqual(await callIn(label, cmd, {}), { ok: false, value: `Command ${cmd} not allowed by ACL` });
});

await h.test('a wrong password is refused with the server\'s reason and nothing is stored', async () => {
  const input = h.customAccountInput(peers);
  input.password = 'not-the-password';
  const r = await callIn('account', 'add_account', { input });
  assert.equal(r.ok, false);
  assert.match(String(r.value), /IMAP authentication rejected: .*authentication failed/i);
  assert.ok(!String(r.value).includes('not-the-password'));
  assert.deepEqual((await driver.call('accounts')).value, []);
  assert.equal(count('SELECT count(*) FROM credentials'), 0);
  assert.equal(count('SELECT count(*) FROM mail_rebuild_jobs'), 0);
});

let id;
await h.test('add_account indexes every mailbox with progress, then the watcher goes idle', async () => {
  const r = await callIn('account', 'add_account', { input: h.customAccountInput(peers) });
  assert.equal(r.ok, true, JSON.stringify(r.value));
  assert.equal(r.value.reusedExistingAccount, false);
  id = r.value.account.id;
  await waitForEvent('mail-index-rebuilt', id);
  const progress = forAccount(await driver.events('mail-rebuild-progress'), id);
  assert.ok(progress.some((p) => p.phase === 'downloading' && p.total > 0), JSON.stringify(progress.slice(0, 5)));
  const finished = forAccount(await driver.events('mail-rebuild-finished'), id);
  assert.deepEqual(finished.map((f) => f.outcome), ['completed']);
  assert.equal(storedCount(id, 'INBOX'), INBOX);
  assert.equal(storedCount(id, 'Archive'), ARCHIVE);
  assert.equal(count(`SELECT count(*) FROM mail_rebuild_jobs WHERE account_id = '${id}'`), 0);
  await openWindow('settings');
  assert.deepEqual(await callIn('settings', 'mail_rebuild_status'), { ok: true, value: [] });
});

await h.test('after the first index every unread Inbox thread stands in a smart section and is classified unasked', async () => {
  // Nobody calls classify_pending here: the re-index job asks for the pass itself.
  const unread = `FROM messages WHERE account_id = '${id}' AND mailbox = 'INBOX' AND is_read = 0`;
  assert.ok(count(`SELECT count(*) ${unread}`) > 0);
  const SECTIONS = ['people', 'transactions', 'notifications', 'newsletters', 'other'];
  const smart = async () => {
    const r = await driver.call('search_smart_inbox', { query: { account_ids: [id], limit: 100 } });
    assert.equal(r.ok, true, JSON.stringify(r.value));
    return Object.fromEntries(r.value.sections.map((s) => [s.id, s]));
  };
  // At once, classified or not: the unread threads fill the sections (a full page each, as 6000 are unread).
  const first = await smart();
  const shown = SECTIONS.reduce((n, s) => n + first[s].conversations.length, 0);
  assert.ok(shown >= 100, `unread conversations shown: ${shown}`);
  await h.waitFor('a category for every unread message', async () => count(`SELECT count(*) ${unread} AND category IS NULL`) === 0, 60000);
  // Each section holds the unread threads of its category, a page of them at most.
  const by = await smart();
  for (const section of SECTIONS) {
    const threads = count(`SELECT count(DISTINCT thread_id) ${unread} AND is_flagged = 0 AND category ${section === 'other'
      ? "NOT IN ('people', 'transactions', 'notifications', 'newsletters')" : `= '${section}'`}`);
    assert.equal(by[section].conversations.length, Math.min(100, threads), section);
  }
  // The mailbox window shows them in its smart sections.
  await h.waitFor('conversations in the smart sections of the window', async () => driver.exec(`return [...document.querySelectorAll('.smart-section')]
    .filter((s) => ${JSON.stringify(SECTIONS)}.includes(s.dataset.section)).some((s) => s.querySelectorAll('.mail-item').length > 0);`), 60000);
});

await h.test('the watcher of the indexed account goes idle, as Settings reads it too', async () => {
  await waitForEvent('mail-sync-state', id, (s) => s.state === 'idle');
  const status = await callIn('settings', 'realtime_sync_status');
  assert.equal(status.ok, true, JSON.stringify(status.value));
  assert.deepEqual(status.value.filter((s) => s.accountId === id).map((s) => s.state), ['idle']);
});

await h.test('the same address cannot be added twice', async () => {
  const r = await callIn('account', 'add_account', { input: h.customAccountInput(peers, { email: '  TEST@localhost ' }) });
  assert.deepEqual(r, { ok: false, value: 'This account is already connected. Update it in Settings.' });
  assert.equal((await driver.call('accounts')).value.length, 1);
});

function updateInput(account, changes) {
  return {
    id: account.id, accountName: account.account_name, displayName: account.display_name,
    imapHost: account.imap_host, imapPort: account.imap_port, imapSecurity: account.imap_security,
    smtpHost: account.smtp_host, smtpPort: account.smtp_port, smtpSecurity: account.smtp_security,
    archiveMailbox: account.archive_mailbox, spamMailbox: account.spam_mailbox, password: null, ...changes,
  };
}

await h.test('an edit of the IMAP port re-indexes the account', async () => {
  const [account] = (await driver.call('accounts')).value;
  const r = await callIn('settings', 'update_account', { input: updateInput(account, { imapPort: peers.imapPort, imapSecurity: 'start_tls' }) });
  assert.equal(r.ok, true, JSON.stringify(r.value));
  assert.equal(r.value.imap_port, peers.imapPort);
  await h.waitFor('the second index', async () => forAccount(await driver.events('mail-index-rebuilt'), id).length === 2, 180000);
  assert.equal(storedCount(id, 'INBOX'), INBOX);
  // A change of the display name alone keeps the index.
  const renamed = await callIn('settings', 'update_account', { input: updateInput(r.value, { displayName: 'Renamed' }) });
  assert.equal(renamed.value.display_name, 'Renamed');
  await h.sleep(500);
  assert.equal(forAccount(await driver.events('mail-rebuild-finished'), id).length, 2);
});

await h.test('a re-index killed with SIGKILL resumes from its checkpoint at the next start', async () => {
  // The index before this one is classified first: a pass over its 6000 messages shares the store's
  // connection with the staging this test counts on.
  await h.waitFor('the earlier index classified', async () => count(`SELECT count(*) FROM messages WHERE account_id = '${id}'
    AND classification_source IS NULL`) === 0, 120000);
  // Only this job's progress counts: the earlier indexes of the account went past the same mark.
  const earlier = forAccount(await driver.events('mail-rebuild-progress'), id).length;
  await driver.switchToWindow(windows.settings);
  await driver.exec(`window.__PELSO__.invoke('sync_account', { accountId: arguments[0], full: true,
      onProgress: new window.__PELSO__.Channel(() => {}) }).catch(() => {}); return true;`, [id]);
  await driver.switchToWindow(windows.main);
  await waitForEvent('mail-rebuild-progress', id, (p) => p.phase === 'downloading' && p.completed >= 300, 120000, earlier);
  const pids = appPids();
  assert.equal(pids.length, 1, `application processes: ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  await h.waitFor('the application to end', () => appPids().length === 0);
  assert.equal(count(`SELECT count(*) FROM mail_rebuild_jobs WHERE account_id = '${id}' AND reset_before_sync = 1`), 1);
  const staged = count(`SELECT count(*) FROM mailbox_snapshot_messages WHERE account_id = '${id}'`);
  assert.ok(staged >= 100, `staged ${staged}`);

  // The next start finds the server away, so the resumed job waits on its retry (and the relaunched window
  // is listening by the time it runs: unhindered, the rest of the download can end before the first paint).
  await peers.request('stop_imap');
  try {
    await driver.quit();
    await launch();
    // With an account stored, the start opens no account window.
    await h.waitFor('the account in the sidebar', () => driver.exec(`return !!document.querySelector('.account-row');`));
    await h.sleep(500);
    assert.deepEqual(await driver.windowHandles(), [windows.main]);
    await openWindow('settings');
    await waitForEvent('mail-sync-state', id, (s) => s.state === 'retrying', 120000);
  } finally {
    await peers.request('restart_imap');
  }
  const resumed = await waitForEvent('mail-rebuild-progress', id, (p) => p.phase === 'downloading' && p.total > 0, 240000);
  // Only what the killed run had not staged is downloaded again.
  assert.ok(resumed.total <= INBOX + ARCHIVE - staged + 50, `downloading ${resumed.total} after ${staged} staged`);
  await waitForEvent('mail-index-rebuilt', id);
  assert.equal(storedCount(id, 'INBOX'), INBOX);
  assert.equal(storedCount(id, 'Archive'), ARCHIVE);
  assert.equal(count(`SELECT count(*) FROM mail_rebuild_jobs`), 0);
  assert.deepEqual(await callIn('settings', 'mail_rebuild_status'), { ok: true, value: [] });
});

await h.test('remove_account leaves no row, secret, cached body or job, and the CLI refuses the account', async () => {
  const message = sql(`SELECT id FROM messages WHERE account_id = '${id}' LIMIT 1`);
  sqlite3([db, `INSERT INTO message_content_cache(message_id, content_state, body_text, attachments_json, byte_size, last_accessed)
    VALUES ('${message}', 'complete', 'cached body', '[]', 11, 1)`]);
  await openWindow('settings');
  const r = await callIn('settings', 'remove_account', { accountId: id });
  assert.deepEqual(r, { ok: true, value: null });
  await waitForEvent('account-removed', id, () => true, 10000);
  assert.equal(forAccount(await driver.events('account-removed'), id).length, 1);
  for (const [table, column] of [['accounts', 'id'], ['messages', 'account_id'], ['mail_rebuild_jobs', 'account_id'],
    ['mailbox_catalog_state', 'account_id'], ['mailbox_sync_state', 'account_id'], ['mailbox_snapshot_generations', 'account_id']])
    assert.equal(count(`SELECT count(*) FROM ${table} WHERE ${column} = '${id}'`), 0, table);
  assert.equal(count(`SELECT count(*) FROM credentials WHERE name LIKE '%${id}%'`), 0);
  assert.equal(count('SELECT count(*) FROM message_content_cache'), 0);
  assert.equal(count(`SELECT count(*) FROM deleted_account_tombstones WHERE account_id = '${id}'`), 1);
  assert.deepEqual(await callIn('settings', 'remove_account', { accountId: id }), { ok: false, value: 'Account not found' });

  const cli = spawnSync(h.opt('cli'), ['sync', '--account', id], { env: home.env, encoding: 'utf8' });
  assert.equal(cli.status, 1, cli.stdout + cli.stderr);
  assert.match(cli.stderr, /account not found/);
});

await driver.quit();
await peers.stop();
await h.finish(home);
