// New mail arriving by itself in the real application: the mailbox window starts the watchers, a message
// put on the private Dovecot is announced in the page and then its body is fetched in the background, a
// flag changed on the server is announced, and an outage is reported with its next attempt and recovered.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import * as h from './lib/harness.mjs';

const home = h.createHome();
fs.mkdirSync(h.opt('out'), { recursive: true });
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
await h.startSessionServices(h.opt('fakes'), home);

const message = (subject, body) =>
  `From: Alice <alice@example.org>\r\nTo: test@localhost\r\nSubject: ${subject}\r\n` +
  `Message-ID: <${subject.replace(/ /g, '.')}@example.org>\r\nDate: ${new Date().toUTCString().replace('GMT', '+0000')}\r\n` +
  `MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n${body}\r\n`;

const firstUid = await peers.request('append', { mailbox: 'INBOX', raw: message('Already here', 'Synced before the start.') });
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['--data-dir', home.dataDir, 'sync'], { env: home.env, stdio: 'inherit' });
const ok = (r) => {
  assert.equal(r.ok, true, JSON.stringify(r.value));
  return r.value;
};

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'), ['--automation-window=main']);
for (const name of ['mail-sync-state', 'mail-arrived', 'mail-hydrated', 'mail-changed']) await driver.listen(name);
const events = (name) => driver.events(name);
// The first event of `name` after the first `from` for which `match` holds.
const next = (name, from, match, timeout = 60000) =>
  h.waitFor(`"${name}"`, async () => (await events(name)).slice(from).find(match), timeout);

await h.test('the mailbox window starts the watchers; reconcile is the back end\'s own', async () => {
  assert.deepEqual(await driver.call('start_realtime_sync'), { ok: true, value: null });
  assert.deepEqual(await driver.call('reconcile_realtime_sync'),
    { ok: false, value: 'Command reconcile_realtime_sync not allowed by ACL' });
});

let arrivedId;
await h.test('a message put on the server arrives as "mail-arrived" and then "mail-hydrated"', async () => {
  const arrivedBefore = (await events('mail-arrived')).length;
  const hydratedBefore = (await events('mail-hydrated')).length;
  const appended = Date.now();
  const uid = await peers.request('append', { mailbox: 'INBOX', raw: message('Fresh news', 'Fetched before anyone asked.') });
  assert.ok(uid > firstUid);
  const arrival = await next('mail-arrived', arrivedBefore, (e) => e.messages.some((m) => m.uid === uid));
  const seconds = (Date.now() - appended) / 1000;
  assert.ok(seconds < 20, `arrived after ${seconds} s`);
  assert.equal(arrival.accountId, accountId);
  assert.match(arrival.eventId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.ok(Math.abs(Date.parse(arrival.detectedAt) - Date.now()) < 60000, arrival.detectedAt);
  const row = arrival.messages.find((m) => m.uid === uid);
  assert.equal(row.subject, 'Fresh news');
  arrivedId = row.id;
  const hydrated = await next('mail-hydrated', hydratedBefore, (e) => e.messageId === arrivedId);
  assert.deepEqual(Object.keys(hydrated), ['accountId', 'messageId']);
  assert.equal(hydrated.accountId, accountId);
  // The body is kept: it opens while the server is away.
  await peers.request('stop_imap');
  try {
    const content = ok(await driver.call('message_content', { messageId: arrivedId }));
    assert.match(content.body_text, /Fetched before anyone asked/);
  } finally {
    await peers.request('restart_imap');
  }
});

await h.test('the watcher reports the outage with its next attempt, then recovers', async () => {
  // The stop above: a retry with its time and kind, then connecting and idle again.
  const retrying = await next('mail-sync-state', 0, (e) => e.accountId === accountId && e.state === 'retrying');
  assert.equal(retrying.errorKind, 'connection');
  assert.ok(!Number.isNaN(Date.parse(retrying.retryAt)), retrying.retryAt);
  const at = (await events('mail-sync-state')).findIndex((e) => e.state === 'retrying');
  await next('mail-sync-state', at, (e) => e.accountId === accountId && e.state === 'idle');
  for (const e of await events('mail-sync-state')) {
    assert.deepEqual(Object.keys(e).sort(), ['accountId', 'errorKind', 'parkedMessages', 'retryAt', 'state']);
    if (e.state !== 'retrying') assert.equal(e.retryAt, null);
  }
});

await h.test('a flag set on the server gives "mail-changed"', async () => {
  const before = (await events('mail-changed')).length;
  const flagged = Date.now();
  await peers.request('add_flags', { mailbox: 'INBOX', uids: String(firstUid), flags: ['\\Flagged'] });
  const changed = await next('mail-changed', before, (e) => e.accountId === accountId);
  assert.deepEqual(changed, { accountId });
  const seconds = (Date.now() - flagged) / 1000;
  assert.ok(seconds < 20, `seen after ${seconds} s`);
});

await driver.quit();
await peers.stop();
await h.finish(home);
