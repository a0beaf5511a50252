// A crash of the web process that the mailbox window, its reader windows and the spare reader window share,
// as any crash of it ends it (SIGKILL): the application lives on, every window shows its page again (the
// reader windows each their own conversation), the spare is let go and a new one is made with the next reader
// window, and a compose window (a web process of its own) keeps what was typed in it and sends it.
// WebKit ends the driver's session when a page it drives crashes, so after the crash the windows are seen and
// used as a person does: their pictures on the screen, the pointer and the mail that reaches the sink.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './lib/harness.mjs';

const OUT = h.opt('out');
const FAKES = h.opt('fakes');
const { home, peers } = await h.startHomeWithPeers();

const mail = (id, subject, body) =>
  `From: Carol Reed <carol@example.org>\r\nTo: Test User <test@localhost>\r\nSubject: ${subject}\r\n` +
  `Date: Wed, 7 Feb 2024 12:30:00 +0000\r\nMessage-ID: <${id}@crash.test>\r\nMIME-Version: 1.0\r\n` +
  `Content-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`;
await peers.request('append', { mailbox: 'INBOX', raw: mail('lunch', 'Lunch plans', 'Shall we try the new place?'), flags: ['\\Seen'] });
await peers.request('append', { mailbox: 'INBOX', raw: mail('dinner', 'Dinner plans', 'Are you free on Friday?'), flags: ['\\Seen'] });
await peers.request('append', { mailbox: 'INBOX', raw: mail('breakfast', 'Breakfast plans', 'Croissants at eight?'), flags: ['\\Seen'] });
const { driver } = await h.launchOnPeersAccount(home, peers);
const main = await driver.currentWindow();
const exec = (script, args) => driver.exec(script, args);
const processes = () => h.appProcesses(h.opt('app'), home);
const alive = (pid) => {
  try {
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return false;
  }
};

const windowsByRole = () => h.windowRoles(home.env);
const xdo = (...args) => execFileSync('xdotool', args, { env: home.env }).toString();
// A window's picture as it shows on the screen, brought to the front first: per thousand of its pixels, how many
// differ from the picture `before` (1000 without one) and how many are magenta.
async function look(id, name, before) {
  xdo('windowraise', id);
  const file = path.join(OUT, `${name}.png`);
  const [differing, magenta] = execFileSync(FAKES, ['window-shot', id, file, ...(before ? [before] : [])], { env: home.env })
    .toString().trim().split(' ').map(Number);
  return { file, differing, magenta };
}
// Where a page's element lies in its X window (a window's menu bar, the mailbox window's only, sits above its page).
async function placeOf(id, selector) {
  const [x, y, innerWidth, innerHeight] = await exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2, innerWidth, innerHeight];`, [selector]);
  const geometry = Object.fromEntries(xdo('getwindowgeometry', '--shell', id).trim().split('\n').map((l) => l.split('=')));
  return [Math.round(x + Number(geometry.WIDTH) - innerWidth), Math.round(y + Number(geometry.HEIGHT) - innerHeight)];
}
function clickAt(id, [x, y], count = 1) {
  xdo('windowraise', id);
  xdo('mousemove', '--window', id, String(x), String(y));
  xdo('click', '--repeat', String(count), '--delay', '80', '1');
}
const rowOf = (subject) => `[data-e2e-row="${subject}"]`;
const markRow = (subject) => exec(`const r = [...document.querySelectorAll('.mail-item')].find((x) => x.querySelector('.mail-subject').textContent === arguments[0]);
  r.setAttribute('data-e2e-row', arguments[0]); return true;`, [subject]);
const paintOver = () => exec(`const d = document.createElement('div');
  d.style.cssText = 'position:fixed;inset:0;background:rgb(255,0,255);z-index:2147483647';
  document.body.appendChild(d);
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));`);

await h.test('killed with reader windows and the spare open, the shared web process takes no window and not the application with it', async () => {
  await h.waitFor('the rows', () => exec(`return document.querySelectorAll('.mail-item').length === 3;`));
  for (const subject of ['Lunch plans', 'Dinner plans', 'Breakfast plans']) await markRow(subject);
  // The mailbox window as it shows before anything is opened, as a reloaded one shows too.
  const mainX = await h.waitFor('the mailbox window on the screen', () => windowsByRole().get('main'));
  const mainAtStart = await look(mainX, 'main-before');

  // Two reader windows, opened as a person does, each with its conversation shown: the first made new, the
  // second the spare that the first brought.
  const readers = [];
  for (const [subject, body] of [['Lunch plans', 'Shall we try the new place?'], ['Dinner plans', 'Are you free on Friday?']]) {
    await driver.switchToWindow(main);
    const spare = readers.length > 0 ? await h.waitFor('the spare reader window', () => driver.spareReaderHandle()) : null;
    const before = await driver.windowHandles();
    const row = await driver.find(rowOf(subject));
    await driver.doubleClick(row);
    const handle = await driver.newWindowHandle(before);
    if (spare) assert.equal(handle, spare, 'the second reader window is the one made in advance');
    await driver.switchToWindow(handle);
    await h.waitFor(`the conversation "${subject}"`, () => exec(`return document.querySelector('.thread-message-expanded .message-body')?.textContent ?? '';`)
      .then((t) => t.includes(body)));
    readers.push({ name: subject, handle, label: await exec('return window.__PELSO__.label;') });
  }
  await driver.switchToWindow(main);
  await h.waitFor('the next spare reader window', () => driver.spareReaderHandle());
  const [shared, ...others] = processes().web;
  assert.deepEqual(others, [], 'the mailbox window, the reader windows and the spare share one web process');

  // A compose window, in a web process of its own, with a message typed in it.
  const known = await driver.windowHandles();
  await driver.click(await driver.find('.header-compose'));
  const compose = await driver.newWindowHandle(known);
  await driver.switchToWindow(compose);
  await h.waitFor('the compose form', () => exec(`return !!document.querySelector('#compose-subject') && !!document.querySelector('.compose-editor');`));
  const setField = (css, text) => exec(`const input = document.querySelector(arguments[0]);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
    input.dispatchEvent(new Event('input', { bubbles: true })); return input.value;`, [css, text]);
  await setField('#compose-to', 'dora@example.org');
  await driver.type(await driver.find('#compose-subject'), 'Kept across the crash');
  await driver.type(await driver.find('.compose-editor'), 'Typed before the mailbox page crashed.');
  await h.waitFor('the typed message', () => exec(`return document.querySelector('#compose-subject').value === 'Kept across the crash'
    && document.querySelector('.compose-editor').textContent.includes('Typed before');`));
  const composeProcess = processes().web.find((pid) => pid !== shared);
  assert.ok(composeProcess, 'the compose window has a web process of its own');

  // What each window shows before the crash, and the places a person clicks afterwards.
  const x = await h.waitFor('the windows on the screen', () => {
    const w = windowsByRole();
    return w.has('main') && readers.every((r) => w.has(r.label)) && w.has('reader-spare') &&
      [...w.keys()].some((r) => r.startsWith('compose-')) ? w : null;
  });
  const composeX = [...x].find(([role]) => role.startsWith('compose-'))[1];
  const send = await placeOf(composeX, '.compose-send-button');
  await driver.switchToWindow(main);
  const breakfast = await placeOf(x.get('main'), rowOf('Breakfast plans'));
  // The pages the crash takes: the mailbox window as it showed before anything was opened (as it shows once
  // loaded anew), and each reader window with its conversation.
  const taken = [{ name: 'main', role: 'main', handle: main, shown: mainAtStart },
    ...readers.map((r, i) => ({ name: `reader-${i + 1}`, role: r.label, handle: r.handle }))];
  for (const page of taken) {
    page.id = x.get(page.role);
    page.shown ??= await look(page.id, `${page.name}-before`);
  }
  const composeShown = await look(composeX, 'compose-before');
  // Each is painted over: a page shown again after the crash is a page loaded anew.
  for (const page of taken) {
    await driver.switchToWindow(page.handle);
    await paintOver();
    assert.ok((await look(page.id, `${page.name}-painted-over`)).magenta > 900, `${page.name} painted over`);
  }

  process.kill(shared, 'SIGKILL');
  await h.waitFor('the web process gone', () => !alive(shared));
  // Each window hears of the crash at once; the application used to end right then.
  await h.sleep(1000);
  const running = () => assert.equal(processes().apps.filter(alive).length, 1, 'the application is running');
  running();

  // Each window shows its page again: the picture it showed before (the same page drawn again comes out the same;
  // a reader window's empty page would differ in 15 of every thousand pixels, another conversation in more), not
  // the paint.
  for (const page of taken) {
    let seen;
    try {
      await h.waitFor(`the ${page.name} window's page again`, async () => {
        seen = await look(page.id, `${page.name}-after`, page.shown.file);
        return seen.magenta === 0 && seen.differing <= 2;
      });
    } catch (e) {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}; see ${page.shown.file} and ${seen?.file}`);
    }
    assert.equal(windowsByRole().get(page.role), page.id, `${page.name} is the same window`);
  }
  running();
  // The compose window lived through it as it was, and its message goes out as typed.
  assert.ok(alive(composeProcess), 'the compose window\'s web process lives on');
  const composeAfter = await look(composeX, 'compose-after', composeShown.file);
  assert.ok(composeAfter.differing <= 2, JSON.stringify(composeAfter));
  clickAt(composeX, send);
  const sent = await h.waitFor('the message at the sink', async () => (await peers.request('received'))[0]);
  assert.deepEqual(sent.rcptTos, ['dora@example.org']);
  assert.match(sent.raw, /^Subject: Kept across the crash$/m);
  assert.match(sent.raw, /Typed before the mailbox page crashed\./);

  // The spare went with its page; the next reader window is made new and brings a new spare.
  await h.waitFor('the spare let go', () => !windowsByRole().has('reader-spare'));
  const readerRoles = () => [...windowsByRole().keys()].filter((r) => /^reader-[0-9a-f]{32}$/.test(r)).sort();
  assert.deepEqual(readerRoles(), readers.map((r) => r.label).sort());
  clickAt(x.get('main'), breakfast, 2);
  await h.waitFor('a reader window for another conversation', () => readerRoles().length === 3);
  await h.waitFor('a new spare reader window', () => windowsByRole().has('reader-spare'));
  running();
});

await driver.quit();
await peers.stop();
await h.finish(home);
