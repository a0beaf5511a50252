// Acting on messages in the real application: star, read, category, archive, send, saving attachments,
// forwarding them and exporting a message, each checked on the private Dovecot and SMTP sink and in the
// files the application writes.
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

const message = (subject, body = 'Hello there.') =>
  `From: Alice <alice@example.org>\r\nTo: test@localhost\r\nSubject: ${subject}\r\nMessage-ID: <${subject.replace(/ /g, '.')}@example.org>\r\n` +
  `Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n${body}\r\n`;
const attachmentBytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7) % 256));
const withAttachment =
  'From: Alice <alice@example.org>\r\nTo: test@localhost\r\nSubject: Report\r\nMessage-ID: <report@example.org>\r\n' +
  'Date: Mon, 1 Jan 2024 11:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n' +
  '--sep\r\nContent-Type: text/plain\r\n\r\nSee the report.\r\n' +
  '--sep\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="report.bin"\r\n' +
  `Content-Transfer-Encoding: base64\r\n\r\n${attachmentBytes.toString('base64').replace(/.{76}/g, '$&\r\n')}\r\n--sep--\r\n`;

const starUid = await peers.request('append', { mailbox: 'INBOX', raw: message('Star me', 'Keep this one.') });
const archiveUid = await peers.request('append', { mailbox: 'INBOX', raw: message('Archive me') });
const reportUid = await peers.request('append', { mailbox: 'INBOX', raw: withAttachment });
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['--data-dir', home.dataDir, 'sync'], { env: home.env, stdio: 'inherit' });
const id = (mailbox, uid) => `${accountId}:${mailbox}:${uid}`;
const downloads = path.join(home.root, 'Downloads');
const flagsOf = async (mailbox, uid) => (await peers.request('messages', { mailbox })).find((m) => m.uid === uid).flags;
const ok = (r) => {
  assert.equal(r.ok, true, JSON.stringify(r.value));
  return r.value;
};
const privateFile = (file) => {
  assert.ok(file.startsWith(`${downloads}/`), file);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600, file);
  return fs.readFileSync(file);
};

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));

await h.test('starring sets \\Flagged on the server and answers the fetched message', async () => {
  const starred = ok(await driver.call('set_message_starred', { messageId: id('INBOX', starUid), starred: true }));
  assert.equal(starred.is_flagged, true);
  assert.match(starred.body_text, /Keep this one/);
  assert.ok((await flagsOf('INBOX', starUid)).includes('\\Flagged'));
  const doveadm = await peers.request('doveadm', {
    args: ['fetch', '-u', peers.user, 'flags', 'mailbox', 'INBOX', 'uid', String(starUid)],
  });
  assert.match(doveadm, /\\Flagged/);
});

await h.test('marking read and unread changes \\Seen; a category is set locally', async () => {
  ok(await driver.call('set_message_read', { messageId: id('INBOX', archiveUid), read: true }));
  assert.ok((await flagsOf('INBOX', archiveUid)).includes('\\Seen'));
  ok(await driver.call('set_message_read', { messageId: id('INBOX', archiveUid), read: false }));
  assert.ok(!(await flagsOf('INBOX', archiveUid)).includes('\\Seen'));
  assert.deepEqual(await driver.call('set_message_category', { messageId: id('INBOX', archiveUid), category: 'Newsletters' }),
    { ok: false, value: 'unknown mail category' });
  assert.deepEqual(await driver.call('set_message_category', { messageId: id('INBOX', archiveUid), category: 'people' }),
    { ok: true, value: null });
  assert.deepEqual(await driver.call('set_message_read', { messageId: 'no such message', read: true }),
    { ok: false, value: 'Message not found' });
});

await h.test('archiving moves the message and re-keys its row to the UID Archive gave it', async () => {
  ok(await driver.call('apply_mailbox_action', { accountId, mailbox: 'INBOX', uid: archiveUid, action: 'archive' }));
  const archived = await peers.request('messages', { mailbox: 'Archive' });
  assert.equal(archived.length, 1);
  assert.ok(!(await peers.request('messages', { mailbox: 'INBOX' })).some((m) => m.uid === archiveUid));
  // The row answers under its new id only.
  const exported = ok(await driver.call('export_message', { messageId: id('Archive', archived[0].uid) }));
  assert.equal(path.basename(exported), 'Archive me.eml');
  assert.deepEqual(await driver.call('export_message', { messageId: id('INBOX', archiveUid) }),
    { ok: false, value: 'Message not found' });
  assert.deepEqual(await driver.call('apply_mailbox_action', { accountId, mailbox: 'INBOX', uid: 999, action: 'delete' }),
    { ok: false, value: 'Message is no longer available in this mailbox' });
});

await h.test('attachments and exports are the server\'s bytes, in new files only the user can read', async () => {
  const messageId = id('INBOX', reportUid);
  const one = ok(await driver.call('save_attachment', { messageId, attachmentId: `${messageId}:mime-v1:2` }));
  assert.equal(path.basename(one), 'report.bin');
  assert.deepEqual(privateFile(one), attachmentBytes);
  // Saving again never replaces the first file.
  const all = ok(await driver.call('save_all_attachments', { messageId }));
  assert.deepEqual(all.map((p) => path.basename(p)), ['report (1).bin']);
  assert.deepEqual(privateFile(all[0]), attachmentBytes);

  const eml = ok(await driver.call('export_message', { messageId }));
  assert.equal(path.basename(eml), 'Report.eml');
  assert.equal(privateFile(eml).toString('latin1'), await peers.request('fetch_raw', { mailbox: 'INBOX', uid: reportUid }));
  assert.deepEqual(await driver.call('save_attachment', { messageId, attachmentId: `${messageId}:mime-v1:9` }),
    { ok: false, value: 'attachment is not available for download' });
});

await h.test('a starred message still opens from its kept copy while the server is away', async () => {
  const messageId = id('INBOX', starUid);
  await peers.request('stop_imap');
  try {
    const content = ok(await driver.call('message_content', { messageId }));
    assert.match(JSON.stringify(content), /Keep this one/);
  } finally {
    await peers.request('restart_imap');
  }
});

await h.test('unstarring clears \\Flagged and answers the stored row', async () => {
  const messageId = id('INBOX', reportUid);
  ok(await driver.call('set_message_starred', { messageId, starred: true }));
  // The window's real-time watcher also sees the star on the server and writes the flags it read; let it
  // settle first, so that the answer below is the unstar's own.
  await h.sleep(2000);
  const row = ok(await driver.call('set_message_starred', { messageId, starred: false }));
  assert.equal(row.is_flagged, false);
  assert.ok(!(await flagsOf('INBOX', reportUid)).includes('\\Flagged'));
});

await driver.screenshot(path.join(h.opt('out'), 'actions.png'));
await driver.quit();

// Sending and forwarding belong to compose windows: the application runs again with its first window
// in that role.
await driver.launch(h.opt('app'), ['--automation-window=compose-00000000-0000-4000-8000-000000000001']);

await h.test('sending delivers to the SMTP server and files the copy in Sent', async () => {
  const draft = {
    account_id: accountId, to: ['bob@example.net'], cc: [], bcc: [], subject: 'From the desktop',
    body_text: 'Sent by the end-to-end test.', attachments: [],
  };
  const sent = ok(await driver.call('send_message', { draft }));
  assert.equal(typeof sent.reply, 'string');
  assert.equal(sent.warning, null);
  const received = await peers.request('received');
  assert.equal(received.length, 1);
  assert.deepEqual(received[0].rcptTos, ['bob@example.net']);
  assert.equal(received[0].mailFrom, 'test@localhost.localdomain');
  const sentBox = await peers.request('messages', { mailbox: 'Sent' });
  assert.equal(sentBox.length, 1);
  assert.match(await peers.request('fetch_raw', { mailbox: 'Sent', uid: sentBox[0].uid }), /Subject: From the desktop/);
});

await h.test('forwarding hands the attachments of a message to a new one', async () => {
  const messageId = id('INBOX', reportUid);
  const forwarded = ok(await driver.call('forward_attachments', { messageId }));
  assert.deepEqual(forwarded, [{
    filename: 'report.bin', mime_type: 'application/octet-stream', content_base64: attachmentBytes.toString('base64'),
    size_bytes: attachmentBytes.length,
  }]);
  // The mailbox window's commands are not this window's.
  assert.deepEqual(await driver.call('apply_mailbox_action', { accountId, mailbox: 'INBOX', uid: reportUid, action: 'trash' }),
    { ok: false, value: 'Command apply_mailbox_action not allowed by ACL' });
});

await driver.quit();
await peers.stop();
await h.finish(home);
