// Writing mail in the real application as a person does: the mailbox window's Compose button and Ctrl+N
// open a compose window; what is typed (with bold text and a link) reaches the SMTP sink once as text and
// HTML, and Sent holds the copy; a bad address and a refused recipient are said plainly and lose nothing;
// a window that is sending refuses to close; a file from the chooser and one dropped on the window are
// attached once each; a forward carries the original's attachment and a reply its thread headers; a send
// killed after the server took it is filed in Sent at the next start and never sent again.
// Screenshots of each state go to --out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const OUT = h.opt('out');
fs.mkdirSync(OUT, { recursive: true });
const home = h.createHome();
const { env } = home;
const peers = await h.startPeers(h.opt('peers'), env);
env.PELSO_TEST_TRUST_ANCHORS = peers.ca;
env.PELSO_DATA_DIR = home.dataDir;
await h.startSessionServices(h.opt('fakes'), home);
const FAKES = h.opt('fakes');

// An SMTP server that accepts connections and never answers, until the test lets them go: a send that
// stays in flight for as long as the test needs.
const held = [];
const silent = net.createServer((socket) => {
  held.push(socket);
  socket.on('error', () => {});
});
await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
const releaseHeld = () => {
  for (const s of held.splice(0)) s.destroy();
};

// An SMTP server that takes a message and drops the connection before its final reply (or, with `hold`,
// keeps it open without a reply): delivery is uncertain, which no real server shows on demand. Counts the
// messages it was handed.
const uncertain = { messages: 0, hold: false };
const dropping = tls.createServer({
  cert: fs.readFileSync(path.join(path.dirname(peers.ca), 'server.crt')),
  key: fs.readFileSync(path.join(path.dirname(peers.ca), 'server.key')),
}, (socket) => {
  socket.on('error', () => {});
  let buffer = '';
  let inData = false;
  let login = 0;
  socket.write('220 localhost ESMTP\r\n');
  socket.on('data', (chunk) => {
    buffer += chunk.toString('latin1');
    if (inData) {
      if (!buffer.includes('\r\n.\r\n')) return;
      uncertain.messages += 1;
      if (uncertain.hold) held.push(socket);
      else socket.destroy();
      return;
    }
    let at;
    while ((at = buffer.indexOf('\r\n')) >= 0) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 2);
      const verb = line.split(' ')[0].toUpperCase();
      if (login > 0) {
        login = login === 1 ? 2 : 0;
        socket.write(login === 2 ? '334 UGFzc3dvcmQ6\r\n' : '235 ok\r\n');
      } else if (verb === 'EHLO' || verb === 'HELO') socket.write('250-localhost\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n');
      else if (verb === 'AUTH' && /^AUTH LOGIN\s*$/i.test(line)) {
        login = 1;
        socket.write('334 VXNlcm5hbWU6\r\n');
      } else if (verb === 'AUTH' && /^AUTH PLAIN\s*$/i.test(line)) {
        login = 2;
        socket.write('334 \r\n');
      } else if (verb === 'AUTH' && /^AUTH LOGIN \S+$/i.test(line)) {
        login = 2;
        socket.write('334 UGFzc3dvcmQ6\r\n');
      } else if (verb === 'AUTH') socket.write('235 ok\r\n');
      else if (verb === 'DATA') {
        inData = true;
        socket.write('354 go on\r\n');
        return;
      } else if (verb === 'QUIT') socket.end('221 bye\r\n');
      else socket.write('250 ok\r\n');
    }
  });
});
await new Promise((resolve) => dropping.listen(0, '127.0.0.1', resolve));

const attachmentBytes = Buffer.from(Array.from({ length: 2500 }, (_, i) => (i * 13) % 256));
const report =
  'From: Alice <alice@example.org>\r\nTo: test@localhost.localdomain\r\nSubject: Report\r\nMessage-ID: <report@example.org>\r\n' +
  'Date: Mon, 1 Jan 2024 11:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n' +
  '--sep\r\nContent-Type: text/plain\r\n\r\nSee the report.\r\n' +
  '--sep\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="report.bin"\r\n' +
  `Content-Transfer-Encoding: base64\r\n\r\n${attachmentBytes.toString('base64').replace(/.{76}/g, '$&\r\n')}\r\n--sep--\r\n`;
const reportUid = await peers.request('append', { mailbox: 'INBOX', raw: report });
const accountId = await peers.request('store_account', { dataDir: home.dataDir });
const slowAccountId = await peers.request('store_account', {
  dataDir: home.dataDir, email: 'slow@localhost.localdomain', smtpPort: silent.address().port,
});
const uncertainAccountId = await peers.request('store_account', {
  dataDir: home.dataDir, email: 'unsure@localhost.localdomain', smtpPort: dropping.address().port,
});
execFileSync(h.opt('cli'), ['--data-dir', home.dataDir, 'sync'], { env, stdio: 'inherit' });

const driver = await h.WebDriver.start(env);
await driver.launch(h.opt('app'));
// The mailbox window; a relaunch gives it a new handle.
let main = await driver.currentWindow();
const xdo = (...a) => execFileSync('xdotool', a, { env }).toString().trim();
// Keyboard focus to an X window, as a click on it would give (there is no window manager to activate it).
const focus = async (id) => {
  xdo('windowfocus', id);
  await h.sleep(200);
};
const shot = (name) => driver.screenshot(path.join(OUT, `${name}.png`));
const received = () => peers.request('received');

const answerDialog = (title, options) => h.answerDialog(env, title, options);

// The parts of a received message, decoded: [{headers, body}] for every leaf part.
function leafParts(raw) {
  const split = (text) => {
    const at = text.indexOf('\r\n\r\n');
    return [text.slice(0, at), text.slice(at + 4)];
  };
  const header = (head, name) => {
    const m = new RegExp(`^${name}:([^\\r\\n]*(?:\\r\\n[ \\t][^\\r\\n]*)*)`, 'im').exec(head);
    return m ? m[1].replace(/\r\n[ \t]/g, ' ').trim() : '';
  };
  const walk = (text) => {
    const [head, body] = split(text);
    const type = header(head, 'Content-Type');
    const boundary = /boundary="?([^";]+)"?/i.exec(type);
    if (/^multipart\//i.test(type) && boundary) {
      const pieces = body.split(`--${boundary[1]}`).slice(1, -1);
      return pieces.flatMap((p) => walk(p.replace(/^\r\n/, '')));
    }
    const encoding = header(head, 'Content-Transfer-Encoding').toLowerCase();
    let bytes;
    if (encoding === 'base64') bytes = Buffer.from(body.replace(/\s+/g, ''), 'base64');
    else if (encoding === 'quoted-printable') {
      bytes = Buffer.from(body.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, x) => String.fromCharCode(parseInt(x, 16))), 'latin1');
    } else bytes = Buffer.from(body, 'latin1');
    return [{ type, disposition: header(head, 'Content-Disposition'), bytes, text: bytes.toString('utf8') }];
  };
  return { headers: split(raw)[0], parts: walk(raw) };
}
const headerOf = (head, name) => new RegExp(`^${name}: (.*)$`, 'im').exec(head)?.[1];

async function composeWindowOpened(known) {
  const handle = await driver.newWindowHandle(known);
  await driver.switchToWindow(handle);
  await h.waitFor('the compose form', () => driver.exec(`return !!document.querySelector('#compose-to');`));
  return handle;
}
async function openFromComposeButton() {
  await driver.switchToWindow(main);
  const known = await driver.windowHandles();
  await driver.click(await driver.find('.header-compose'));
  return composeWindowOpened(known);
}
const field = async (id, text) => {
  const el = await driver.find(id);
  await driver.clear(el);
  if (text) await driver.type(el, text);
};
const value = (css) => driver.exec('return document.querySelector(arguments[0]).value;', [css]);
const editorHtml = () => driver.exec(`return document.querySelector('.compose-editor').innerHTML;`);
const sendState = () => driver.exec(`return document.querySelector('.compose-window').dataset.sendState;`);
// Keys pressed on whatever has the focus, as the keyboard sends them.
const keys = (actions) => driver.wd('POST', driver.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
const formatButton = (label) => driver.find(`.compose-format-button[aria-label="${label}"]`);
async function sendAndWaitClosed(handle) {
  await driver.click(await driver.find('.compose-send-button'));
  await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(handle));
  await driver.switchToWindow(main);
}

await h.waitFor('the Compose button', () => driver.exec(`return !!document.querySelector('.header-compose');`));
await driver.listen('compose-sent');
await driver.listen('outbox-changed');

await h.test('a message written with bold text and a link arrives once as text and HTML, and Sent keeps it', async () => {
  const before = (await received()).length;
  const compose = await openFromComposeButton();
  assert.equal(await driver.exec('return document.title;'), 'New message');
  assert.equal(await driver.exec('return document.activeElement && document.activeElement.id;'), 'compose-to');
  assert.equal(await value('#compose-from'), accountId);
  await shot('compose-empty');
  await field('#compose-to', 'Bob Example <bob@example.net>');
  await field('#compose-subject', 'Plans for Friday');
  const editor = await driver.find('.compose-editor');
  await driver.type(editor, 'Hello Bob, this is ');
  await driver.click(await formatButton('Bold'));
  await driver.type(editor, 'important');
  await driver.click(await formatButton('Bold'));
  await driver.type(editor, '. Read the docs');
  // Select "docs" with the keyboard and make it a link.
  await keys([{ type: 'keyDown', value: '\uE008' }, ...Array.from({ length: 4 }, () => [
    { type: 'keyDown', value: '\uE012' }, { type: 'keyUp', value: '\uE012' }]).flat(), { type: 'keyUp', value: '\uE008' }]);
  const selected = await driver.exec('return String(window.getSelection());');
  await driver.click(await formatButton('Add link'));
  await field('#compose-link-url', 'docs.example.org/start');
  await driver.click(await driver.findXPath(`//form[@class='compose-link-form']//button[normalize-space()='Apply']`));
  await h.waitFor('the link in the editor', async () => {
    const html = await editorHtml();
    if (/<a href="https:\/\/docs\.example\.org\/start"/.test(html)) return true;
    throw new Error(`${JSON.stringify(selected)} ${html}`);
  });
  assert.match(await editorHtml(), /<b>important<\/b>|font-weight: bold/);
  await shot('compose-filled');

  await sendAndWaitClosed(compose);
  const got = (await received()).slice(before);
  assert.equal(got.length, 1);
  assert.deepEqual(got[0].rcptTos, ['bob@example.net']);
  assert.equal(got[0].mailFrom, 'test@localhost.localdomain');
  const { headers, parts } = leafParts(got[0].raw);
  assert.equal(headerOf(headers, 'Subject'), 'Plans for Friday');
  assert.match(headerOf(headers, 'To'), /bob@example\.net/);
  assert.match(got[0].raw, /Content-Type: multipart\/alternative/i);
  const plain = parts.find((p) => /^text\/plain/i.test(p.type));
  const html = parts.find((p) => /^text\/html/i.test(p.type));
  // The editor may keep a typed blank as a no-break space; either reads the same.
  assert.equal(plain.text.replace(/\r\n/g, '\n').replace(/\u00a0/g, ' ').trim(), 'Hello Bob, this is important. Read the docs');
  assert.match(html.text, /<b>important<\/b>|<span style="font-weight: bold;?">important<\/span>/);
  assert.match(html.text, /<a href="https:\/\/docs\.example\.org\/start" rel="noreferrer noopener">docs<\/a>/);

  const sentBox = await peers.request('messages', { mailbox: 'Sent' });
  assert.equal(sentBox.length, 1);
  assert.match(await peers.request('fetch_raw', { mailbox: 'Sent', uid: sentBox[0].uid }), /Subject: Plans for Friday/);
  // The mailbox window was told: the Outbox entry came and went, then the window's send.
  const outbox = await driver.events('outbox-changed');
  assert.equal(outbox.length, 2);
  assert.equal(outbox[0].phase, 'sending');
  assert.equal(outbox[0].message.subject, 'Plans for Friday');
  assert.equal(outbox[0].message.mailbox, 'Outbox');
  assert.deepEqual(outbox[1], { phase: 'finished', id: outbox[0].message.id });
  assert.equal((await driver.events('compose-sent')).length, 1);
});

await h.test('the Feedback entry opens a message to the maker with the installation facts, sent like any other', async () => {
  await driver.switchToWindow(main);
  const before = (await received()).length;
  const known = await driver.windowHandles();
  const entry = await driver.find('.sidebar-feedback');
  assert.equal((await driver.text(entry)).trim(), 'Feedback');
  await driver.click(entry);
  const compose = await composeWindowOpened(known);
  await h.waitFor('the feedback template', async () => /Automatically included:/.test(await driver.exec(`return document.querySelector('.compose-editor').innerText;`)));
  assert.equal(await value('#compose-subject'), 'Pelso feedback');
  assert.equal(await value('#compose-from'), accountId);
  // The keys are named as this desktop names them.
  assert.equal(await driver.exec(`return document.querySelector('.compose-send-button kbd').textContent;`), 'Ctrl+Enter');
  await shot('compose-feedback');
  await sendAndWaitClosed(compose);
  const got = (await received()).slice(before);
  assert.equal(got.length, 1);
  assert.deepEqual(got[0].rcptTos, ['feedback@pelso.dev']);
  const plain = leafParts(got[0].raw).parts.find((p) => /^text\/plain/i.test(p.type)).text.replace(/\r\n/g, '\n');
  assert.match(plain, /\[Write your feedback here\]/);
  assert.match(plain, /Pelso version: \d+\.\d+/);
  assert.match(plain, /Operating system: linux \S+/i);
  assert.match(plain, /Language: en/);
});

await h.test('a bad address and a refused recipient are said plainly, send nothing, and keep the message', async () => {
  const before = (await received()).length;
  await openFromComposeButton();
  await field('#compose-to', 'carol@example.net, bob@');
  await field('#compose-subject', 'Do not lose me');
  await driver.type(await driver.find('.compose-editor'), 'Every word of this stays.');
  await driver.click(await driver.find('.compose-send-button'));
  const text = await answerDialog('Could not send message');
  assert.match(text, /invalid recipient email address/);
  assert.match(text, /Check these addresses: bob@/);
  assert.equal((await received()).length, before);
  assert.equal(await sendState(), 'idle');
  assert.equal(await value('#compose-to'), 'carol@example.net, bob@');
  assert.equal(await value('#compose-subject'), 'Do not lose me');
  assert.match(await editorHtml(), /Every word of this stays\./);

  // The server refuses a recipient: the failure is shown and the message is still there to fix.
  await field('#compose-to', 'tempfail@example.net');
  await driver.click(await driver.find('.compose-send-button'));
  const refusal = await answerDialog('Could not send message');
  assert.match(refusal, /451|tempfail|rejected|refused/i);
  assert.equal((await received()).length, before);
  assert.equal(await sendState(), 'idle');
  assert.match(await editorHtml(), /Every word of this stays\./);
  await shot('compose-after-failure');

  // Fixed, the same message goes out.
  const handle = await driver.currentWindow();
  await field('#compose-to', 'carol@example.net');
  await sendAndWaitClosed(handle);
  const got = (await received()).slice(before);
  assert.equal(got.length, 1);
  assert.deepEqual(got[0].rcptTos, ['carol@example.net']);
  assert.match(leafParts(got[0].raw).parts.find((p) => /^text\/plain/i.test(p.type)).text, /Every word of this stays\./);
  // The failed attempts left nothing behind in the Outbox.
  const outbox = await driver.events('outbox-changed');
  const sending = outbox.filter((c) => c.phase === 'sending').map((c) => c.message.id);
  const finished = outbox.filter((c) => c.phase === 'finished').map((c) => c.id);
  assert.deepEqual(finished, sending);
});

await h.test('a window that is sending refuses to close; once the send fails it keeps the text and closes', async () => {
  const before = (await received()).length;
  const compose = await openFromComposeButton();
  await driver.click(await driver.find('#compose-from'));
  await driver.exec(`const s = document.querySelector('#compose-from');
    s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`, [slowAccountId]);
  await h.waitFor('the slow account chosen', async () => (await value('#compose-from')) === slowAccountId);
  await field('#compose-to', 'dave@example.net');
  await field('#compose-subject', 'Slow one');
  await driver.type(await driver.find('.compose-editor'), 'Still here after the failure.');
  await driver.click(await driver.find('.compose-send-button'));
  await h.waitFor('the send under way', async () => (await sendState()) === 'sending');
  await h.waitFor('the server holding the connection', () => held.length > 0);
  await shot('compose-sending');
  // The mailbox window's Outbox lists it; its row's right-hand column lies inside the list, clear of the
  // list's scroll bar, as in every other list.
  await driver.switchToWindow(main);
  await driver.click(await driver.find('.nav-link[data-view-key="Outbox"]'));
  const outboxRow = await h.waitFor('the Outbox row', () => driver.exec(`const scroll = document.querySelector('.mail-scroll');
    const row = [...scroll.querySelectorAll('.mail-item')].find((r) => r.querySelector('.mail-subject').textContent === 'Slow one');
    if (!row) return null;
    const star = row.querySelector('.mail-star').getBoundingClientRect();
    const hit = document.elementFromPoint(star.left + star.width / 2, star.top + star.height / 2);
    const inner = scroll.getBoundingClientRect().left + scroll.clientLeft + scroll.clientWidth;
    return { star: !!hit && !!hit.closest('.mail-star'), clear: row.querySelector('.mail-flags').getBoundingClientRect().right <= inner };`));
  assert.deepEqual(outboxRow, { star: true, clear: true });
  await driver.click(await driver.find('.inbox-nav-main'));
  await driver.switchToWindow(compose);
  const id = await h.waitFor('the compose X window', () => h.visibleWindows(env, '^New message$')[0]);
  await focus(id);
  xdo('key', 'ctrl+w');
  await h.waitForOutput('the refusal to close', /window compose-[0-9a-f-]+ refused to close/, 5000);
  await h.sleep(500);
  assert.ok((await driver.windowHandles()).includes(compose), 'the sending window closed');
  assert.equal(await sendState(), 'sending');

  releaseHeld();
  await answerDialog('Could not send message');
  assert.equal(await sendState(), 'idle');
  assert.match(await editorHtml(), /Still here after the failure\./);
  assert.equal(await value('#compose-subject'), 'Slow one');
  assert.equal((await received()).length, before);
  await focus(id);
  xdo('key', 'ctrl+w');
  await h.waitFor('the idle window closed', async () => !(await driver.windowHandles()).includes(compose));
  await driver.switchToWindow(main);
});

await h.test('a send whose delivery is uncertain says so, and sending again asks first', async () => {
  const compose = await openFromComposeButton();
  await driver.exec(`const s = document.querySelector('#compose-from');
    s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`, [uncertainAccountId]);
  await h.waitFor('the account chosen', async () => (await value('#compose-from')) === uncertainAccountId);
  await field('#compose-to', 'gina@example.net');
  await field('#compose-subject', 'Maybe delivered');
  await driver.type(await driver.find('.compose-editor'), 'Once is enough.');
  await driver.click(await driver.find('.compose-send-button'));
  const text = await answerDialog('Could not send message');
  assert.match(text, /delivery may be uncertain/);
  assert.equal(uncertain.messages, 1);
  assert.equal(await driver.exec(`return document.querySelector('.compose-delivery-uncertain').textContent;`),
    'This message may already have been delivered. Check with the recipients before sending it again.');
  assert.match(await driver.text(await driver.find('.compose-send-button')), /Send anyway/);
  await shot('compose-delivery-uncertain');

  // Sending again asks; declined, nothing goes out.
  await driver.click(await driver.find('.compose-send-button'));
  await answerDialog('Send this message again\\?');
  await h.sleep(500);
  assert.equal(uncertain.messages, 1);
  assert.equal(await sendState(), 'idle');
  // Confirmed, it is sent again.
  await driver.click(await driver.find('.compose-send-button'));
  await answerDialog('Send this message again\\?', { confirm: true });
  await answerDialog('Could not send message');
  assert.equal(uncertain.messages, 2);
  assert.match(await editorHtml(), /Once is enough\./);
  const id = await h.waitFor('the compose X window', () => h.visibleWindows(env, '^New message$')[0]);
  await focus(id);
  xdo('key', 'ctrl+w');
  await h.waitFor('the window closed', async () => !(await driver.windowHandles()).includes(compose));
  await driver.switchToWindow(main);
});

await h.test('a message sent whose Sent copy fails says so plainly, and the window still closes', async () => {
  const compose = await openFromComposeButton();
  const before = (await received()).length;
  const sentBefore = (await peers.request('messages', { mailbox: 'Sent' })).length;
  await field('#compose-to', 'hal@example.net');
  await field('#compose-subject', 'No copy');
  await driver.type(await driver.find('.compose-editor'), 'Delivered all the same.');
  await peers.request('stop_imap');
  try {
    await driver.click(await driver.find('.compose-send-button'));
    const text = await answerDialog('Message sent');
    assert.match(text, /could not be saved in the account's Sent folder/);
    await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(compose));
  } finally {
    await peers.request('restart_imap');
  }
  await driver.switchToWindow(main);
  const got = (await received()).slice(before);
  assert.equal(got.length, 1);
  assert.deepEqual(got[0].rcptTos, ['hal@example.net']);
  assert.equal((await peers.request('messages', { mailbox: 'Sent' })).length, sentBefore);
});

await h.test('Ctrl+N opens a compose window; a chosen file and a dropped file are attached once each; Ctrl+Return sends', async () => {
  await driver.switchToWindow(main);
  const known = await driver.windowHandles();
  await focus(h.visibleWindows(env, '^Pelso$')[0]);
  xdo('key', 'ctrl+n');
  const compose = await composeWindowOpened(known);
  const before = (await received()).length;
  await driver.listen('pelso://dropped-file-receipt');

  const chosen = path.join(home.root, 'files', 'notes.txt');
  fs.writeFileSync(chosen, 'chosen by the file chooser\n');
  await driver.type(await driver.find('.compose-attachment-input'), chosen);
  await h.waitFor('the chosen file', () => driver.exec(`return document.querySelectorAll('.compose-attachment-chip').length === 1;`));
  // The same file again adds nothing.
  await driver.type(await driver.find('.compose-attachment-input'), chosen);
  await h.sleep(500);

  const dropped = path.join(home.root, 'dropped.pdf');
  fs.writeFileSync(dropped, Buffer.from('%PDF-1.4 dropped on the window\n'));
  h.start(FAKES, ['drag', dropped], env, { quiet: true });
  await h.waitFor('the drag source', () => h.visibleWindows(env, '^pelso-drag-source$')[0]);
  xdo('mousemove', '--sync', '1700', '890');
  xdo('mousedown', '1');
  let zoneShown = false;
  for (const [x, y] of [[1690, 880], [1650, 850], [1500, 700], [1200, 600], [960, 560], [950, 555]]) {
    xdo('mousemove', '--sync', String(x), String(y));
    await h.sleep(200);
  }
  zoneShown = await driver.exec(`return !!document.querySelector('.compose-drop-zone');`);
  await shot('compose-drop-zone');
  xdo('mouseup', '1');
  assert.ok(zoneShown, 'the drop zone showed while the file was over the window');
  await h.waitFor('the dropped file', () => driver.exec(`return document.querySelectorAll('.compose-attachment-chip').length === 2;`));
  await h.waitFor('the drop zone hidden', () => driver.exec(`return !document.querySelector('.compose-drop-zone');`));
  await h.sleep(800);
  assert.equal((await driver.events('pelso://dropped-file-receipt')).length, 1, 'one drop gave one receipt');
  const chips = await driver.exec(`return [...document.querySelectorAll('.compose-attachment-chip')].map((c) => c.textContent);`);
  assert.deepEqual(chips, ['notes.txt27 B', 'dropped.pdf31 B']);

  await field('#compose-to', 'erin@example.net');
  await field('#compose-subject', 'Two files');
  await driver.type(await driver.find('.compose-editor'), 'Both attached.');
  await shot('compose-attachments');
  // Control and Return send from anywhere in the window.
  await driver.click(await driver.find('#compose-subject'));
  await keys([{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: '\uE007' },
    { type: 'keyUp', value: '\uE007' }, { type: 'keyUp', value: '\uE009' }]);
  await h.waitFor('the compose window closed', async () => !(await driver.windowHandles()).includes(compose));
  await driver.switchToWindow(main);
  const got = (await received()).slice(before);
  assert.equal(got.length, 1);
  const { parts } = leafParts(got[0].raw);
  const files = parts.filter((p) => /attachment/i.test(p.disposition));
  assert.deepEqual(files.map((p) => /filename="?([^";]+)/.exec(p.disposition)[1]).sort(), ['dropped.pdf', 'notes.txt']);
  assert.equal(files.find((p) => /notes/.test(p.disposition)).text, 'chosen by the file chooser\n');
  assert.deepEqual(files.find((p) => /dropped/.test(p.disposition)).bytes, fs.readFileSync(dropped));
});

await h.test('a send too large for one bridge message arrives whole: its text across the parts, the attachment bytes, the Sent copy', async () => {
  const compose = await openFromComposeButton();
  const before = (await received()).length;
  const file = Buffer.from(Array.from({ length: 3 * 1048576 + 5 }, (_, i) => (i * 7919 + (i >> 11)) % 256));
  // 1.2 million UTF-16 units of surrogate pairs, shifted by one unit in the second message: in one of the two
  // a part of the request ends in the middle of a pair, unless the bridge keeps pairs together.
  const bodyOf = (shift) => `${'x'.repeat(shift)}${'\u{1F600}'.repeat(600000)} é end`;
  for (const shift of [0, 1]) {
    const answer = await driver.execAsync(`const [draft, shift, done] = arguments;
      draft.body_text = 'x'.repeat(shift) + '\\u{1F600}'.repeat(600000) + ' é end';
      window.__PELSO__.invoke('send_message', { draft }).then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, value: String(e) }));`,
    [{ account_id: accountId, to: ['parts@example.net'], subject: `In parts ${shift}`, body_text: '',
      attachments: [{ filename: 'large.bin', mime_type: 'application/octet-stream', content_base64: file.toString('base64') }] }, shift]);
    assert.equal(answer.ok, true, JSON.stringify(answer.value));
    assert.equal(answer.value.warning, null);
  }
  const got = (await received()).slice(before);
  assert.equal(got.length, 2);
  const sentBox = await peers.request('messages', { mailbox: 'Sent' });
  const sentUids = sentBox.map((m) => m.uid).sort((a, b) => a - b).slice(-2);
  for (const [i, message] of got.entries()) {
    assert.match(message.raw, new RegExp(`Subject: In parts ${i}`));
    const { parts } = leafParts(message.raw);
    assert.equal(parts.find((p) => /^text\/plain/i.test(p.type)).text.replace(/\r\n$/, ''), bodyOf(i));
    assert.deepEqual(parts.find((p) => /attachment/i.test(p.disposition)).bytes, file);
    // What Sent files is the message the server was sent, byte for byte (the store keeps bare line ends).
    assert.equal(await peers.request('fetch_raw', { mailbox: 'Sent', uid: sentUids[i] }), message.raw.replace(/\r\n/g, '\n'));
  }
  await driver.switchToWindow(compose);
  await driver.wd('DELETE', driver.s('/window'));
  await driver.switchToWindow(main);
});

// Seeds are written the way the mailbox and reader windows write them: into local storage, with the
// key in the new window's address.
async function openSeeded(seed) {
  await driver.switchToWindow(main);
  const known = await driver.windowHandles();
  await driver.exec(`const key = crypto.randomUUID();
    localStorage.setItem('pelso.compose-seed.' + key, JSON.stringify(arguments[0]));
    window.__PELSO__.invoke('plugin:webview|create_webview_window', { options: {
      label: 'compose-' + crypto.randomUUID(), url: '/?view=compose&seedKey=' + key, title: 'New message',
      width: 880, height: 700, minWidth: 620, minHeight: 480, center: true, focus: true, resizable: true,
      decorations: true, shadow: true, titleBarStyle: 'overlay', hiddenTitle: true } });`, [seed]);
  return composeWindowOpened(known);
}

await h.test('a forward carries the original attachment; a reply carries the thread headers and its quote', async () => {
  const before = (await received()).length;
  const forward = await openSeeded({
    accountId, subject: 'Fwd: Report', body: 'See below.', forwardMessageId: `${accountId}:INBOX:${reportUid}`,
  });
  await h.waitFor('the forwarded attachment', () => driver.exec(
    `return [...document.querySelectorAll('.compose-attachment-chip')].some((c) => c.textContent.startsWith('report.bin'));`));
  assert.equal(await value('#compose-subject'), 'Fwd: Report');
  await field('#compose-to', 'frank@example.net');
  await sendAndWaitClosed(forward);
  let got = (await received()).slice(before);
  assert.equal(got.length, 1);
  const file = leafParts(got[0].raw).parts.find((p) => /report\.bin/.test(p.disposition));
  assert.deepEqual(file.bytes, attachmentBytes);

  // The reply is written in the dark scheme, to see the window in both.
  await driver.exec(`localStorage.setItem('pelso.color-scheme', 'dark');`);
  const reply = await openSeeded({
    accountId, to: 'Alice <alice@example.org>', cc: 'team@example.org', subject: 'Re: Report',
    bodyHtml: '<p><br></p><div class="moz-cite-prefix">Alice wrote:</div><blockquote type="cite"><div data-pelso-quoted-email="true"><p>See the report.</p></div></blockquote>',
    inReplyTo: '<report@example.org>', references: '<report@example.org>',
  });
  assert.equal(await driver.exec(`return document.querySelector('.compose-copy-toggle').getAttribute('aria-expanded');`), 'true');
  assert.equal(await value('#compose-cc'), 'team@example.org');
  assert.match(await editorHtml(), /<blockquote type="cite"><div data-pelso-quoted-email="true"><p>See the report\.<\/p><\/div><\/blockquote>/);
  await shot('compose-reply-dark');
  await driver.type(await driver.find('.compose-editor'), 'Thanks!');
  await sendAndWaitClosed(reply);
  await driver.exec(`localStorage.setItem('pelso.color-scheme', 'light');`);
  got = (await received()).slice(before);
  assert.equal(got.length, 2);
  const { headers, parts } = leafParts(got[1].raw);
  assert.equal(headerOf(headers, 'In-Reply-To'), '<report@example.org>');
  assert.equal(headerOf(headers, 'References'), '<report@example.org>');
  assert.deepEqual(got[1].rcptTos.sort(), ['alice@example.org', 'team@example.org']);
  const text = parts.find((p) => /^text\/plain/i.test(p.type)).text.replace(/\r\n/g, '\n');
  assert.match(text, /Thanks!/);
  assert.match(text, /Alice wrote:\n> See the report\./);
});

// The process of the application this test launched: its executable and this run's private home.
function appPids() {
  const exe = fs.realpathSync(h.opt('app'));
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home.root}`)) pids.push(Number(entry));
    } catch {}
  }
  return pids;
}

await h.test('a send killed after the server took it is in Sent after the next start, and was delivered once', async () => {
  const db = path.join(home.dataDir, 'pelso.db');
  // The running application writes to the store too: the sqlite3 shell waits for its lock.
  const sqlite3 = (...args) => execFileSync('sqlite3', ['-cmd', '.timeout 30000', ...args]).toString().trim();
  const setImapPort = (port) =>
    sqlite3(db, `UPDATE accounts SET data = json_set(data, '$.imap_port', ${port}) WHERE id = '${accountId}'`);
  const imapPort = Number(sqlite3('-readonly', db, `SELECT json_extract(data, '$.imap_port') FROM accounts WHERE id = '${accountId}'`));
  const before = (await received()).length;
  const sentBefore = (await peers.request('messages', { mailbox: 'Sent' })).length;
  // The Sent copy goes to a server that never answers: the application is still filing it when it is killed.
  setImapPort(silent.address().port);
  try {
    await openFromComposeButton();
    await field('#compose-to', 'kim@example.net');
    await field('#compose-subject', 'Killed mid-send');
    await driver.type(await driver.find('.compose-editor'), 'Delivered before the end.');
    await driver.click(await driver.find('.compose-send-button'));
    await h.waitFor('the SMTP server to accept it', async () => (await received()).length === before + 1, 60000);
    // Earlier sends of this run whose Sent copy failed keep their records too.
    await h.waitFor('the delivery recorded', () =>
      sqlite3('-readonly', db, `SELECT state FROM outgoing_messages WHERE subject = 'Killed mid-send'`) === 'delivered', 30000);
    const pids = appPids();
    assert.equal(pids.length, 1, `application processes: ${pids}`);
    process.kill(pids[0], 'SIGKILL');
    await h.waitFor('the application to end', () => appPids().length === 0);
  } finally {
    setImapPort(imapPort);
    releaseHeld();
  }
  assert.equal((await peers.request('messages', { mailbox: 'Sent' })).length, sentBefore);

  await driver.quit();
  await driver.launch(h.opt('app'));
  // The next start files every delivered message without a Sent copy, this one among them.
  const copiesOfThis = async () => {
    const sent = (await peers.request('messages', { mailbox: 'Sent' })).slice(sentBefore);
    const raws = await Promise.all(sent.map((m) => peers.request('fetch_raw', { mailbox: 'Sent', uid: m.uid })));
    return raws.filter((raw) => /Subject: Killed mid-send/.test(raw));
  };
  await h.waitFor('the copy in Sent', async () => (await copiesOfThis()).length > 0, 60000);
  await h.waitFor('the record settled', () => sqlite3('-readonly', db, 'SELECT count(*) FROM outgoing_messages') === '0', 30000);
  const copies = await copiesOfThis();
  assert.equal(copies.length, 1);
  const copy = copies[0];
  const got = (await received()).slice(before);
  assert.equal(got.length, 1);
  // The server keeps the copy with bare line feeds; the bytes are otherwise the ones delivered.
  const lines = (raw) => raw.replace(/\r\n/g, '\n');
  assert.equal(lines(copy), lines(got[0].raw));
  // Nothing is sent again, however long the application runs.
  await h.sleep(3000);
  assert.equal((await received()).length, before + 1);
  assert.equal((await copiesOfThis()).length, 1);
});

await h.test('a send cut off between the data and the server\'s answer is kept in Drafts at the next start, never sent again, and the mailbox window says so once', async () => {
  const db = path.join(home.dataDir, 'pelso.db');
  const sqlite3 = (...args) => execFileSync('sqlite3', ['-cmd', '.timeout 30000', ...args]).toString().trim();
  const subject = 'Cut off after the data';
  const draftsOfThis = async () => {
    const drafts = await peers.request('messages', { mailbox: 'Drafts' });
    const raws = await Promise.all(drafts.map((m) => peers.request('fetch_raw', { mailbox: 'Drafts', uid: m.uid })));
    return raws.filter((raw) => raw.includes(`Subject: ${subject}`));
  };
  const handed = uncertain.messages;
  main = await driver.currentWindow();
  uncertain.hold = true;
  try {
    await openFromComposeButton();
    await driver.exec(`const s = document.querySelector('#compose-from');
      s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`, [uncertainAccountId]);
    await h.waitFor('the account chosen', async () => (await value('#compose-from')) === uncertainAccountId);
    await field('#compose-to', 'lee@example.net');
    await field('#compose-subject', subject);
    await driver.type(await driver.find('.compose-editor'), 'Did this one arrive?');
    await driver.click(await driver.find('.compose-send-button'));
    // The server has every byte of it and has not answered: the application dies waiting.
    await h.waitFor('the data at the server', () => uncertain.messages === handed + 1, 60000);
    assert.equal(sqlite3('-readonly', db, `SELECT state FROM outgoing_messages WHERE subject = '${subject}'`), 'submitting');
    const pids = appPids();
    assert.equal(pids.length, 1, `application processes: ${pids}`);
    process.kill(pids[0], 'SIGKILL');
    await h.waitFor('the application to end', () => appPids().length === 0);
  } finally {
    uncertain.hold = false;
    releaseHeld();
  }
  assert.deepEqual(await draftsOfThis(), []);

  await driver.quit();
  await driver.launch(h.opt('app'));
  main = await driver.currentWindow();
  // Told in the mailbox window: which message, that it may or may not have arrived, where its copy is.
  const text = await h.answerDialog(env, 'A message may not have been delivered', { within: 90000 });
  assert.equal(text, `“${subject}” was being sent from unsure@localhost.localdomain when Pelso stopped, before the mail server `
    + 'answered: it may or may not have reached its recipients. Pelso did not send it again; the message is kept in the Drafts '
    + 'folder of unsure@localhost.localdomain.\\n\\nCheck with the recipients before you send it again.');
  assert.equal((await draftsOfThis()).length, 1);
  assert.equal(sqlite3('-readonly', db, 'SELECT count(*) FROM outgoing_messages'), '0');
  // Once: a reload of the window, and a while longer, tell nothing more; nothing is sent again.
  await driver.switchToWindow(main);
  await driver.exec('location.reload();').catch(() => {});
  await h.waitFor('the reloaded mailbox window', () => driver.exec(`return !!document.querySelector('.header-compose');`));
  await h.sleep(3000);
  const told = h.childOutput.filter((l) => /message dialog shown title="A message may not have been delivered"/.test(l));
  assert.equal(told.length, 1, told.join('\n'));
  assert.equal(uncertain.messages, handed + 1);
  assert.equal((await draftsOfThis()).length, 1);
});

await driver.quit();
releaseHeld();
silent.close();
dropping.close();
await peers.stop();
await h.finish(home);
