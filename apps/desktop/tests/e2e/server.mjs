// The commands that reach past the store, in the real application: unsubscribing by mail and on the
// web, and moving a sender's mail to Trash.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const home = h.createHome();
fs.mkdirSync(h.opt('out'), { recursive: true });
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
await h.startSessionServices(h.opt('fakes'), home);

const message = (from, subject, headers = '', body = 'Hello.') =>
  `From: ${from}\r\nTo: test@localhost\r\nSubject: ${subject}\r\nMessage-ID: <${subject.replace(/\W/g, '.')}@example.org>\r\n` +
  `Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n${headers}MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n${body}\r\n`;

await peers.request('create_mailbox', { name: 'Archive' });
const mailtoUid = await peers.request('append', {
  mailbox: 'INBOX',
  raw: message('The List <list@example.org>', 'Weekly list', 'List-Unsubscribe: <mailto:leave@lists.example.org?subject=unsubscribe>\r\n'),
});
const webUid = await peers.request('append', {
  mailbox: 'INBOX',
  raw: message('Shop <shop@example.com>', 'Offers', 'List-Unsubscribe: <https://shop.example.com/unsubscribe?u=7>\r\n'),
});
for (const [box, from, subject] of [
  ['INBOX', 'Noisy <noisy@example.net>', 'Noise one'],
  ['INBOX', 'NOISY@example.net', 'Noise two'],
  ['INBOX', 'very.noisy@example.net', 'Not the same sender'],
  ['Archive', 'noisy@example.net', 'Old noise'],
]) await peers.request('append', { mailbox: box, raw: message(from, subject) });

const accountId = await peers.request('store_account', { dataDir: home.dataDir });
const cli = (...args) => execFileSync(h.opt('cli'), ['--data-dir', home.dataDir, ...args], { env: home.env }).toString();
cli('sync');
const id = (mailbox, uid) => `${accountId}:${mailbox}:${uid}`;
const ok = (r) => {
  assert.equal(r.ok, true, JSON.stringify(r.value));
  return r.value;
};

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));

await h.test('a server search finds a word only the server holds and stores the hit for local search', async () => {
  const query = (text, extra = {}) => ({ text, account_ids: [accountId], from: null, unread_only: false, flagged_only: false, ...extra });
  // Mail that reached the server after the last sync is not in the store yet.
  const uid = await peers.request('append', { mailbox: 'INBOX', raw: message('Ada <ada@example.org>', 'Engines', '', 'The quaternion notes.') });
  const before = ok(await driver.call('search', { query: query('quaternion') }));
  assert.equal(before.conversations.length, 0);
  const hits = ok(await driver.call('search_remote', { query: query('quaternion') }));
  assert.deepEqual(hits.map((m) => [m.mailbox, m.uid, m.subject]), [['INBOX', uid, 'Engines']]);
  const after = ok(await driver.call('search', { query: query('Engines') }));
  assert.equal(after.conversations.length, 1);
  assert.deepEqual(ok(await driver.call('search_remote', { query: query('   ') })), []);
  assert.deepEqual(await driver.call('search_remote', { query: query('quaternion', { account_ids: [accountId, '00000000-0000-4000-8000-000000000000'] }) }),
    { ok: false, value: 'Account not found' });
});

await h.test('a mailto unsubscribe is sent from the account to the list', async () => {
  const result = ok(await driver.call('unsubscribe_message', { messageId: id('INBOX', mailtoUid) }));
  assert.deepEqual(result, {
    kind: 'completed',
    cleanupTarget: { accountId, senderName: 'The List', senderAddress: 'list@example.org' },
  });
  const received = await peers.request('received');
  assert.equal(received.length, 1);
  assert.deepEqual(received[0].rcptTos, ['leave@lists.example.org']);
  assert.equal(received[0].mailFrom, 'test@localhost.localdomain');
  assert.match(received[0].raw, /Subject: unsubscribe/);
});

await h.test('a web unsubscribe opens the page in the browser', async () => {
  const result = ok(await driver.call('unsubscribe_message', { messageId: id('INBOX', webUid) }));
  assert.equal(result.kind, 'opened_web');
  assert.equal(result.cleanupTarget.senderAddress, 'shop@example.com');
  const opened = await h.waitFor('the opened page', () => fs.existsSync(home.opened) && fs.readFileSync(home.opened, 'utf8'));
  assert.equal(opened.trim(), 'https://shop.example.com/unsubscribe?u=7');
  assert.deepEqual(await driver.call('unsubscribe_message', { messageId: 'no such message' }),
    { ok: false, value: 'Message not found' });
});

await h.test('sender clean-up moves exactly that sender\'s received mail to Trash', async () => {
  const counts = ok(await driver.call('trash_messages_from_sender', { accountId, senderAddress: ' noisy@example.net ' }));
  assert.deepEqual(counts, { matched: 3, moved: 3, failed: 0 });
  assert.equal((await peers.request('status', { mailbox: 'Trash' })).messages, 3);
  assert.equal((await peers.request('status', { mailbox: 'Archive' })).messages, 0);
  const inbox = await peers.request('doveadm', { args: ['search', '-u', peers.user, 'mailbox', 'INBOX', 'from', 'very.noisy@example.net'] });
  assert.notEqual(inbox.trim(), '');
  assert.deepEqual(await driver.call('trash_messages_from_sender', { accountId, senderAddress: 'not an address' }),
    { ok: false, value: 'sender address is invalid' });
});

await driver.screenshot(path.join(h.opt('out'), 'server.png'));
await driver.quit();
await peers.stop();
await h.finish(home);
