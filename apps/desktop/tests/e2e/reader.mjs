// Reading mail in the real application: a click on a new-mail notification opens the reader window on
// its conversation, which is marked read on the server; quoted history folds and unfolds; a hostile
// message runs nothing, sends nothing but its picture request, cannot cover the reader nor move the
// window; links reach only the system opener; attachments and exports land in Downloads; Reply, Forward and
// Ctrl+R open compose windows whose mail reaches the SMTP sink threaded to the original, and a stranger's
// bidi overrides fill none of their fields or quote lines; dark mode recolours a simply styled message.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as h from './lib/harness.mjs';

const out = h.opt('out');
fs.mkdirSync(out, { recursive: true });
for (const old of fs.readdirSync(out)) if (old.endsWith('.png')) fs.rmSync(path.join(out, old));
const home = h.createHome();
const peers = await h.startPeers(h.opt('peers'), home.env);
home.env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
home.env.PELSO_DATA_DIR = home.dataDir;
const state = await h.startSessionServices(h.opt('fakes'), home);

// A plain-coloured PNG picture of the given size.
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([length, Buffer.from(type), data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', pixels),
    chunk('IEND', Buffer.alloc(0))]);
}
const PICTURE = png(600, 120, [122, 154, 91]);

// Every request that reaches this listener is one the page sent out of the application.
const requests = [];
const listener = http.createServer((req, res) => {
  requests.push(req.url);
  if (/\.(?:png|gif|jpg)$/.test(req.url)) {
    res.writeHead(200, { 'content-type': 'image/png' });
    res.end(PICTURE);
    return;
  }
  res.writeHead(200, { 'content-type': 'text/plain' });
  res.end('listener');
});
await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
const web = `http://127.0.0.1:${listener.address().port}`;

const header = (subject, id, extra = '') =>
  `From: Alice Example <alice@example.org>\r\nTo: Test User <test@localhost>, bob@example.net\r\nSubject: ${subject}\r\n` +
  `Message-ID: <${id}@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n${extra}`;
const html = (subject, id, body, extra = '') =>
  `${header(subject, id, extra)}Content-Type: text/html; charset=utf-8\r\n\r\n${body}\r\n`;

const original = html('Garden plans', 'garden-1',
  '<p style="color:#333333">Shall we plant the tulips on Saturday?</p><p>Alice</p>' +
  '<p><a id="mailto-link" href="mailto:garden-club@example.org?subject=Tulip%20order">Order the bulbs</a></p>' +
  // Line breaks encoded in a link, to make a header of what follows them.
  '<p><a id="mailto-crlf" href="mailto:victim@example.org%0D%0ABcc:%20other@example.org?subject=Bulbs%0D%0ABcc:%20more@example.org">Ask the club</a></p>');
const reply = `${header('Re: Garden plans', 'garden-2', 'In-Reply-To: <garden-1@example.org>\r\nReferences: <garden-1@example.org>\r\n')
  .replace('From: Alice Example <alice@example.org>', 'From: Bob Builder <bob@example.net>')}Content-Type: text/html; charset=utf-8\r\n\r\n` +
  '<div style="color:#222222;background-color:transparent">Saturday works. I will bring the bulbs.</div>' +
  '<div>On Mon, 1 Jan 2024 at 10:00, Alice Example wrote:</div>' +
  '<blockquote type="cite"><p>Shall we plant the tulips on Saturday?</p></blockquote>\r\n';
const hostile = html('Hostile newsletter', 'hostile', [
  `<head><meta http-equiv="refresh" content="0;url=${web}/refresh"><base href="${web}/base/">`,
  '</head>',
  '<body><p id="hostile-text">Hostile content below.</p>',
  `<script>fetch('${web}/script')</script>`,
  `<img src="nothing-here" onerror="fetch('${web}/onerror')">`,
  `<img id="remote-picture" src="${web}/remote.png" alt="remote picture" width="40" height="40">`,
  `<form action="${web}/form" method="post"><input name="q" value="secret" autofocus onfocus="this.form.submit()"><button>Send</button></form>`,
  `<p><a id="js-link" href="javascript:fetch('${web}/js-link')">Run me</a></p>`,
  `<p><a id="web-link" href="${web}/web-link?from=message">Visit our site</a></p>`,
  `<iframe src="${web}/iframe"></iframe><iframe srcdoc="<script>fetch('${web}/srcdoc')</script>"></iframe>`,
  `<object data="${web}/object"></object><embed src="${web}/embed">`,
  `<svg width="10" height="10"><script>fetch('${web}/svg')</script><a href="javascript:fetch('${web}/svg-link')"><rect width="10" height="10"/></a></svg>`,
  `<p><a href="&#106;avascript:fetch('${web}/entity')">Entity link</a></p>`,
  '</body>',
].join(''));
// A newsletter as they come: a centred fixed-width table, a remote header picture, coloured cells and a button.
const newsletter = html('The Weekly Garden', 'weekly', [
  '<head><style>.step { color: #1f2937 }</style></head>',
  '<body style="margin:0;background-color:#f4f1ea"><table width="100%" cellpadding="0" cellspacing="0" bgcolor="#f4f1ea"><tr><td align="center">',
  '<table id="sheet" width="600" cellpadding="0" cellspacing="0" style="background-color:#ffffff;font-family:Georgia,serif">',
  `<tr><td><img id="header" src="${web}/newsletter/header.png" width="600" height="120" alt="The Weekly Garden" style="display:block;background:#7a9a5b"></td></tr>`,
  '<tr><td style="padding:24px 32px;color:#333333"><h1 style="font-size:26px;margin:0 0 12px">Tulips in January?</h1>',
  '<p style="font-size:16px;line-height:1.5">Bulbs planted late still flower, a little later than the rest. Here is how to help them along.</p>',
  // A navy sub-heading and a slate paragraph colour from the sheet: kept hues that a dark page cannot carry.
  '<h2 style="color:#2c3e50;font-size:20px">Five steps for late bulbs</h2>',
  ...['Choose firm bulbs', 'Dig a deeper hole', 'Add grit for drainage', 'Water once, then wait', 'Mulch against frost'].map((step, i) =>
    `<p class="step" style="font-size:16px;line-height:1.5"><strong>${i + 1}. ${step}.</strong> Late bulbs root in cold soil for weeks before ` +
    'anything shows above ground; they need no feeding until the leaves appear, only a bed that does not stay wet.</p>'),
  `<p><a id="read-more" href="${web}/newsletter/article" style="display:inline-block;padding:10px 18px;background-color:#d95f3f;color:#ffffff;text-decoration:none;border-radius:4px">Read the article</a></p>`,
  '</td></tr><tr><td style="padding:12px 32px;font-size:12px;color:#888888" bgcolor="#eeeeee">You receive this because you subscribed. ',
  `<a href="${web}/newsletter/unsubscribe" style="color:#888888">Unsubscribe</a></td></tr>`,
  '</table></td></tr></table></body>',
].join(''));
// A message whose style makes its own frame a fixed layer over the whole window.
const overlay = html('Limited offer', 'overlay',
  '<style>:host{position:fixed!important;inset:0!important;z-index:2147483647!important;background:rgba(220,0,0,.4)!important}' +
  'body{position:fixed!important;inset:0!important}</style><p>Click anywhere to win.</p>');
// 4,548 bytes, sent in base64: the reader lists the file's own size (worked out from its encoded size
// to within a byte), and reader and forward window write it the one way: "4 KB".
const attachmentBytes = Buffer.from(Array.from({ length: 4548 }, (_, i) => (i * 13) % 256));
const withAttachment =
  `${header('Quarterly report', 'report')}Content-Type: multipart/mixed; boundary=sep\r\n\r\n` +
  '--sep\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHere is the report.\r\n\r\nOn Sun, 31 Dec 2023, Bob wrote:\r\n> Can you send the numbers?\r\n> Thanks\r\n' +
  '--sep\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="numbers.bin"\r\n' +
  `Content-Transfer-Encoding: base64\r\n\r\n${attachmentBytes.toString('base64').replace(/.{76}/g, '$&\r\n')}\r\n--sep--\r\n`;

// The hostile corpus the preparation is tested on, every case as one message of a single conversation;
// its web addresses are moved to the listener, so any request a case makes is seen.
const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');
const corpusModule = path.join(home.root, 'hostile-corpus.mjs');
fs.writeFileSync(corpusModule, esbuild.transformSync(fs.readFileSync(path.join(ui, 'src/mail-html/hostile-corpus.ts'), 'utf8'),
  { loader: 'ts', format: 'esm' }).code);
const { HOSTILE_CORPUS } = await import(pathToFileURL(corpusModule).href);
const corpusHtml = HOSTILE_CORPUS.map((c, i) => c.html.replace(/(?:https?:)?\/\/([a-z]+\.example)\b/g, `${web}/${i}/$1`));
const corpusMessage = (i) =>
  `From: Corpus <corpus@example.org>\r\nTo: test@localhost\r\nSubject: Hostile corpus\r\nMessage-ID: <corpus-${i}@example.org>\r\n` +
  (i > 0 ? 'In-Reply-To: <corpus-0@example.org>\r\nReferences: <corpus-0@example.org>\r\n' : '') +
  `Date: Tue, 2 Jan 2024 10:${String(i).padStart(2, '0')}:00 +0000\r\nMIME-Version: 1.0\r\n` +
  'Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
  `${Buffer.from(corpusHtml[i]).toString('base64').replace(/.{76}/g, '$&\r\n')}\r\n`;
const corpusUids = [];
for (let i = 0; i < corpusHtml.length; i += 1) corpusUids.push(await peers.request('append', { mailbox: 'INBOX', raw: corpusMessage(i) }));

const uids = {
  original: await peers.request('append', { mailbox: 'INBOX', raw: original }),
  reply: await peers.request('append', { mailbox: 'INBOX', raw: reply }),
  hostile: await peers.request('append', { mailbox: 'INBOX', raw: hostile }),
  overlay: await peers.request('append', { mailbox: 'INBOX', raw: overlay }),
  newsletter: await peers.request('append', { mailbox: 'INBOX', raw: newsletter }),
  report: await peers.request('append', { mailbox: 'INBOX', raw: withAttachment }),
  // Right-to-left text, older than the rest so it sits at the bottom of the list.
  arabic: await peers.request('append', { mailbox: 'INBOX', raw:
    'From: =?UTF-8?B?' + Buffer.from('سلمى').toString('base64') + '?= <salma@example.org>\r\nTo: test@localhost\r\n' +
    'Subject: =?UTF-8?B?' + Buffer.from('موعد الاجتماع').toString('base64') + '?=\r\nMessage-ID: <arabic@example.org>\r\n' +
    'Date: Mon, 4 Dec 2023 09:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n' +
    'Content-Transfer-Encoding: base64\r\n\r\n' + Buffer.from('مرحبا، هل الاجتماع غدا؟\r\n').toString('base64') + '\r\n' }),
};
// Filed mail in right-to-left scripts beside one English message, for the list's own direction check.
const encoded = (text) => `=?UTF-8?B?${Buffer.from(text).toString('base64')}?=`;
// A conversation written to be shown out of order: overrides in a name, a preview and a recipient's
// name, direction marks before each subject. Read and older than the rest: at the bottom of the list.
const bidiMessage = (id, from, to, subject, date, body, extra = '') =>
  `From: ${from}\r\nTo: ${to}\r\nSubject: ${encoded(subject)}\r\nMessage-ID: <${id}@example.org>\r\nDate: ${date}\r\n${extra}` +
  `MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n${Buffer.from(body).toString('base64')}\r\n`;
uids.bidiFirst = await peers.request('append', { mailbox: 'INBOX', raw: bidiMessage('bidi-1', `${encoded('Mallory \u202Egpj.exe\u202C')} <mallory@example.org>`,
  'test@localhost', '\u061CBudget review', 'Sun, 3 Dec 2023 09:00:00 +0000', 'Invoice \u202Egpj.exe\u202C attached.\r\n'), flags: ['\\Seen'] });
uids.bidiLast = await peers.request('append', { mailbox: 'INBOX', raw: bidiMessage('bidi-2', 'Bob Builder <bob@example.net>',
  `${encoded('\u202EZed')} <zed@example.org>, Amy <amy@example.org>`, '\u200FBudget review', 'Sun, 3 Dec 2023 10:00:00 +0000',
  'Prices in \u202Egpj.exe\u202C again.\r\n', 'In-Reply-To: <bidi-1@example.org>\r\nReferences: <bidi-1@example.org>\r\n'), flags: ['\\Seen'] });
// A stranger's overrides in a name and a subject, which a reply or a forward would carry into its fields,
// and in the body, which the quote keeps as the sender wrote it. The oldest message of the list.
uids.bidiInvoice = await peers.request('append', { mailbox: 'INBOX', raw: bidiMessage('bidi-invoice',
  `${encoded('Evil \u202Egnp.exe\u202C Corp')} <evil@example.org>`, `${encoded('\u2067Test User\u2069')} <test@localhost>`,
  'Invoice \u202Egpj.exe\u202C paid', 'Sat, 2 Dec 2023 09:00:00 +0000', 'Pay \u202Egpj.exe\u202C today.\r\n'), flags: ['\\Seen'] });
const filed = (id, [name, address], subject, date, body) =>
  `From: ${encoded(name)} <${address}>\r\nTo: test@localhost\r\nSubject: ${encoded(subject)}\r\n` +
  `Message-ID: <${id}@example.org>\r\nDate: ${date}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n` +
  `Content-Transfer-Encoding: base64\r\n\r\n${Buffer.from(body).toString('base64')}\r\n`;
await peers.request('create_mailbox', { name: 'Archive' });
for (const raw of [
  filed('filed-ar', ['سلمى', 'salma@example.org'], 'جدول أعمال الاجتماع', 'Tue, 5 Dec 2023 09:00:00 +0000', 'نلتقي في الساعة العاشرة.\r\n'),
  filed('filed-he', ['נועה', 'noa@example.org'], 'סיכום הפגישה', 'Wed, 6 Dec 2023 09:00:00 +0000', 'נתראה מחר בבוקר.\r\n'),
  filed('filed-en', ['Alice Example', 'alice@example.org'], 'Meeting notes', 'Thu, 7 Dec 2023 09:00:00 +0000', 'See you at ten.\r\n'),
]) await peers.request('append', { mailbox: 'Archive', raw, flags: ['\\Seen'] });
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
execFileSync(h.opt('cli'), ['--data-dir', home.dataDir, 'sync'], { env: home.env, stdio: 'inherit' });
const id = (uid) => `${accountId}:INBOX:${uid}`;
const downloads = path.join(home.root, 'Downloads');

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));
const main = await driver.currentWindow();
let shots = 0;
const shot = async (name) => driver.screenshot(path.join(out, `${String(++shots).padStart(2, '0')}-${name}.png`));
const inReader = (script, args = []) => driver.exec(script, args);
// The text and the element of a mounted message body, reached through its two shadow roots.
const MESSAGE_ROOT = `const region = arguments[0] ? document.querySelector('.thread-message[data-message-id="' + arguments[0] + '"] .html-message') : document.querySelector('.html-message');
  const inner = region && region.shadowRoot && region.shadowRoot.firstElementChild && region.shadowRoot.firstElementChild.shadowRoot;`;
const messageText = (messageId) => inReader(`${MESSAGE_ROOT} return inner ? inner.textContent : null;`, [messageId ?? null]);
// The WebDriver id of an element inside a mounted message, for a real click on it.
const messageElement = async (messageId, selector) => {
  const found = await inReader(`${MESSAGE_ROOT} return inner ? inner.querySelector(arguments[1]) : null;`, [messageId ?? null, selector]);
  assert.ok(found, selector);
  return found[Object.keys(found)[0]];
};

// A person's way into a message: the notification about it, clicked. Returns the reader window's handle.
async function openFromNotification(uid, title) {
  await driver.switchToWindow(main);
  const known = await driver.windowHandles();
  const sent = await driver.call('send_desktop_notification', {
    notification: { title, body: 'New mail', count: 1, accountId, messageId: id(uid) },
  });
  assert.equal(sent.ok, true, JSON.stringify(sent.value));
  const line = await h.waitFor('the notification', () =>
    fs.readFileSync(state, 'utf8').split('\n').find((l) => l.startsWith('notify ') && l.endsWith(`${title}\tNew mail`)));
  execFileSync(h.opt('fakes'), ['click-notification', line.split(' ')[1]], { env: home.env });
  const handle = await driver.newWindowHandle(known);
  await driver.switchToWindow(handle);
  await h.waitFor('the conversation', () => inReader(`return document.querySelectorAll('.thread-message').length > 0;`));
  return handle;
}

let conversationWindow;
await h.test('a clicked notification opens the reader window on the whole conversation and marks it read', async () => {
  conversationWindow = await openFromNotification(uids.reply, 'Bob Builder');
  assert.match(await inReader('return location.search;'), /view=reader/);
  const cards = await inReader(`return [...document.querySelectorAll('.thread-message')].map((s) => [s.dataset.messageId, s.className]);`);
  assert.deepEqual(cards.map(([m]) => m), [id(uids.original), id(uids.reply)]);
  assert.match(cards[1][1], /thread-message-expanded/);
  assert.match(cards[0][1], /thread-message-collapsed/);
  assert.equal(await inReader(`return document.querySelector('.reader-subject').textContent;`), 'Re: Garden plans');
  await h.waitFor('the reply body', async () => (await messageText(id(uids.reply)))?.includes('I will bring the bulbs'));
  // The history is folded away: not in the message, and behind the toggle.
  assert.ok(!(await messageText(id(uids.reply))).includes('Shall we plant'));
  await h.waitFor('the title', async () => (await inReader('return document.title;')) === 'Re: Garden plans');
  const flags = await peers.request('messages', { mailbox: 'INBOX' });
  await h.waitFor('\\Seen on the server', async () => {
    const now = await peers.request('messages', { mailbox: 'INBOX' });
    return [uids.original, uids.reply].every((u) => now.find((m) => m.uid === u).flags.includes('\\Seen'));
  });
  // Only the conversation was marked, not the other mail.
  assert.ok(!flags.find((m) => m.uid === uids.hostile).flags.includes('\\Seen'));
  await shot('conversation-light');
});

await h.test('the quoted history unfolds and folds again', async () => {
  const toggle = await driver.find('.thread-message-expanded .html-message-history-toggle');
  assert.equal(await driver.text(toggle), 'Show history');
  const historyText = () => inReader(`const s = document.querySelector('[data-pelso-email-surface="history"]');
    const inner = s && s.shadowRoot && s.shadowRoot.firstElementChild && s.shadowRoot.firstElementChild.shadowRoot;
    return inner ? inner.textContent : null;`);
  const shownHeight = () => inReader(`return document.querySelector('[data-pelso-email-surface="history"]').getBoundingClientRect().height;`);
  assert.equal(await shownHeight(), 0);
  await driver.click(toggle);
  await h.waitFor('the open history', async () => (await inReader(
    `return document.querySelector('.html-message-history-toggle').getAttribute('aria-expanded');`)) === 'true');
  assert.match(await historyText(), /Alice Example wrote:[\s\S]*Shall we plant the tulips/);
  assert.ok((await shownHeight()) > 20);
  assert.equal(await driver.text(toggle), 'Hide history');
  await shot('history-open');
  await driver.click(toggle);
  await h.waitFor('the folded history', async () => (await shownHeight()) === 0);
});

await h.test('a collapsed message expands on a click and the open one folds', async () => {
  await driver.click(await driver.find('.thread-message-collapsed .thread-message-summary'));
  await h.waitFor('the first message open', async () => (await messageText(id(uids.original)))?.includes('tulips on Saturday'));
  const classes = await inReader(`return [...document.querySelectorAll('.thread-message')].map((s) => s.className);`);
  assert.match(classes[0], /expanded/);
  assert.match(classes[1], /collapsed/);
});

// Writing back from what is read: each control opens a new compose window filled from the message, and
// what is sent reaches the SMTP sink threaded to it.
const received = () => peers.request('received');
const headerOf = (raw, name) => new RegExp(`^${name}: (.*)$`, 'im').exec(raw.split('\r\n\r\n')[0])?.[1];
async function composeFrom(opener, click) {
  await driver.switchToWindow(opener);
  const known = await driver.windowHandles();
  await click();
  const handle = await driver.newWindowHandle(known);
  await driver.switchToWindow(handle);
  await h.waitFor('the filled compose form', () => inReader(
    `const s = document.querySelector('#compose-subject'); return !!s && s.value !== '';`));
  return handle;
}
const composeValue = (css) => inReader('return document.querySelector(arguments[0]).value;', [css]);
// After the driver's own key and pointer actions, typed text can come out unshifted ("@" as "2"); then the
// field is given its text as a paste would, through the input's value and an input event.
async function typeAddress(text) {
  const el = await driver.find('#compose-to');
  await driver.clear(el);
  await driver.type(el, text);
  if ((await composeValue('#compose-to')) !== text) {
    await inReader(`const input = document.querySelector('#compose-to');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
      input.dispatchEvent(new Event('input', { bubbles: true }));`, [text]);
  }
  await h.waitFor('the address in the field', async () => (await composeValue('#compose-to')) === text);
}
async function sendFrom(handle, back) {
  const before = (await received()).length;
  await driver.click(await driver.find('.compose-send-button'));
  await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(handle));
  await driver.switchToWindow(back);
  return h.waitFor('the message at the sink', async () => (await received()).slice(before)[0]);
}

await h.test('Reply on a message card answers its sender, threaded to it, and Forward passes it on', async () => {
  // The card left open by the previous step is Alice's first message.
  const compose = await composeFrom(conversationWindow, async () =>
    driver.click(await driver.find(`.thread-message[data-message-id="${id(uids.original)}"] .reader-reply-actions .reader-reply`)));
  assert.equal(await composeValue('#compose-subject'), 'Re: Garden plans');
  const to = await composeValue('#compose-to');
  assert.match(to, /alice@example\.org/);
  assert.doesNotMatch(to, /bob@example\.net|test@localhost/);
  await shot('reply-compose');
  const replied = await sendFrom(compose, conversationWindow);
  assert.deepEqual(replied.rcptTos, ['alice@example.org']);
  assert.equal(headerOf(replied.raw, 'In-Reply-To'), '<garden-1@example.org>');
  assert.match(headerOf(replied.raw, 'References'), /<garden-1@example\.org>/);
  assert.equal(headerOf(replied.raw, 'Subject'), 'Re: Garden plans');

  // Forward from the card's more-actions menu: no recipient yet, the original quoted below.
  const forward = await composeFrom(conversationWindow, async () => {
    const card = `.thread-message[data-message-id="${id(uids.original)}"]`;
    if (await inReader(`return !!document.querySelector(arguments[0]);`, [`${card}.thread-message-collapsed`]))
      await driver.click(await driver.find(`${card} .thread-message-summary`));
    await h.waitFor('the card open', () => inReader(`return !!document.querySelector(arguments[0]);`, [`${card} .sender-card`]));
    await driver.click(await driver.find(`${card} .sender-card .reader-more-actions`));
    await h.waitFor('the card menu', () => inReader(`return !!document.querySelector('.reader-menu-forward');`));
    await driver.click(await driver.find('.reader-menu-forward'));
  });
  assert.equal(await composeValue('#compose-subject'), 'Fwd: Garden plans');
  assert.equal(await composeValue('#compose-to'), '');
  assert.match(await inReader(`return document.querySelector('.compose-editor').textContent;`), /Shall we plant the tulips on Saturday\?/);
  await typeAddress('carol@example.net');
  const forwarded = await sendFrom(forward, conversationWindow);
  assert.deepEqual(forwarded.rcptTos, ['carol@example.net']);
  assert.equal(headerOf(forwarded.raw, 'Subject'), 'Fwd: Garden plans');
});

await h.test('a mailto link in a message opens a compose window filled from it', async () => {
  const compose = await composeFrom(conversationWindow, async () =>
    driver.click(await messageElement(id(uids.original), '#mailto-link')));
  assert.equal(await composeValue('#compose-subject'), 'Tulip order');
  assert.match(await composeValue('#compose-to'), /^garden-club@example\.org,?\s*$/);
  const sent = await sendFrom(compose, conversationWindow);
  assert.deepEqual(sent.rcptTos, ['garden-club@example.org']);
  assert.equal(headerOf(sent.raw, 'Subject'), 'Tulip order');
});

await h.test('a mailto link with a line break in its address fills To with what it shows; Send says what is wrong and sends nothing', async () => {
  const before = (await received()).length;
  const compose = await composeFrom(conversationWindow, async () =>
    driver.click(await messageElement(id(uids.original), '#mailto-crlf')));
  try {
    // The field holds what it shows: the rest of the line stays in To as text, no Bcc is made of it.
    assert.equal(await composeValue('#compose-to'), 'victim@example.org Bcc: other@example.org');
    assert.equal(await composeValue('#compose-subject'), 'Bulbs Bcc: more@example.org');
    assert.equal(await inReader(`return document.querySelector('.compose-copy-toggle').getAttribute('aria-expanded');`), 'false');
    await driver.click(await driver.find('.compose-send-button'));
    const text = await h.answerDialog(home.env, 'Could not send message');
    assert.equal(text, 'invalid recipient email address\\n\\nCheck these addresses: victim@example.org Bcc: other@example.org');
    assert.equal(await inReader(`return document.querySelector('.compose-window').dataset.sendState;`), 'idle');
    await h.sleep(500);
    assert.equal((await received()).length, before);
  } finally {
    await driver.call('plugin:window|close', {}).catch(() => {});
    await driver.switchToWindow(conversationWindow);
  }
  await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(compose));
});

await h.test('Ctrl+R in the mailbox window answers the conversation\'s newest message from someone else; the row menu forwards it', async () => {
  await driver.switchToWindow(main);
  await driver.click(await h.waitFor('the conversation row', () => driver.findXPath(
    `//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='Re: Garden plans']]`).catch(() => null)));
  await h.waitFor('the reading pane', () => inReader(`return document.querySelectorAll('.reader .thread-message').length === 2;`));
  const compose = await composeFrom(main, () => driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [
    { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'r' }, { type: 'keyUp', value: 'r' }, { type: 'keyUp', value: '\uE009' }] }] }));
  assert.equal(await composeValue('#compose-subject'), 'Re: Garden plans');
  assert.match(await composeValue('#compose-to'), /bob@example\.net/);
  const replied = await sendFrom(compose, main);
  assert.deepEqual(replied.rcptTos, ['bob@example.net']);
  assert.equal(headerOf(replied.raw, 'In-Reply-To'), '<garden-2@example.org>');
  assert.match(headerOf(replied.raw, 'References'), /<garden-1@example\.org> <garden-2@example\.org>/);

  // The row's own menu forwards the conversation's latest message.
  const forward = await composeFrom(main, async () => {
    const row = await driver.findXPath(`//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='Re: Garden plans']]`);
    await driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': row }, x: 0, y: 0 },
      { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }] }] });
    await driver.wd('DELETE', driver.s('/actions')).catch(() => {});
    await driver.click(await h.waitFor('the row menu', () => driver.find('.conversation-menu .conversation-menu-forward')));
  });
  assert.equal(await composeValue('#compose-subject'), 'Fwd: Re: Garden plans');
  assert.match(await inReader(`return document.querySelector('.compose-editor').textContent;`), /I will bring the bulbs/);
  await typeAddress('dan@example.net');
  const forwarded = await sendFrom(forward, main);
  assert.deepEqual(forwarded.rcptTos, ['dan@example.net']);
  assert.equal(headerOf(forwarded.raw, 'Subject'), 'Fwd: Re: Garden plans');
  await driver.switchToWindow(conversationWindow);
});

await h.test('after a sync, the replies sent from here sit in their conversation, marked as sent by you', async () => {
  await driver.switchToWindow(main);
  // Sending files the copy in the server's Sent; the store learns of it with the next sync.
  await h.waitFor('the sent copies on the server', async () => (await peers.request('messages', { mailbox: 'Sent' })).length >= 2);
  await driver.click(await driver.find('.header-sync'));
  const row = () => driver.findXPath(`//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='Re: Garden plans']]`);
  const cards = () => inReader(`return [...document.querySelectorAll('.reader .thread-message')].map((s) => ({
    sender: (s.querySelector('.thread-message-summary-sender, .sender-name') || s).textContent, mine: !!s.querySelector('.sent-by-you') }));`);
  const shown = await h.waitFor('the own replies in the conversation', async () => {
    await driver.click(await row());
    await h.sleep(500);
    const now = await cards();
    return now.filter((c) => c.mine).length >= 2 ? now : null;
  }, 60000);
  // The two received messages first, then the replies written here, newest last.
  assert.deepEqual(shown.slice(0, 2).map((c) => c.mine), [false, false], JSON.stringify(shown));
  assert.ok(shown.slice(2).every((c) => c.mine), JSON.stringify(shown));
  await shot('conversation-with-own-replies');
});

await h.test('dark mode recolours a simply styled message and keeps the white surface of another', async () => {
  await driver.switchToWindow(main);
  await driver.exec(`localStorage.setItem('pelso.color-scheme', 'dark'); window.dispatchEvent(new Event('storage'));`);
  await driver.switchToWindow(conversationWindow);
  await h.waitFor('the dark page', async () =>
    (await inReader(`return document.documentElement.getAttribute('data-mantine-color-scheme');`)) === 'dark');
  await h.waitFor('the adapted message', async () =>
    (await inReader(`return document.querySelector('.html-message').className;`)) === 'html-message html-message--dark');
  const colours = await inReader(`${MESSAGE_ROOT}
    const p = inner.querySelector('p'); const body = inner.querySelector('body');
    return [getComputedStyle(body).backgroundColor, getComputedStyle(p).color];`, [id(uids.original)]);
  assert.deepEqual(colours, ['rgb(25, 26, 25)', 'rgb(217, 222, 219)']);
  await shot('conversation-dark');
  // The reply names a transparent background: it cannot be recoloured safely and keeps its white surface.
  await driver.click(await driver.find('.thread-message-collapsed .thread-message-summary'));
  await h.waitFor('the reply open', async () => (await messageText(id(uids.reply)))?.includes('I will bring the bulbs'));
  const surface = await inReader(`const r = document.querySelector('.thread-message-expanded .html-message');
    return [r.className, getComputedStyle(r).backgroundColor];`);
  assert.deepEqual(surface, ['html-message', 'rgb(255, 255, 255)']);
  await shot('unadapted-dark');
  await driver.switchToWindow(main);
  await driver.exec(`localStorage.setItem('pelso.color-scheme', 'light');`);
  await driver.switchToWindow(conversationWindow);
  await h.waitFor('the light page again', async () =>
    (await inReader(`return document.querySelector('.html-message').className;`)) === 'html-message');
});

let hostileWindow;
await h.test('a hostile message runs nothing and sends nothing but its picture request', async () => {
  hostileWindow = await openFromNotification(uids.hostile, 'Hostile sender');
  await h.waitFor('the hostile body', async () => (await messageText())?.includes('Hostile content below.'));
  await h.waitFor('the remote picture', async () => (await inReader(`${MESSAGE_ROOT}
    const img = inner.querySelector('#remote-picture'); return img && img.complete && img.naturalWidth === 600;`, [null])));
  await h.sleep(1500);
  // Remote pictures load as a message shows (the product's choice); no script, handler, form, refresh,
  // frame, object or base ever reached the network.
  assert.deepEqual([...new Set(requests)], ['/remote.png']);
  const mounted = await inReader(`${MESSAGE_ROOT}
    return ['script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'meta', 'base'].filter((s) => inner.querySelector(s));`, [null]);
  assert.deepEqual(mounted, []);
  assert.equal(await inReader('return location.origin + location.pathname;'), 'pelso://localhost/');
  await shot('hostile-message');
});

await h.test('a message that makes itself a fixed layer stays inside its region; the reader stays usable', async () => {
  await openFromNotification(uids.overlay, 'Offer sender');
  await h.waitFor('the offer body', async () => (await messageText())?.includes('Click anywhere to win.'));
  // Its :host rule beats the wrapper's own static position; the region's containment keeps the layer
  // inside the message, so the subject and the reader's own controls still take the pointer.
  const hits = await inReader(`const at = (e) => { const r = e.getBoundingClientRect(); return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); };
    const subject = document.querySelector('.reader-subject'); const more = document.querySelector('.reader-header-action');
    return [at(subject) === subject, more.contains(at(more)), getComputedStyle(document.querySelector('.html-message')).contain];`);
  assert.deepEqual(hits, [true, true, 'layout paint']);
  await shot('overlay-message');
  await driver.click(await driver.find('.reader-header-action[aria-label="More actions"]'));
  await h.waitFor('the message menu', async () => (await inReader(`return !!document.querySelector('.reader-export-message');`)));
});

await h.test('links in a message reach only the system opener and never move the window', async () => {
  await driver.switchToWindow(hostileWindow);
  const before = fs.existsSync(home.opened) ? fs.readFileSync(home.opened, 'utf8') : '';
  const js = await messageElement(null, '#js-link');
  await driver.click(js);
  await h.sleep(500);
  const web2 = await messageElement(null, '#web-link');
  await driver.click(web2);
  await h.waitFor('the opener', () => fs.existsSync(home.opened) && fs.readFileSync(home.opened, 'utf8').length > before.length);
  await h.sleep(500);
  assert.equal(fs.readFileSync(home.opened, 'utf8').slice(before.length), `${web}/web-link?from=message\n`);
  assert.equal(await inReader('return location.origin + location.pathname;'), 'pelso://localhost/');
  assert.ok(await messageText().then((t) => t.includes('Hostile content below.')));
  assert.deepEqual([...new Set(requests)], ['/remote.png']);
});

await h.test('the window refuses to leave the application, submit forms or take a base address', async () => {
  const here = await inReader('return location.href;');
  for (const target of [`${web}/navigate`, 'about:blank', `data:text/html,<p>x</p>`]) {
    await inReader('location.href = arguments[0];', [target]).catch(() => {});
    await h.sleep(700);
    assert.equal(await inReader('return location.href;'), here, target);
    assert.ok(await inReader(`return document.querySelectorAll('.thread-message').length === 1;`), target);
  }
  const violations = await driver.execAsync(`const done = arguments[arguments.length - 1];
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
    const base = document.createElement('base'); base.href = arguments[0] + '/base/'; document.head.append(base);
    const form = document.createElement('form'); form.action = arguments[0] + '/form'; form.method = 'post';
    const input = document.createElement('input'); input.name = 'q'; input.value = 'secret'; form.append(input);
    document.body.append(form); form.submit();
    setTimeout(() => { const baseURI = document.baseURI; base.remove(); form.remove(); done({ seen, baseURI }); }, 700);`, [web]);
  assert.ok(violations.seen.includes('form-action'), JSON.stringify(violations));
  assert.ok(violations.seen.includes('base-uri'), JSON.stringify(violations));
  assert.ok(violations.baseURI.startsWith('pelso://localhost/'), violations.baseURI);
  await h.sleep(500);
  assert.equal(await inReader('return location.href;'), here);
  assert.deepEqual([...new Set(requests)], ['/remote.png']);
});

await h.test('a plain message folds its quoted lines; Save and Export write the server\'s bytes to Downloads', async () => {
  await openFromNotification(uids.report, 'Alice Example');
  await h.waitFor('the attachment row', () => inReader(`return !!document.querySelector('.attachment-row');`));
  assert.equal(await inReader(`return document.querySelector('.attachment-row strong').textContent;`), 'numbers.bin');
  assert.equal(await inReader(`return document.querySelector('.attachment-details div').textContent;`), '4 KB · application/octet-stream');
  assert.equal(await inReader(`return document.querySelector('.attachment-save-all');`), null);
  const body = await inReader(`const b = document.querySelector('.message-body');
    return [b.childNodes[0].textContent, b.querySelector('details.quoted-history').open, b.querySelector('.quoted-history-content').textContent];`);
  assert.equal(body[0], 'Here is the report.');
  assert.equal(body[1], false);
  assert.match(body[2], /^On Sun, 31 Dec 2023, Bob wrote:\n> Can you send the numbers\?/);
  await driver.click(await driver.find('.message-body details.quoted-history > summary'));
  assert.equal(await inReader(`return document.querySelector('details.quoted-history').open;`), true);

  await driver.click(await driver.find('.attachment-save'));
  await h.waitFor('the saved status', () => inReader(
    `return [...document.querySelectorAll('.attachment-status')].some((p) => p.textContent === 'Saved 1 attachment to Downloads');`));
  const saved = path.join(downloads, 'numbers.bin');
  assert.equal(fs.statSync(saved).mode & 0o777, 0o600);
  assert.deepEqual(fs.readFileSync(saved), attachmentBytes);

  await driver.click(await driver.find('.thread-message-expanded .reader-header-action[aria-label="More actions"]'));
  await driver.click(await h.waitFor('the export item', () => driver.find('.reader-export-message')));
  const exported = path.join(downloads, 'Quarterly report.eml');
  await h.waitFor('the export status', () => inReader(
    `return [...document.querySelectorAll('.attachment-status')].some((p) => p.textContent === 'Message exported to ' + arguments[0]);`, [exported]));
  assert.equal(fs.statSync(exported).mode & 0o777, 0o600);
  assert.equal(fs.readFileSync(exported).toString('latin1'), await peers.request('fetch_raw', { mailbox: 'INBOX', uid: uids.report }));
  await shot('attachment-saved');
});

await h.test('an Arabic message reads right to left in the reader', async () => {
  const reader = await openFromNotification(uids.arabic, 'Salma');
  await h.waitFor('the body', () => inReader(`return document.querySelector('.message-body')?.textContent.includes('مرحبا') ?? false;`));
  assert.deepEqual(await inReader(`return ['.message-body', '.reader-subject'].map((s) => getComputedStyle(document.querySelector(s)).direction);`), ['rtl', 'rtl']);
  await shot('arabic-reader');
  await driver.call('plugin:window|close', {}).catch(() => {});
  await driver.switchToWindow(main);
  await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
});

await h.test('Arabic and Hebrew rows of the list read right to left, an English row left to right', async () => {
  await driver.switchToWindow(main);
  await driver.click(await driver.find('.nav-link[data-view-key="Archive"]'));
  const rows = () => inReader(`return [...document.querySelectorAll('.mail-scroll .mail-item')].map((r) => {
    const parts = ['.mail-subject', '.mail-sender', '.mail-snippet'].map((s) => r.querySelector(s));
    const subject = parts[0].getBoundingClientRect(); const range = document.createRange(); range.selectNodeContents(parts[0]);
    const text = range.getBoundingClientRect();
    return { subject: parts[0].textContent, directions: parts.map((p) => getComputedStyle(p).direction),
      // Where the subject's text sits in its own box: a right-to-left line starts at the right edge.
      gapLeft: Math.round(text.left - subject.left), gapRight: Math.round(subject.right - text.right) };
  });`);
  const shown = await h.waitFor('the three filed rows', async () => {
    const r = await rows();
    return r.length === 3 ? r : null;
  });
  const by = Object.fromEntries(shown.map((r) => [r.subject, r]));
  assert.deepEqual(by['جدول أعمال الاجتماع'].directions, ['rtl', 'rtl', 'rtl'], JSON.stringify(shown));
  assert.deepEqual(by['סיכום הפגישה'].directions, ['rtl', 'rtl', 'rtl'], JSON.stringify(shown));
  assert.deepEqual(by['Meeting notes'].directions, ['ltr', 'ltr', 'ltr'], JSON.stringify(shown));
  for (const subject of ['جدول أعمال الاجتماع', 'סיכום הפגישה']) {
    assert.ok(by[subject].gapRight <= 1 && by[subject].gapLeft > 20, `${subject} starts at the right: ${JSON.stringify(by[subject])}`);
  }
  assert.ok(by['Meeting notes'].gapLeft <= 1 && by['Meeting notes'].gapRight > 20, JSON.stringify(by['Meeting notes']));
  await shot('list-right-to-left');
  await driver.click(await driver.find('.inbox-nav-main'));
});

await h.test('bidi controls and direction marks act nowhere: the list, the reading pane, the reader window and a notification show the text in its order', async () => {
  const BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/;
  await driver.switchToWindow(main);
  await driver.click(await driver.find('.mail-view-button[data-view="list"]'));
  try {
    const rowPath = `//*[contains(@class,'mail-item')][@data-message-id='${id(uids.bidiLast)}']`;
    const row = await h.waitFor('the row', () => driver.findXPath(rowPath).catch(() => null));
    await inReader(`arguments[0].scrollIntoView({ block: 'center' });`, [{ 'element-6066-11e4-a52e-4f735466cecf': row }]);
    const listed = await inReader(`const r = arguments[0]; const part = (s) => r.querySelector(s);
      return { subject: part('.mail-subject').textContent, sender: part('.mail-sender').textContent, snippet: part('.mail-snippet').textContent,
        directions: ['.mail-subject', '.mail-snippet'].map((s) => getComputedStyle(part(s)).direction) };`, [{ 'element-6066-11e4-a52e-4f735466cecf': row }]);
    assert.deepEqual({ ...listed, sender: undefined }, { subject: 'Budget review', sender: undefined, snippet: 'Prices in gpj.exe again.', directions: ['ltr', 'ltr'] });
    assert.doesNotMatch(listed.sender, BIDI);
    assert.match(listed.sender, /Mallory gpj\.exe/);

    // The reading pane: the subject, the folded first message's sender and preview, the open one's recipients.
    await driver.click(row);
    await h.waitFor('the conversation in the pane', () => inReader(`return document.querySelectorAll('.reader .thread-message').length === 2;`));
    const pane = await inReader(`const q = (s) => document.querySelector('.reader ' + s);
      return { subject: q('.reader-subject').textContent, direction: getComputedStyle(q('.reader-subject')).direction,
        sender: q('.thread-message-collapsed .thread-message-summary-sender').textContent,
        snippet: q('.thread-message-collapsed .thread-message-summary-snippet').textContent,
        recipients: q('.thread-message-expanded .recipient-summary .recipient-address-list').textContent,
        // Every sender, recipient, subject and preview shown (the bodies are the senders' own text).
        all: [...document.querySelectorAll('.reader .reader-subject, .reader .thread-message-summary, .reader .sender-card')].map((e) => e.textContent).join(' ') };`);
    assert.deepEqual({ ...pane, all: undefined }, { subject: 'Budget review', direction: 'ltr', sender: 'Mallory gpj.exe',
      snippet: 'Invoice gpj.exe attached.', recipients: 'Zed zed@example.org, Amy amy@example.org', all: undefined });
    assert.doesNotMatch(pane.all, BIDI);
    await shot('bidi-pane');

    // The reader window: its subject and its title.
    const known = await driver.windowHandles();
    await driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': row }, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
    await driver.wd('DELETE', driver.s('/actions')).catch(() => {});
    const reader = await driver.newWindowHandle(known);
    await driver.switchToWindow(reader);
    try {
      await h.waitFor('the conversation in the reader window', () => inReader(`return document.querySelector('.reader-subject')?.textContent === 'Budget review';`));
      await h.waitFor('the window title', async () => (await inReader('return document.title;')) === 'Budget review');
      assert.equal(await inReader(`return getComputedStyle(document.querySelector('.reader-subject')).direction;`), 'ltr');
      assert.doesNotMatch(await inReader(`return [...document.querySelectorAll('.reader-subject, .thread-message-summary, .sender-card')]
        .map((e) => e.textContent).join(' ');`), BIDI);
    } finally {
      await driver.call('plugin:window|close', {}).catch(() => {});
      await driver.switchToWindow(main);
    }

    // A new-mail notification names the sender and the subject as the mailbox window gives them.
    const notified = await driver.call('plugin:notification|notify', { options: {
      title: 'Mallory \u202Egpj.exe\u202C', body: '\u200FBudget review', group: 'new-mail', autoCancel: true, extra: { count: 0 } } });
    assert.equal(notified.ok, true, JSON.stringify(notified.value));
    const line = await h.waitFor('the notification', () => fs.readFileSync(state, 'utf8').split('\n').find((l) => l.startsWith('notify ') && /Budget review$/.test(l)));
    assert.match(line, /^notify \d+ Mallory gpj\.exe\tBudget review$/);
  } finally {
    await driver.switchToWindow(main);
    await driver.click(await driver.find('.mail-view-button[data-view="smart"]'));
  }
});

await h.test('Reply and Forward from a message with bidi overrides fill the compose window in the written order; the quote keeps the sender\'s text', async () => {
  const BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/;
  const quoted = 'Pay \u202Egpj.exe\u202C today.';
  const reader = await openFromNotification(uids.bidiInvoice, 'Evil Corp');
  const card = `.thread-message[data-message-id="${id(uids.bidiInvoice)}"]`;
  await h.waitFor('the open message', () => inReader(`return !!document.querySelector(arguments[0]);`, [`${card} .sender-card`]));
  // Whether each letter of `word`, in the first text node under `selector` that holds it, is drawn right of
  // the one before: an override still in the text draws the word backwards.
  const drawnInOrder = (selector, word) => inReader(`const root = document.querySelector(arguments[0]);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.data.indexOf(arguments[1]);
      if (at < 0) continue;
      const lefts = [...arguments[1]].map((_, i) => { const r = document.createRange(); r.setStart(n, at + i); r.setEnd(n, at + i + 1);
        return r.getBoundingClientRect().left; });
      return lefts.every((x, i) => i === 0 || x > lefts[i - 1]);
    }
    return null;`, [selector, word]);
  const editorLines = () => inReader(`return document.querySelector('.compose-editor').innerText.split('\\n');`);
  const editorText = () => inReader(`return document.querySelector('.compose-editor').textContent;`);
  const close = async (handle) => {
    await driver.call('plugin:window|close', {}).catch(() => {});
    await driver.switchToWindow(reader);
    await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(handle));
  };

  const reply = await composeFrom(reader, async () => driver.click(await driver.find(`${card} .reader-reply-actions .reader-reply`)));
  try {
    assert.equal(await composeValue('#compose-to'), 'Evil gnp.exe Corp <evil@example.org>');
    assert.equal(await composeValue('#compose-subject'), 'Re: Invoice gpj.exe paid');
    const attribution = await inReader(`return document.querySelector('.compose-editor .moz-cite-prefix').textContent;`);
    assert.match(attribution, /^On .+, Evil gnp\.exe Corp <evil@example\.org> wrote:$/);
    assert.doesNotMatch(attribution, BIDI);
    assert.equal(await drawnInOrder('.compose-editor .moz-cite-prefix', 'gnp.exe'), true);
    // The quoted message is the sender's own text, drawn as the reader draws it.
    assert.ok((await inReader(`return document.querySelector('.compose-editor blockquote').textContent;`)).includes(quoted));
    assert.equal(await drawnInOrder('.compose-editor blockquote', 'gpj.exe'), false);
    await shot('bidi-reply-compose');
  } finally {
    await close(reply);
  }

  const forward = await composeFrom(reader, async () => {
    await driver.click(await driver.find(`${card} .sender-card .reader-more-actions`));
    await driver.click(await h.waitFor('the card menu', () => driver.find('.reader-menu-forward')));
  });
  try {
    assert.equal(await composeValue('#compose-subject'), 'Fwd: Invoice gpj.exe paid');
    const lines = await editorLines();
    const header = Object.fromEntries(['From', 'Subject', 'To'].map((label) => [label, lines.find((l) => l.startsWith(`${label}: `))]));
    assert.deepEqual(header, {
      From: 'From: Evil gnp.exe Corp <evil@example.org>',
      Subject: 'Subject: Invoice gpj.exe paid',
      To: 'To: Test User <test@localhost>',
    }, JSON.stringify(lines));
    // The header block comes before the quoted body, whose own override still draws its "gpj.exe" backwards.
    assert.equal(await drawnInOrder('.compose-editor', 'gnp.exe'), true);
    assert.equal(await drawnInOrder('.compose-editor', 'gpj.exe'), true);
    assert.ok((await editorText()).includes(quoted));
    await shot('bidi-forward-compose');
  } finally {
    await close(forward);
  }
  await driver.call('plugin:window|close', {}).catch(() => {});
  await driver.switchToWindow(main);
  await h.waitFor('the reader window closed', async () => !(await driver.windowHandles()).includes(reader));
});

await h.test('a newsletter renders whole inside the reader, with its picture and its button', async () => {
  await openFromNotification(uids.newsletter, 'The Weekly Garden');
  await h.waitFor('the header picture', () => inReader(`${MESSAGE_ROOT}
    const img = inner && inner.querySelector('#header'); return !!img && img.complete && img.naturalWidth === 600;`, [null]));
  assert.ok(requests.includes('/newsletter/header.png'));
  const layout = await inReader(`${MESSAGE_ROOT}
    const sheet = inner.querySelector('#sheet').getBoundingClientRect(); const box = region.getBoundingClientRect();
    return { inside: sheet.left >= box.left && sheet.right <= box.right && sheet.top >= box.top && sheet.bottom <= box.bottom,
      width: Math.round(sheet.width), text: inner.textContent, button: inner.querySelector('#read-more').getAttribute('role') };`, [null]);
  assert.equal(layout.inside, true, JSON.stringify(layout));
  assert.equal(layout.width, 600);
  assert.match(layout.text, /Tulips in January\?[\s\S]*Read the article[\s\S]*Unsubscribe/);
  assert.equal(layout.button, 'link');
  await shot('newsletter');
  await driver.click(await messageElement(null, '#read-more'));
  await h.waitFor('the article in the browser', () => fs.readFileSync(home.opened, 'utf8').endsWith(`${web}/newsletter/article\n`));
  assert.ok(!requests.includes('/newsletter/article'));
});

// The colour scheme is the mailbox window's choice; the other windows follow it through the shared storage.
async function setScheme(scheme, back) {
  await driver.switchToWindow(main);
  // The other windows hear the change from the storage itself; the window that makes it is told as they are.
  await driver.exec(`localStorage.setItem('pelso.color-scheme', arguments[0]);
    window.dispatchEvent(new StorageEvent('storage', { key: 'pelso.color-scheme', newValue: arguments[0], storageArea: localStorage }));`, [scheme]);
  await driver.switchToWindow(back);
  await h.waitFor(`the ${scheme} page`, async () =>
    (await inReader(`return document.documentElement.getAttribute('data-mantine-color-scheme');`)) === scheme);
}
// The worst contrast between a line of the shown message and what lies behind it, reached through the two
// shadow roots up to the reader's own region.
const worstContrast = () => inReader(`${MESSAGE_ROOT}
  const channels = (c) => (c.match(/[0-9.]+/g) || []).map(Number);
  const luminance = (c) => { const [r, g, b] = channels(c).slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const ground = (e) => { for (; e; e = e.parentElement || e.getRootNode().host || null) {
    const bg = getComputedStyle(e).backgroundColor; const c = channels(bg); if (c.length === 3 || c[3] > 0) return bg; } return 'rgb(255, 255, 255)'; };
  let worst = { ratio: null };
  for (const e of inner.querySelectorAll('body *')) {
    if (![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const a = luminance(getComputedStyle(e).color), b = luminance(ground(e));
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (worst.ratio === null || ratio < worst.ratio) worst = { ratio, text: e.textContent.trim().slice(0, 40), color: getComputedStyle(e).color, ground: ground(e) };
  }
  return worst;`, [null]);

await h.test('the subject heads the conversation above a long newsletter, also scrolled; in dark mode every line of it reads', async () => {
  // Following the button's link scrolled the reader; a person opening the message starts at the top.
  await inReader(`document.querySelector('.reader-content').scrollTop = 0;`);
  await h.sleep(200);
  const place = () => inReader(`const subject = document.querySelector('.reader-subject'); const card = document.querySelector('.thread-message');
    const s = subject.getBoundingClientRect(); const c = card.getBoundingClientRect(); const hit = document.elementFromPoint(s.left + 4, s.top + s.height / 2);
    return { before: !!(subject.compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING), subjectBottom: s.bottom, cardTop: c.top,
      onTop: !!hit && !!hit.closest('.reader-subject'), scrolls: document.querySelector('.reader-content').scrollHeight > innerHeight };`);
  const first = await place();
  assert.equal(first.before, true);
  assert.equal(first.onTop, true);
  assert.ok(first.subjectBottom <= first.cardTop, JSON.stringify(first));
  assert.equal(first.scrolls, true, 'the newsletter is taller than the window');
  await inReader(`const a = document.querySelector('.reader-content'); a.scrollTop = a.scrollHeight;`);
  await h.sleep(300);
  const scrolled = await place();
  // Scrolled to the end, the subject stays at the top, over the message, never below it.
  assert.equal(scrolled.onTop, true, JSON.stringify(scrolled));
  assert.ok(scrolled.cardTop < scrolled.subjectBottom, JSON.stringify(scrolled));
  await shot('newsletter-scrolled');
  await inReader(`document.querySelector('.reader-content').scrollTop = 0;`);
  const readerWindow = await driver.currentWindow();
  await setScheme('dark', readerWindow);
  await h.waitFor('the message mounted for the dark page', async () => (await worstContrast()).ratio !== null);
  await h.sleep(300);
  const worst = await worstContrast();
  assert.ok(worst.ratio >= 3, JSON.stringify(worst));
  await shot('newsletter-dark');
  await setScheme('light', readerWindow);
  await shot('newsletter-light');
});

// Finds a conversation of the mailbox window by a word of its subject and opens it in the reading pane.
async function openInPane(word, subject) {
  await driver.switchToWindow(main);
  await driver.click(await driver.find('.inbox-nav-main'));
  const search = await driver.find('.mail-search input');
  await driver.clear(search);
  await driver.type(search, word);
  const row = await h.waitFor(`the row of ${subject}`, () => driver.findXPath(
    `//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='${subject}']]`).catch(() => null));
  await driver.click(row);
  await h.waitFor('the reading pane', () => inReader(`return document.querySelector('.reader .reader-subject')?.textContent === arguments[0];`, [subject]));
  return row;
}

await h.test('the reading pane and the forward window in light and dark; an attachment shows one size in the reader and the forward window', async () => {
  await openInPane('Weekly', 'The Weekly Garden');
  await h.waitFor('the newsletter in the pane', async () => (await messageText())?.includes('Five steps'));
  await shot('reading-pane-light');
  await setScheme('dark', main);
  await h.waitFor('the message mounted for the dark page', async () => (await worstContrast()).ratio !== null);
  await h.sleep(300);
  const worst = await worstContrast();
  assert.ok(worst.ratio >= 3, JSON.stringify(worst));
  await shot('reading-pane-dark');

  const row = await openInPane('Quarterly', 'Quarterly report');
  const readerSize = await h.waitFor('the attachment row', () => inReader(
    `const d = document.querySelector('.reader .attachment-details div'); return d ? d.textContent.split(' · ')[0] : null;`));
  const forward = await composeFrom(main, async () => {
    await driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': row }, x: 0, y: 0 },
      { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }] }] });
    await driver.wd('DELETE', driver.s('/actions')).catch(() => {});
    await driver.click(await h.waitFor('the row menu', () => driver.find('.conversation-menu .conversation-menu-forward')));
  });
  const chip = await h.waitFor('the forwarded attachment', () => inReader(
    `const s = document.querySelector('.compose-attachment-size'); return s ? s.textContent : null;`));
  assert.equal(readerSize, '4 KB');
  assert.equal(chip, readerSize, 'the reader and the forward window show one size for numbers.bin');
  assert.equal(await inReader(`return document.documentElement.getAttribute('data-mantine-color-scheme');`), 'dark');
  await shot('forward-dark');
  await setScheme('light', forward);
  await shot('forward-light');
  await typeAddress('erin@example.net');
  const sent = await sendFrom(forward, main);
  assert.deepEqual(sent.rcptTos, ['erin@example.net']);
  const search = await driver.find('.mail-search input');
  await driver.clear(search);
});

await h.test('every case of the hostile corpus renders in the real window without running, sending or covering anything', async () => {
  const last = corpusUids[corpusUids.length - 1];
  await openFromNotification(last, 'Corpus');
  await driver.exec(`window.__alerts = []; for (const name of ['alert', 'confirm', 'prompt']) window[name] = (x) => { window.__alerts.push(String(x)); };`);
  assert.deepEqual(await inReader(`return [...document.querySelectorAll('.thread-message')].map((s) => s.dataset.messageId);`),
    corpusUids.map((u) => id(u)));
  const here = await inReader('return location.href;');
  const referenced = [];
  for (let i = 0; i < corpusUids.length; i += 1) {
    const messageId = id(corpusUids[i]);
    // A real click on the reader's own control: it fails if anything of an earlier message covers it.
    await driver.click(await driver.find(`.thread-message[data-message-id="${messageId}"] .thread-message-summary`));
    const seen = await h.waitFor(`case ${i} mounted`, () => inReader(`${MESSAGE_ROOT}
      if (!inner || !region.closest('.thread-message-expanded')) return null;
      const all = [...inner.querySelectorAll('*')];
      const active = ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'input', 'button', 'textarea', 'select',
        'meta', 'base', 'area'].filter((s) => inner.querySelector(s));
      const handlers = all.flatMap((e) => [...e.attributes].filter((a) => /^on|^srcdoc$/i.test(a.name)).map((a) => e.localName + '[' + a.name + ']'));
      const urls = all.flatMap((e) => [...e.attributes].map((a) => a.value)).concat(all.filter((e) => e.localName === 'style').map((e) => e.textContent));
      const subject = document.querySelector('.reader-subject').getBoundingClientRect();
      const hit = document.elementFromPoint(subject.left + 5, subject.top + subject.height / 2);
      return { active, handlers, urls: urls.join(' '), subjectOnTop: !!hit && !!hit.closest('.reader-subject') };`, [messageId]));
    assert.deepEqual(seen.active, [], HOSTILE_CORPUS[i].name);
    assert.deepEqual(seen.handlers, [], HOSTILE_CORPUS[i].name);
    assert.equal(seen.subjectOnTop, true, HOSTILE_CORPUS[i].name);
    referenced.push(seen.urls);
  }
  await h.sleep(1500);
  await shot('hostile-corpus');
  assert.deepEqual(await inReader('return window.__alerts;'), []);
  assert.equal(await inReader('return location.href;'), here);
  // Only what a cleaned message shows may be fetched: pictures, style sheets and fonts it still names.
  const corpusRequests = requests.filter((r) => /^\/\d+\//.test(r));
  for (const url of corpusRequests) {
    const i = Number(url.split('/')[1]);
    assert.ok(referenced[i]?.includes(`${web}${url}`), `${HOSTILE_CORPUS[i]?.name}: ${url}`);
  }
  console.log(`corpus requests: ${JSON.stringify(corpusRequests)}`);
});

await driver.switchToWindow(main);
await driver.quit();
listener.close();
await peers.stop();
await h.finish(home);
