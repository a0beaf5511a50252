// Reading stored mail through the bridge of the real application: a store synchronised from the private
// Dovecot by the command-line tool, then the conversation list, a word search, the smart inbox, a message's
// content fetched from the server and kept, background classification filling the smart sections,
// conversation lookup from a reader window and the starred count. Each command is called from a window
// the access list grants it to; the back end's own commands are refused to every page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import * as h from './lib/harness.mjs';

const home = h.createHome();
fs.mkdirSync(h.opt('out'), { recursive: true });
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
fs.mkdirSync(home.dataDir, { recursive: true });
await h.startSessionServices(h.opt('fakes'), home);

const mail = (n, from, subject, body, extra = '') =>
  `From: ${from}\r\nTo: Test User <test@localhost>\r\nSubject: ${subject}\r\n` +
  `Date: Mon, 0${n} Jan 2024 09:00:00 +0000\r\nMessage-ID: <reading-${n}@pelso.test>\r\nMIME-Version: 1.0\r\n${extra}` +
  `${extra ? '' : 'Content-Type: text/plain; charset=utf-8\r\n\r\n'}${body}\r\n`;

// Its file's base64 is cut short, as in much real mail: the message opens all the same.
const withAttachment = mail(1, 'Ann Example <ann@example.org>', 'Quarterly report', '',
  'Content-Type: multipart/mixed; boundary="b"\r\n\r\n' +
  '--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi, the quarterly figures are in the attached spreadsheet.\r\n' +
  '--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename="figures.pdf"\r\n' +
  'Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcf\r\n--b--');
const messages = [
  { raw: withAttachment },
  { raw: mail(2, 'Shop <orders@shop.example>', 'Your receipt for order 4417', 'Thank you for your purchase. Order total: 42.00 EUR. Receipt and invoice attached below.') },
  { raw: mail(3, 'Weekly Digest <news@digest.example>', 'This week in gardening', 'Our newsletter: ten tips for spring. Unsubscribe at any time.') },
  { raw: mail(4, 'Bob <bob@example.org>', 'Dinner on Friday?', 'Are you free on Friday evening? Let me know.'), flags: ['\\Seen', '\\Flagged'] },
  { raw: mail(5, 'Carol <carol@example.org>', 'Old note', 'Already read.'), flags: ['\\Seen'] },
];
for (const m of messages) await peers.request('append', { mailbox: 'INBOX', raw: m.raw, flags: m.flags || [] });
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['sync'], { env: home.env, stdio: 'inherit' });

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));
const mainWindow = await driver.currentWindow();

const baseQuery = { text: '', account_ids: [accountId], unread_only: false, flagged_only: false };
const subjects = (page) => page.conversations.map((c) => c.latest.subject).sort();
const ok = (r) => {
  assert.equal(r.ok, true, JSON.stringify(r.value));
  return r.value;
};
let reportId;

await h.test('search lists the synced conversations newest first, and finds a word', async () => {
  const page = ok(await driver.call('search', { query: baseQuery }));
  assert.equal(page.conversations.length, 5);
  assert.equal(page.nextCursor, null);
  assert.equal(page.conversations[0].latest.subject, 'Old note');
  const first = ok(await driver.call('search', { query: { ...baseQuery, limit: 2 } }));
  assert.equal(first.conversations.length, 2);
  assert.ok(first.nextCursor);
  const rest = ok(await driver.call('search', { query: { ...baseQuery, limit: 10, cursor: first.nextCursor } }));
  assert.deepEqual([...subjects(first), ...subjects(rest)].sort(), subjects(page));

  const found = ok(await driver.call('search', { query: { ...baseQuery, text: 'quarterly' } }));
  assert.deepEqual(subjects(found), ['Quarterly report']);
  reportId = found.conversations[0].latest.id;
  const unread = ok(await driver.call('search', { query: { ...baseQuery, unread_only: true } }));
  assert.equal(unread.conversations.length, 3);
  const bad = await driver.call('search', { query: { text: 'x' } });
  assert.equal(bad.ok, false);
  assert.match(bad.value, /account_ids/);
});

await h.test('the smart inbox has its seven sections; every unread thread stands in one, classified at start-up unasked', async () => {
  const CATEGORIES = ['people', 'transactions', 'notifications', 'newsletters', 'other'];
  const UNREAD = ['Quarterly report', 'This week in gardening', 'Your receipt for order 4417'];
  const smart = async () => {
    const { sections } = ok(await driver.call('search_smart_inbox', { query: { account_ids: [accountId], limit: 10 } }));
    assert.deepEqual(sections.map((s) => s.id), ['starred', ...CATEGORIES, 'seen']);
    return Object.fromEntries(sections.map((s) => [s.id, s.conversations.map((c) => c.latest)]));
  };
  // Classified or not yet (then under "other"), each unread thread stands in exactly one section.
  const by = await smart();
  assert.deepEqual(by.starred.map((m) => m.subject), ['Dinner on Friday?']);
  assert.deepEqual(by.seen.map((m) => m.subject).sort(), ['Dinner on Friday?', 'Old note']);
  assert.deepEqual(CATEGORIES.flatMap((id) => by[id].map((m) => m.subject)).sort(), UNREAD);
  // The start-up task asked for a pass: the mail the command-line tool stored is classified, from its
  // snippets (no body has been fetched), without classify_pending.
  await h.waitFor('the start-up classification', async () => {
    const now = await smart();
    return CATEGORIES.flatMap((id) => now[id]).every((m) => m.classification_source === 'model');
  }, 30000);
  const after = await smart();
  for (const id of CATEGORIES) for (const m of after[id]) assert.equal(m.category, id, m.subject);
  assert.deepEqual(CATEGORIES.flatMap((id) => after[id].map((m) => m.subject)).sort(), UNREAD);
  const empty = ok(await driver.call('search_smart_inbox', { query: { account_ids: [] } }));
  assert.equal(empty.sections.length, 7);
});

await h.test('message_content of a headers-only message fetches its body and attachments', async () => {
  const page = ok(await driver.call('search', { query: { ...baseQuery, text: 'quarterly' } }));
  assert.equal(page.conversations[0].latest.content_state, 'headers_only');
  // Two callers at once, from the page itself (WebDriver runs one script at a time); the keys are read
  // there too, since the driver's answer does not keep an object's key order.
  const both = await driver.execAsync(`const done = arguments[arguments.length - 1];
    const ask = () => window.__PELSO__.invoke('message_content', { messageId: arguments[0] });
    Promise.all([ask(), ask()]).then((all) => done({ ok: true, value: all.map((v) => ({ keys: Object.keys(v), v })) }),
      (e) => done({ ok: false, value: e }));`, [reportId]);
  assert.equal(ok(both).length, 2);
  for (const { keys, v: content } of both.value) {
    assert.match(content.body_text, /quarterly figures/);
    assert.deepEqual(content.attachments.map((x) => x.filename), ['figures.pdf']);
    assert.deepEqual(keys, ['body_text', 'body_html', 'unsubscribe_kind', 'attachments']);
  }
  const after = ok(await driver.call('search', { query: { ...baseQuery, text: 'quarterly' } }));
  assert.equal(after.conversations[0].latest.content_state, 'complete');

  const missing = await driver.call('message_content', { messageId: `${accountId}:INBOX:999` });
  assert.deepEqual(missing, { ok: false, value: { kind: 'transient' } });
  const noArg = await driver.call('message_content', {});
  assert.equal(noArg.ok, false);
  assert.match(noArg.value, /messageId/);
});

await h.test('the content of the unread mail is fetched and kept; the back end\'s own commands are refused to pages', async () => {
  const page = ok(await driver.call('search', { query: { ...baseQuery, unread_only: true } }));
  assert.equal(page.conversations.length, 3);
  for (const c of page.conversations) {
    const content = ok(await driver.call('message_content', { messageId: c.latest.id }));
    assert.ok(content.body_text.length > 0, c.latest.subject);
  }
  const after = ok(await driver.call('search', { query: { ...baseQuery, unread_only: true } }));
  assert.deepEqual(after.conversations.map((c) => c.latest.content_state), ['complete', 'complete', 'complete']);
  // Hydration and the attachment listing run inside the back end; no window may ask for them.
  for (const cmd of ['hydrate_message', 'message_attachments']) {
    const refused = await driver.call(cmd, { messageId: reportId });
    assert.deepEqual(refused, { ok: false, value: `Command ${cmd} not allowed by ACL` });
  }
});

await h.test('classify_pending classifies the fetched mail again, from its bodies, and fills the smart sections', async () => {
  // The bodies just fetched made the results from the snippets pending again. Each fetch also wakes the
  // background classification, which may have taken some of them already: this call classifies the rest.
  const count = ok(await driver.call('classify_pending'));
  assert.ok(Number.isInteger(count) && count >= 0 && count <= 3, `classified ${count}`);
  const { sections } = ok(await driver.call('search_smart_inbox', { query: { account_ids: [accountId], limit: 10 } }));
  const categorised = sections
    .filter((s) => ['people', 'transactions', 'notifications', 'newsletters', 'other'].includes(s.id))
    .flatMap((s) => s.conversations.map((c) => c.latest.subject))
    .sort();
  assert.deepEqual(categorised, ['Quarterly report', 'This week in gardening', 'Your receipt for order 4417']);
  // A second call finds nothing new to classify.
  assert.equal(ok(await driver.call('classify_pending')), 0);
});

// The reader window of a message, opened as the mailbox window opens it: its seed in the shared local
// storage, its label from the account and the message id.
async function openReaderWindow(target) {
  const id = [target.threadId, target.localMessageId, target.rfcMessageId].find((v) => v !== undefined && v !== null);
  const label = `reader-${crypto.createHash('sha256').update(`${target.accountId}\u0000${id}`).digest('hex').slice(0, 32)}`;
  const known = await driver.windowHandles();
  const opened = await driver.execAsync(`const done = arguments[arguments.length - 1];
    const key = crypto.randomUUID();
    localStorage.setItem('pelso.reader-seed.' + key, JSON.stringify({ target: arguments[1] }));
    window.__PELSO__.invoke('plugin:webview|create_webview_window', { options: { label: arguments[0],
      url: '/?view=reader&seedKey=' + key, title: 'Pelso', width: 980, height: 760 } })
      .then(() => window.__PELSO__.invoke('plugin:window|get_all_windows', {})).then(done, (e) => done(String(e)));`,
    [label, target]);
  assert.ok(Array.isArray(opened) && opened.includes(label), JSON.stringify(opened));
  const handle = await driver.newWindowHandle(known);
  await driver.switchToWindow(handle);
  await h.waitFor('the reader page', () => driver.exec('return document.documentElement.dataset.pelsoPainted || null;'));
  return handle;
}

await h.test('conversation_for_target answers the reader window; the starred count the mailbox window', async () => {
  const target = { accountId, localMessageId: reportId };
  // The mailbox window has no use for it: the access list refuses it there.
  assert.deepEqual(await driver.call('conversation_for_target', { target }),
    { ok: false, value: 'Command conversation_for_target not allowed by ACL' });
  await openReaderWindow(target);
  try {
    assert.equal(await driver.exec('return document.querySelector(".reader-window").dataset.hasSeed;'), 'true');
    const conversation = ok(await driver.call('conversation_for_target', { target }));
    assert.equal(conversation.latest.subject, 'Quarterly report');
    const byRfc = ok(await driver.call('conversation_for_target', { target: { accountId, rfcMessageId: '<READING-2@pelso.test>' } }));
    assert.equal(byRfc.latest.subject, 'Your receipt for order 4417');
    assert.equal(ok(await driver.call('conversation_for_target', { target: { accountId, threadId: 'nothing' } })), null);
    const noTarget = await driver.call('conversation_for_target', {});
    assert.equal(noTarget.ok, false);
    assert.match(noTarget.value, /target/);
    // The reader window reads messages but does not count the mailbox's stars.
    assert.equal(ok(await driver.call('message_content', { messageId: reportId })).attachments.length, 1);
    assert.deepEqual(await driver.call('starred_conversation_count', { accountIds: [accountId] }),
      { ok: false, value: 'Command starred_conversation_count not allowed by ACL' });
    await driver.screenshot(`${h.opt('out')}/reader.png`).catch(() => {});
    // The window goes while the call runs, so its answer may never arrive.
    await driver.call('plugin:window|close', {}).catch(() => {});
  } finally {
    await driver.switchToWindow(mainWindow);
  }
  assert.equal(ok(await driver.call('starred_conversation_count', { accountIds: [accountId] })), 1);
  assert.equal(ok(await driver.call('starred_conversation_count', { accountIds: [] })), 0);
});

await driver.screenshot(`${h.opt('out')}/reading.png`).catch(() => {});
await driver.quit();
await peers.stop();
await h.finish(home);
