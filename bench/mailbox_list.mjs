// The mailbox window's list on a store of many messages, measured in the real window: launch to the
// first rows painted (smart view and List view), a keystroke in the search field to its rows painted,
// a scroll to the bottom to the next page painted, and a conversation's message shown in the reading pane
// (a click) and in a reader window (a double click), from bodies in the store's body cache. Run through bench/mailbox_list.sh (Xvfb, private
// session bus).
//   node bench/mailbox_list.mjs APP CLI [MESSAGES] [RUNS]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fillBenchStore } from './bench_store.mjs';

const [APP, CLI] = process.argv.slice(2, 4);
const MESSAGES = Number(process.argv[4] ?? 200000);
const RUNS = Number(process.argv[5] ?? 5);
// Reader windows opened in each launch (each after a message in the reading pane).
const READERS_PER_LAUNCH = 3;
const ACCOUNT = '6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e';
// One message in 1,000 carries the rare word, one in 7 the common one.
const RARE = 'zanzibar';
const COMMON = 'invoice';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelso-mailbox-bench-'));
const dataDir = path.join(root, 'data', 'dev.pelso.mail');
fs.mkdirSync(dataDir, { recursive: true });
const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_CACHE_HOME: path.join(root, 'cache'),
  XDG_CONFIG_HOME: path.join(root, 'config'), NO_AT_BRIDGE: '1', PELSO_LOG: 'error', PELSO_DATA_DIR: dataDir };

// A store of one disabled account and MESSAGES messages (bench/bench_store.mjs).
// The newest messages' bodies are in the body cache, so that opening them reads the store only.
const CACHED_BODIES = 600;
function fillStore() {
  const ms = fillBenchStore({ cli: CLI, dataDir, env, account: ACCOUNT, messages: MESSAGES, senders: 3000,
    subject: `CASE WHEN i % 1000 = 3 THEN 'Trip to ${RARE} ' || i WHEN i % 7 = 0 THEN 'Your ${COMMON} number ' || i ELSE 'Project update ' || i END` });
  const t0 = performance.now();
  execFileSync('sqlite3', [path.join(dataDir, 'pelso.db')], { env, stdio: ['pipe', 'ignore', 'inherit'], input: `
INSERT INTO message_content_cache(message_id, content_state, body_text, body_html, unsubscribe_kind, attachments_json, byte_size, last_accessed)
SELECT id, 'complete', 'Body token ' || id || char(10) || 'The figures for this week, the plan for the next and a few open questions.', NULL, NULL, '[]', 200, 0
FROM messages ORDER BY received_at DESC LIMIT ${CACHED_BODIES};` });
  return ms + (performance.now() - t0);
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

async function session() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  for (let i = 0; i < 100; ++i) {
    try { if ((await fetch(`${base}/status`)).ok) break; } catch { /* not yet */ }
    await sleep(50);
  }
  const wd = async (method, url, body) => {
    const r = await fetch(`${base}${url}`, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
    const j = await r.json();
    if (!r.ok) throw new Error(JSON.stringify(j.value));
    return j.value;
  };
  const t0 = performance.now();
  const { sessionId } = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } } } });
  const s = (url) => `/session/${sessionId}${url}`;
  await wd('POST', s('/timeouts'), { script: 300000 });
  const exec = (script, args = []) => wd('POST', s('/execute/sync'), { script, args });
  const until = async (script, args, timeout = 120000) => {
    const end = performance.now() + timeout;
    for (;;) {
      // A page still loading may fail the call; it is asked again.
      const v = await exec(script, args).catch(() => null);
      if (v) return v;
      if (performance.now() > end) throw new Error(`timed out: ${script}`);
      await sleep(5);
    }
  };
  return { wd, s, exec, until, t0, sessionId, close: async () => { await wd('DELETE', s('')).catch(() => {}); driver.kill('SIGTERM'); await sleep(300); } };
}

// Launch to the first rows painted, in the view stored in the page's local storage.
async function firstRows(view) {
  const d = await session();
  await d.wd('POST', d.s('/url'), { url: 'pelso://localhost/index.html' });
  const stored = (await d.exec('return localStorage.getItem("pelso.mail-list-view");')) ?? 'smart';
  if (stored !== view) {
    await d.exec('localStorage.setItem("pelso.mail-list-view", arguments[0]);', [view]);
    await d.wd('POST', d.s('/url'), { url: 'pelso://localhost/index.html?again' });
  }
  const t = performance.now();
  const painted = await d.until('return document.documentElement.dataset.pelsoRowsPainted || null;');
  const wall = performance.now() - (stored === view ? d.t0 : t);
  const rows = await d.exec('return document.querySelectorAll(".mail-item").length;');
  return { d, wall, page: Number(painted), rows };
}

// In the page: from the last keystroke's input event to the frame that shows the search's rows.
const WATCH_SEARCH = `
  const word = arguments[0];
  const input = document.querySelector('.mail-search input');
  const firstIds = () => [...document.querySelectorAll('.mail-scroll .mail-item')].slice(0, 10).map((r) => r.dataset.conversationId).join(' ');
  window.__bench = { t0: null, t1: null, before: firstIds() };
  input.addEventListener('input', () => { window.__bench.t0 = performance.now(); window.__bench.t1 = null; window.__bench.committed = null; });
  const check = () => {
    const rows = [...document.querySelectorAll('.mail-scroll .mail-item')];
    if (window.__bench.t0 === null || window.__bench.t1 !== null || rows.length === 0) return;
    // The searched word is in some message of each conversation, and the first rows are others than before.
    if (firstIds() === window.__bench.before || !rows.slice(0, 10).some((r) => r.textContent.toLowerCase().includes(word))) return;
    window.__bench.committed ??= performance.now();
    requestAnimationFrame(() => { if (window.__bench.t1 === null) window.__bench.t1 = performance.now(); });
  };
  window.__benchObserver?.disconnect();
  window.__benchObserver = new MutationObserver(check);
  window.__benchObserver.observe(document.querySelector('.mail-scroll'), { subtree: true, childList: true, characterData: true });`;

const FIRST_IDS = `return [...document.querySelectorAll('.mail-scroll .mail-item')].slice(0, 10).map((r) => r.dataset.conversationId).join(' ');`;

// The search field's text set in one input event, as a paste does. Now and then (seen at 200,000 messages,
// once in some dozens of calls; at 5,000 when clearing the field after a search) the field holds its old value
// again once the page has rendered: the setter did not take, or the page's state kept the old text. The event
// is then sent again until the field still holds the text after a frame, since a field left as it was would
// stall the step that follows.
async function setSearchText(d, text) {
  for (let attempt = 0; attempt < 20; ++attempt) {
    const taken = await d.exec(`const i = document.querySelector('.mail-search input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, arguments[0]);
      if (i.value !== arguments[0]) return false;
      i.dispatchEvent(new Event('input', { bubbles: true }));
      return true;`, [text]);
    if (taken && await d.wd('POST', d.s('/execute/async'), { script: `const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => setTimeout(() => done(document.querySelector('.mail-search input').value === arguments[0])));`,
    args: [text] })) return;
    if (taken) console.log(`the search field went back from "${text}" after a frame (attempt ${attempt + 1})`);
    await sleep(50);
  }
  throw new Error(`the search field did not take "${text}"`);
}

// Back to the full list (the ids of its first rows noted in \`full\`), settled, so every step starts from the same screen.
async function clearSearch(d) {
  await setSearchText(d, '');
  await d.until(`return document.querySelector('.mail-scroll').dataset.loading === 'false' && (() => { ${FIRST_IDS} })() === arguments[0];`, [d.full]).catch(async (e) => {
    console.log(JSON.stringify({ full: d.full, ...await d.exec(`return { loading: document.querySelector('.mail-scroll').dataset.loading,
      value: document.querySelector('.mail-search input').value, n: document.querySelectorAll('.mail-scroll .mail-item').length,
      first: (() => { ${FIRST_IDS} })() };`) }));
    throw e;
  });
  await sleep(300);
}

async function searchOnce(d, word) {
  await clearSearch(d);
  await d.exec(WATCH_SEARCH, [word]);
  // The word arrives in one input event, as a paste or the last key of quick typing does: keys sent one by
  // one by the driver can come more than the debounce apart on a busy machine, and then the search of the
  // word's beginning may already show the same rows, so that the word's own answer changes nothing on screen.
  await setSearchText(d, word);
  await d.until('return window.__bench.t1 !== null;', [], 300000).catch(async (e) => {
    console.log(JSON.stringify(await d.exec(`return { bench: window.__bench, value: document.querySelector('.mail-search input').value,
      rows: [...document.querySelectorAll('.mail-scroll .mail-item')].slice(0, 3).map((r) => r.textContent), n: document.querySelectorAll('.mail-scroll .mail-item').length,
      scroll: document.querySelector('.mail-scroll').textContent.slice(0, 200) };`)));
    throw e;
  });
  const { t0, t1, committed } = await d.exec('return window.__bench;');
  d.searchSteps ??= [];
  d.searchSteps.push({ word, committed: committed - t0, painted: t1 - committed });
  return t1 - t0;
}

async function scrollOnce(d) {
  const before = await d.exec('return document.querySelectorAll(".mail-scroll .mail-item").length;');
  // Where the time goes: the scroll event, then the next page asked, answered and its rows committed (the
  // bridge is frozen, so the command's own share is the next-page figure below), then painted.
  // A list that changed by many rows draws those in view first and the others in a later frame (their
  // places held by .mail-rows-later): the time until every row of the page is drawn is noted as well.
  await d.exec(`window.__scroll = { t0: performance.now(), t1: null, before: arguments[0], event: null, committed: null, whole: null };
    document.querySelector('.mail-scroll').addEventListener('scroll', () => { window.__scroll.event ??= performance.now(); }, { once: true });
    const o = new MutationObserver(() => {
      const w = window.__scroll;
      if (document.querySelectorAll('.mail-scroll .mail-item').length <= w.before) return;
      if (w.t1 === null && w.committed === null) {
        w.committed = performance.now();
        requestAnimationFrame(() => { w.t1 = performance.now(); });
      }
      if (w.whole === null && !document.querySelector('.mail-scroll .mail-rows-later')) {
        o.disconnect(); requestAnimationFrame(() => { w.whole = performance.now(); });
      }
    });
    o.observe(document.querySelector('.mail-scroll'), { subtree: true, childList: true });
    const s = document.querySelector('.mail-scroll'); s.scrollTop = s.scrollHeight;`, [before]);
  await d.until('return window.__scroll.t1 !== null && window.__scroll.whole !== null;', [], 30000).catch(async (e) => {
    console.log(JSON.stringify(await d.exec(`const s = document.querySelector('.mail-scroll'); return { n: s.querySelectorAll('.mail-item').length,
      top: s.scrollTop, height: s.scrollHeight, client: s.clientHeight, loading: s.dataset.loading, value: document.querySelector('.mail-search input').value, sc: window.__scroll };`)));
    throw e;
  });
  const w = await d.exec('return window.__scroll;');
  if (w.event !== null && w.committed !== null) {
    d.scrollParts = d.scrollParts ?? [];
    d.scrollParts.push({ event: w.event - w.t0, rows: w.committed - w.event, painted: w.t1 - w.committed, whole: w.whole - w.t0 });
  }
  return w.t1 - w.t0;
}

// The back end's share: the same commands the list sends, timed from the page.
async function commandTimes(d) {
  return d.wd('POST', d.s('/execute/async'), { script: `const done = arguments[arguments.length - 1];
    const [account, rare, common] = arguments;
    const q = (text, extra = {}) => ({ query: { text, account_ids: [account], mailbox: 'INBOX', from: null, unread_only: false, read_only: false,
      flagged_only: false, unflagged_only: false, limit: 100, ...extra } });
    const time = async (cmd, args) => { const t0 = performance.now(); const v = await window.__PELSO__.invoke(cmd, args); return [performance.now() - t0, v]; };
    (async () => {
      const [first, page] = await time('search', q(''));
      const [next] = await time('search', q('', { cursor: page.nextCursor }));
      const [smart] = await time('search_smart_inbox', { query: { account_ids: [account], limit: 3 } });
      const [rareMs] = await time('search', q(rare));
      const [commonMs] = await time('search', q(common));
      done({ first, next, smart, rare: rareMs, common: commonMs });
    })().catch((e) => done({ error: String(e) }));`, args: [ACCOUNT, RARE, COMMON] });
}

// A conversation's message, from the double click or click to its body found on screen, in the reader window
// or in the reading pane, stamped on the page's own clock against the mailbox page's stamp before the event
// (wall-clock origins, one machine). The pane and a spare reader window are watched from before the event:
// the frame after the body came is stamped (a look from here, one driver call at a time, comes later, and
// for a reader window only after the driver has found and switched to it). A reader window made new is
// looked at from here, as soon as it can be.
const BODY_SHOWN = `const id = arguments[0];
  const body = document.querySelector('.thread-message-expanded .message-body');
  return body && body.textContent.includes('Body token ' + id) ? performance.timeOrigin + performance.now() : null;`;
const WATCH_BODY = `const id = arguments[0];
  window.__bodyShown = null;
  window.__bodyObserver?.disconnect();
  const check = () => {
    const body = document.querySelector('.thread-message-expanded .message-body');
    if (!body || !body.textContent.includes('Body token ' + id)) return;
    window.__bodyObserver.disconnect();
    requestAnimationFrame(() => { window.__bodyShown = performance.timeOrigin + performance.now(); });
  };
  window.__bodyObserver = new MutationObserver(check);
  window.__bodyObserver.observe(document, { subtree: true, childList: true, characterData: true });
  check();`;
const BODY_STAMP = 'return window.__bodyShown;';
async function openMessage(d, row, inWindow) {
  const main = await d.wd('GET', d.s('/window'));
  const handles = await d.wd('GET', d.s('/window/handles'));
  // Besides the mailbox window only a spare reader window can be open here (each reader window is closed).
  // It is handed out once its page waits for a seed; a person opens reader windows seconds apart, so the
  // bench gives it up to a few seconds to get there.
  const spare = inWindow ? handles.find((h) => h !== main) ?? null : null;
  const id = await d.exec(`const row = document.querySelectorAll('.mail-scroll .mail-item')[arguments[0]];
    row.scrollIntoView({ block: 'nearest' });
    return row.dataset.messageId;`, [row]);
  if (spare) {
    await d.wd('POST', d.s('/window'), { handle: spare });
    for (const end = performance.now() + 5000; performance.now() < end;) {
      if (await d.exec('return window.__PELSO__ ? window.__PELSO__.__waitingForSeedSaid === true : false;')) break;
      await sleep(20);
    }
    await d.exec(WATCH_BODY, [id]);
    await d.wd('POST', d.s('/window'), { handle: main });
  }
  if (!inWindow) await d.exec(WATCH_BODY, [id]);
  const t0 = await d.exec(`const row = document.querySelectorAll('.mail-scroll .mail-item')[arguments[0]];
    const t0 = performance.timeOrigin + performance.now();
    if (arguments[1]) row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); else row.click();
    return t0;`, [row, inWindow]);
  if (!inWindow) return { ms: (await d.until(BODY_STAMP, [], 30000)) - t0 };
  // The window shown is the hidden spare one the application made in advance once it has its new label,
  // else a new one.
  let reader = null;
  let fromSpare = false;
  for (const end = performance.now() + 30000; !reader && performance.now() < end;) {
    reader = (await d.wd('GET', d.s('/window/handles'))).find((h) => !handles.includes(h)) ?? null;
    if (!reader && spare) {
      await d.wd('POST', d.s('/window'), { handle: spare });
      if ((await d.exec('return window.__PELSO__ ? window.__PELSO__.label : null;')) !== 'reader-spare') {
        reader = spare;
        fromSpare = true;
      }
    }
    if (!reader) await sleep(5);
  }
  if (!reader) throw new Error('no reader window');
  await d.wd('POST', d.s('/window'), { handle: reader });
  const t1 = fromSpare ? await d.until(BODY_STAMP, [], 30000) : await d.until(BODY_SHOWN, [id], 30000);
  // Where a new reader window's time went: until its page began (window and web process), until its script
  // started (the bundle), and from there until the message. A spare's page began before the double click.
  if (!fromSpare) {
    const marks = await d.exec(`return { origin: performance.timeOrigin, started: Number(document.documentElement.dataset.pelsoStarted) };`);
    d.readerParts = d.readerParts ?? [];
    d.readerParts.push({ page: marks.origin - t0, started: marks.started, shown: t1 - marks.origin - marks.started });
  }
  await d.wd('DELETE', d.s('/window'));
  await d.wd('POST', d.s('/window'), { handle: main });
  await sleep(300);
  return { ms: t1 - t0, spare: fromSpare };
}

// The yardstick: `pelso search` of the same account as a whole process (blank text: the newest 100), timed
// by a shell around it (a process started from this one, grown by the driver's answers, starts a few ms
// later). It is timed before each launch, with no window open: beside an open window it took 25-35 ms
// where alone it takes 17-22, which made every ratio to it look better than it is.
function pelsoSearch(text) {
  const out = execFileSync('bash', ['-c', 's=$EPOCHREALTIME; "$@" >/dev/null; e=$EPOCHREALTIME; echo "$s $e"', 'pelso-search', CLI,
    '--data-dir', dataDir, 'search', '--account', ACCOUNT, '--limit', '100', text], { env, encoding: 'utf8' });
  const [s, e] = out.trim().split(' ').map(Number);
  return (e - s) * 1000;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.round(0.95 * (xs.length - 1)))];
const fmt = (xs) => `median ${Math.round(median(xs))} ms, p95 ${Math.round(p95(xs))} ms (${xs.length} runs)`;

try {
  const fillMs = fillStore();
  const size = fs.statSync(path.join(dataDir, 'pelso.db')).size;
  console.log(`mailbox list on ${MESSAGES} messages (store filled in ${(fillMs / 1000).toFixed(1)} s, ${(size / 1048576).toFixed(0)} MiB)`);
  const figures = { smartWall: [], smartPage: [], listWall: [], listPage: [], rare: [], common: [], scroll: [], pane: [], reader: [],
    readerFirst: [], readerLater: [] };
  let spareUsed = 0;
  let rows = {};
  const commands = [];
  const readerParts = [];
  const scrollParts = [];
  const yardstick = { blank: [], rare: [], common: [] };
  const searchSteps = [];
  for (let run = 0; run < RUNS; ++run) {
    yardstick.blank.push(pelsoSearch(''));
    yardstick.rare.push(pelsoSearch(RARE));
    yardstick.common.push(pelsoSearch(COMMON));
    const smart = await firstRows('smart');
    figures.smartWall.push(smart.wall);
    figures.smartPage.push(smart.page);
    rows.smart = smart.rows;
    await smart.d.close();
    const list = await firstRows('list');
    figures.listWall.push(list.wall);
    figures.listPage.push(list.page);
    rows.list = list.rows;
    list.d.full = await list.d.exec(FIRST_IDS);
    figures.rare.push(await searchOnce(list.d, RARE));
    figures.common.push(await searchOnce(list.d, COMMON));
    searchSteps.push(...list.d.searchSteps);
    await clearSearch(list.d);
    commands.push(await commandTimes(list.d));
    // Rows not opened before in this window, one in the pane and the next in a reader window, in turn.
    // The first reader window of a launch is made new; later ones may find a spare made in advance.
    for (let k = 0; k < READERS_PER_LAUNCH; ++k) {
      figures.pane.push((await openMessage(list.d, 1 + 4 * k + (run % 2 ? 1 : 0), false)).ms);
      const opened = await openMessage(list.d, 3 + 4 * k + (run % 2 ? 0 : 1), true);
      figures.reader.push(opened.ms);
      (k === 0 ? figures.readerFirst : figures.readerLater).push(opened.ms);
      if (opened.spare) spareUsed += 1;
    }
    readerParts.push(...(list.d.readerParts ?? []));
    for (let page = 0; page < 3; ++page) figures.scroll.push(await scrollOnce(list.d));
    scrollParts.push(...(list.d.scrollParts ?? []));
    await list.d.close();
  }
  console.log(`  smart view, launch to first rows painted (${rows.smart} rows): ${fmt(figures.smartWall)}; page clock ${fmt(figures.smartPage)}`);
  console.log(`  List view, page load to first rows painted (${rows.list} rows): ${fmt(figures.listWall)}; page clock ${fmt(figures.listPage)}`);
  console.log(`  keystroke to search rows painted, rare word "${RARE}" (includes the 220 ms debounce): ${fmt(figures.rare)}`);
  console.log(`  keystroke to search rows painted, common word "${COMMON}" (includes the 220 ms debounce): ${fmt(figures.common)}`);
  const of = (k) => fmt(commands.map((c) => c[k]));
  console.log(`  back-end commands timed from the page: first page ${of('first')}; next page ${of('next')}; smart inbox ${of('smart')}; search "${RARE}" ${of('rare')}; search "${COMMON}" ${of('common')}`);
  const ratio = (k, y) => (median(commands.map((c) => c[k])) / median(yardstick[y])).toFixed(2);
  console.log(`  yardstick, pelso search as a whole process, timed before each launch: blank ${fmt(yardstick.blank)}; "${RARE}" ${fmt(yardstick.rare)}; "${COMMON}" ${fmt(yardstick.common)}`);
  console.log(`  ratios of medians to pelso search (target at most 1.5): first page ${ratio('first', 'blank')}x, next page ${ratio('next', 'blank')}x, smart inbox ${ratio('smart', 'blank')}x, "${RARE}" ${ratio('rare', 'rare')}x, "${COMMON}" ${ratio('common', 'common')}x`);
  console.log(`  scroll to the bottom to the next 100 rows painted: ${fmt(figures.scroll)}; ratio of medians to pelso search blank (target at most 2) ${(median(figures.scroll) / median(yardstick.blank)).toFixed(2)}x`);
  if (scrollParts.length > 0) {
    const step = (k) => Math.round(median(scrollParts.map((x) => x[k])));
    console.log(`  scroll, median of each step: scroll event ${step('event')} ms, page asked and rows committed +${step('rows')} ms, painted +${step('painted')} ms; every row of the page drawn and painted ${step('whole')} ms after the scroll`);
  }
  const debounce = 220;
  for (const word of [RARE, COMMON]) {
    const steps = searchSteps.filter((x) => x.word === word);
    console.log(`  search keystroke "${word}", median of each step: rows committed ${median(steps.map((x) => x.committed)).toFixed(0)} ms after the keystroke (the debounce, the back end, the answer read and rendered), painted +${median(steps.map((x) => x.painted)).toFixed(0)} ms`);
  }
  console.log(`  search keystroke beside the debounce plus 1.5 times pelso search of the word (target at most 1): "${RARE}" ${(median(figures.rare) / (debounce + 1.5 * median(yardstick.rare))).toFixed(2)}x, "${COMMON}" ${(median(figures.common) / (debounce + 1.5 * median(yardstick.common))).toFixed(2)}x`);
  const part = (k) => Math.round(median(readerParts.map((x) => x[k])));
  if (readerParts.length > 0) console.log(`  new reader window (no spare), median of each step: window and page begun ${part('page')} ms, script started +${part('started')} ms, message shown +${part('shown')} ms`);
  const toPane = (xs) => (median(xs) / median(figures.pane)).toFixed(2);
  console.log(`  message shown: reading pane (click) ${fmt(figures.pane)}; reader window (double click) ${fmt(figures.reader)}; ratio of medians ${toPane(figures.reader)}x (target at most 1.5)`);
  console.log(`  reader window, first of a launch: ${fmt(figures.readerFirst)}, ${toPane(figures.readerFirst)}x the pane; later ones: ${fmt(figures.readerLater)}, ${toPane(figures.readerLater)}x the pane (${spareUsed} of ${figures.reader.length} shown in a spare window made in advance)`);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
