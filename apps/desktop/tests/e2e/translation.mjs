// Offline translation packs in the real window: a local HTTPS server serves generated packs named by a
// catalogue of the test build; the mailbox window installs one with progress (and cancels another), the
// engine's worker starts from the application and the installed files are read over the asset protocol;
// Settings lists the packs as installed or available, and removing one works; a person's Translate click on a
// German conversation asks for the pack, shows its download with Cancel, installs it and, as a generated
// pack is no model, says that the translation failed. Screenshots go to --out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './lib/harness.mjs';

const OUT = h.opt('out');
fs.mkdirSync(OUT, { recursive: true });
const home = h.createHome();
const { env } = home;
const certs = path.join(home.root, 'certs');
const here = path.dirname(fileURLToPath(import.meta.url));
execFileSync(path.join(here, '../../../../tests/support/make-test-ca.sh'), [certs]);

// Generated packs: random bytes with their real sizes and digests. The German one is served slowly so
// that its progress shows (slower still once a person watches it); the French one never finishes its model.
let stepDelay = 40;
const packs = {};
for (const [source, sourceName, size] of [['de', 'German', 3_000_000], ['fr', 'French', 400_000]]) {
  const files = { model: crypto.randomBytes(size), shortlist: crypto.randomBytes(200_000), vocab: crypto.randomBytes(50_000) };
  packs[source] = { sourceName, files };
}
const requests = [];
const server = https.createServer({ key: fs.readFileSync(path.join(certs, 'server.key')), cert: fs.readFileSync(path.join(certs, 'server.crt')) },
  (req, res) => {
    requests.push(req.url);
    const [, , source, name] = req.url.split('/');
    const body = packs[source]?.files[name];
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Length': body.length, 'Content-Type': 'application/octet-stream' });
    if (source === 'fr' && name === 'model') return res.write(body.subarray(0, 1000));  // then silence
    let at = 0;
    const step = () => {
      if (res.destroyed) return;
      if (at >= body.length) return res.end();
      res.write(body.subarray(at, at + 100_000));
      at += 100_000;
      setTimeout(step, stepDelay);
    };
    step();
  });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `https://localhost:${server.address().port}`;
const artifact = (source, name) => {
  const body = packs[source].files[name];
  return [`${base}/packs/${source}/${name}`, body.length, crypto.createHash('sha256').update(body).digest('hex')];
};
const catalogue = {
  registryUrl: `${base}/v1/buckets/main/collections/translations-models/records`,
  registryLastModified: 1,
  models: Object.entries(packs).map(([source, p]) => ({
    source, sourceName: p.sourceName, target: 'en', registrySource: source, version: '1.0',
    files: { model: artifact(source, 'model'), shortlist: artifact(source, 'shortlist'), vocabs: [artifact(source, 'vocab')] },
    config: {},
  })),
  excludedModels: [],
};
const totalOf = (source) => Object.values(packs[source].files).reduce((n, b) => n + b.length, 0);
fs.writeFileSync(path.join(home.root, 'catalogue.json'), JSON.stringify(catalogue));
// The private mail server's authority and the pack server's, both trusted by the test builds.
const peers = await h.startPeers(h.opt('peers'), env);
const anchors = path.join(certs, 'anchors.pem');
fs.writeFileSync(anchors, fs.readFileSync(path.join(certs, 'ca.crt'), 'utf8') + '\n' + fs.readFileSync(peers.ca, 'utf8'));
env.PELSO_TEST_TRUST_ANCHORS = anchors;
env.PELSO_TEST_TRANSLATION_CATALOGUE = path.join(home.root, 'catalogue.json');
env.PELSO_TEST_TRANSLATION_HOST = 'localhost';
// A store outside the XDG data folder: the packs installed beneath it must still be readable by the pages.
const dataDir = path.join(home.root, 'store');
fs.mkdirSync(dataDir, { recursive: true });
env.PELSO_DATA_DIR = dataDir;
await h.startSessionServices(h.opt('fakes'), home);

// A German conversation on the server, synced into the store before the window opens.
const GERMAN_SUBJECT = 'Einladung zum Sommerfest im Garten';
await peers.request('append', { mailbox: 'INBOX', raw:
  'From: Greta Vogel <greta@example.de>\r\nTo: Test User <test@localhost>\r\n' +
  `Subject: ${GERMAN_SUBJECT}\r\nMessage-ID: <sommerfest@example.de>\r\nDate: Mon, 1 Jul 2024 09:00:00 +0200\r\n` +
  'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' +
  'Liebe Nachbarn, wir laden euch herzlich zu unserem Sommerfest am kommenden Samstag ein. ' +
  'Es gibt Kuchen, Salate und kalte Getränke, und die Kinder können im Garten spielen. ' +
  'Bitte sagt uns bis Donnerstag Bescheid, ob ihr kommen könnt und wie viele Personen ihr mitbringt.\r\n' });
const FRENCH_SUBJECT = 'Réunion du conseil de quartier';
await peers.request('append', { mailbox: 'INBOX', raw:
  'From: Jeanne Martin <jeanne@example.fr>\r\nTo: Test User <test@localhost>\r\n' +
  `Subject: ${FRENCH_SUBJECT}\r\nMessage-ID: <conseil@example.fr>\r\nDate: Tue, 2 Jul 2024 18:00:00 +0200\r\n` +
  'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' +
  'Bonjour à tous, la prochaine réunion du conseil de quartier aura lieu mardi soir à la salle des fêtes. ' +
  'Nous parlerons des travaux de la rue principale et du marché de Noël. ' +
  'Merci de nous dire si vous pouvez venir et si vous souhaitez ajouter un sujet à l\'ordre du jour.\r\n' });
await peers.request('store_account', { dataDir });
execFileSync(h.opt('cli'), ['--data-dir', dataDir, 'sync'], { env, stdio: 'inherit' });

const driver = await h.WebDriver.start(env);
await driver.launch(h.opt('app'));
const main = await driver.currentWindow();
const xdo = (...a) => execFileSync('xdotool', a, { env }).toString().trim();
// After two frames, so the picture holds what the page has just laid out.
const shot = async (name) => {
  await driver.execAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  await h.sleep(300);
  return driver.screenshot(path.join(OUT, `${name}.png`));
};
const packDir = (source) => path.join(dataDir, 'translation-models', `${source}-en`);

// An install from the page, its progress messages kept in window.__progress[source].
function startInstall(source) {
  return driver.exec(`window.__progress = window.__progress || {}; window.__installs = window.__installs || {};
    const source = arguments[0];
    window.__progress[source] = [];
    const channel = new window.__PELSO__.Channel((m) => window.__progress[source].push(m));
    window.__installs[source] = window.__PELSO__.invoke('translation_install_model', { source, onProgress: channel })
      .then((value) => ({ ok: true, value }), (value) => ({ ok: false, value: String(value && value.message || value) }));`, [source]);
}
const installOutcome = (source) => driver.execAsync(`const done = arguments[arguments.length - 1];
  window.__installs[arguments[0]].then(done);`, [source]);
const progressOf = (source) => driver.exec('return window.__progress[arguments[0]];', [source]);

// A native message dialog: found by its title, answered with the keyboard as a person would.
async function answerDialog(title, { confirm = false } = {}) {
  const id = await h.waitFor(`the dialog "${title}"`, () => h.visibleWindows(env, `^${title}$`)[0]);
  // No window manager runs: focus the dialog directly.
  xdo('windowfocus', '--sync', id);
  if (confirm) xdo('key', 'Tab');  // the confirm button follows Cancel
  xdo('key', 'Return');
  await h.waitFor(`the dialog "${title}" closed`, () => h.visibleWindows(env, `^${title}$`).length === 0);
}

await h.test('the mailbox window lists the packs and installs one with progress', async () => {
  const listed = await driver.call('translation_models');
  assert.deepEqual(listed, { ok: true, value: [
    { source: 'de', sourceName: 'German', target: 'en', downloadBytes: totalOf('de'), installed: false },
    { source: 'fr', sourceName: 'French', target: 'en', downloadBytes: totalOf('fr'), installed: false },
  ] });
  await startInstall('de');
  const outcome = await installOutcome('de');
  assert.equal(outcome.ok, true, JSON.stringify(outcome));
  assert.equal(outcome.value.modelPath, path.join(packDir('de'), 'model.bin'));
  const progress = await progressOf('de');
  assert.ok(progress.length >= 3, `progress messages: ${progress.length}`);
  for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i].downloadedBytes > progress[i - 1].downloadedBytes);
  assert.deepEqual(progress.at(-1), { source: 'de', downloadedBytes: totalOf('de'), totalBytes: totalOf('de'), fileIndex: 3, fileCount: 3 });
  assert.deepEqual(fs.readFileSync(path.join(packDir('de'), 'model.bin')), packs.de.files.model);
  assert.equal(fs.existsSync(path.join(dataDir, 'translation-models', '.de-en.download')), false);
});

await h.test('a download that is cancelled says so and leaves nothing behind', async () => {
  await startInstall('fr');
  await h.waitFor('the French request', () => requests.includes('/packs/fr/model'));
  // One install per pack: a second is refused while the first runs.
  assert.deepEqual(await driver.call('translation_install_model', { source: 'fr', onProgress: { __pelsoChannel: 999999 } }),
    { ok: false, value: 'This language pack is already being downloaded.' });
  assert.deepEqual(await driver.call('translation_cancel_install', { source: 'fr' }), { ok: true, value: null });
  const outcome = await installOutcome('fr');
  assert.deepEqual(outcome, { ok: false, value: 'Language pack download cancelled.' });
  assert.equal(fs.existsSync(packDir('fr')), false);
  assert.equal(fs.existsSync(path.join(dataDir, 'translation-models', '.fr-en.download')), false);
});

await h.test('the engine starts from the application, reads the installed pack over the asset protocol and refuses a generated one', async () => {
  const files = await driver.call('translation_model_files', { source: 'de' });
  assert.equal(files.ok, true);
  const read = await driver.execAsync(`const done = arguments[arguments.length - 1];
    fetch('asset://localhost/' + encodeURIComponent(arguments[0])).then((r) => r.arrayBuffer()).then((b) => done(b.byteLength), (e) => done(String(e)));`,
  [files.value.modelPath]);
  assert.equal(read, packs.de.files.model.length);
  // The engine starts, and a generated pack (random bytes, not a model) is refused by it rather than
  // taken: the window can only say that the translation failed.
  const engine = await driver.execAsync(`const done = arguments[arguments.length - 1];
    const files = arguments[0];
    const read = (p) => fetch('asset://localhost/' + encodeURIComponent(p)).then((r) => r.arrayBuffer());
    const worker = new Worker('/bergamot/translator-worker.js');
    const replies = [];
    const finish = (extra) => { clearTimeout(timer); worker.terminate(); done({ replies, ...extra }); };
    const timer = setTimeout(() => finish({ timedOut: true }), 90000);
    worker.addEventListener('error', (e) => finish({ workerError: e.message || 'worker error' }));
    worker.addEventListener('message', async ({ data }) => {
      replies.push({ id: data.id, ok: data.error === undefined, error: data.error && data.error.message });
      if (data.id === 1 && data.error === undefined) {
        const [model, shortlist, vocab] = await Promise.all([files.modelPath, files.shortlistPath, files.vocabPaths[0]].map(read));
        worker.postMessage({ id: 2, name: 'loadTranslationModel', args: [{ from: 'de', to: 'en' }, { model, shortlist, vocabs: [vocab], config: {} }] });
      } else if (data.id === 2) {
        if (data.error !== undefined) return finish({});
        worker.postMessage({ id: 3, name: 'translate', args: [{ models: [{ from: 'de', to: 'en' }], texts: [{ text: 'Hallo Welt', html: false, qualityScores: false }] }] });
      } else {
        finish({});
      }
    });
    worker.postMessage({ id: 1, name: 'initialize', args: [{ cacheSize: 2048, useNativeIntGemm: false }] });`, [files.value]);
  assert.equal(engine.replies[0]?.id, 1, JSON.stringify(engine));
  assert.equal(engine.replies[0].ok, true, JSON.stringify(engine));
  assert.equal(engine.timedOut, undefined, JSON.stringify(engine));
  const refused = engine.workerError !== undefined || engine.replies.some((r) => !r.ok);
  assert.ok(refused, `the engine took a generated pack: ${JSON.stringify(engine)}`);
});

await h.test('Settings lists the packs and removes an installed one', async () => {
  const known = await driver.windowHandles();
  await driver.click(await driver.findXPath(`//nav//button[contains(normalize-space(), 'Settings')]`));
  const settings = await driver.newWindowHandle(known);
  await driver.switchToWindow(settings);
  await driver.click(await h.waitFor('the translation tab', () => driver.find('.settings-tab[data-section="translation"]')));
  await h.waitFor('the packs', () => driver.exec(`return document.querySelectorAll('.translation-pack').length === 2;`));
  const rows = () => driver.exec(`return [...document.querySelectorAll('.translation-pack')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim());`);
  const mb = (source) => (totalOf(source) / 1048576).toFixed(1);
  assert.deepEqual(await rows(), [
    `German → English Installed · ${mb('de')} MB Remove German pack`,
    `French → English Available · ${mb('fr')} MB`,
  ]);
  await shot('settings-translation');
  await driver.click(await driver.find('.translation-pack[data-source="de"] .translation-pack-remove'));
  await answerDialog('Remove German pack', { confirm: true });
  await h.waitFor('German shown as available', async () => (await rows())[0] === `German → English Available · ${mb('de')} MB`);
  assert.equal(fs.existsSync(packDir('de')), false);
  await shot('settings-translation-removed');
  await driver.switchToWindow(main);
  assert.equal((await driver.call('translation_models')).value[0].installed, false);
});

// A row found right after a switch of view may be one the page is replacing: its click fails, and the row
// is found again.
async function openConversation(subject) {
  await h.waitFor(`the conversation "${subject}" clicked`, async () => {
    await driver.click(await driver.findXPath(
      `//*[contains(@class,'mail-item')][.//*[contains(@class,'mail-subject')][normalize-space()='${subject}']]`));
    return true;
  });
  await h.waitFor('the conversation open', () => driver.exec(
    `return document.querySelector('.reader .reader-subject')?.textContent === arguments[0];`, [subject]));
}
const buttonState = () => driver.exec(`const b = document.querySelector('.reader-toolbar .translate-button');
  return { label: b.textContent.trim(), disabled: b.disabled };`);
// The translation status line under the subject, or null when none shows.
const line = () => driver.exec(`const l = document.querySelector('.reader .translation-status');
  return l ? { text: l.querySelector('span').textContent, cancel: !!l.querySelector('.translation-cancel'),
    error: l.classList.contains('translation-status-error') } : null;`);

await h.test('Translate on a German conversation downloads the pack with progress and Cancel, then says the translation failed', async () => {
  assert.equal((await driver.call('translation_models')).value[0].installed, false);
  stepDelay = 150;
  requests.length = 0;
  // Opened from the Inbox's plain list.
  await driver.click(await driver.findXPath(`//*[contains(concat(' ', normalize-space(@class), ' '), ' mail-view-button ')][normalize-space()='List']`));
  await h.waitFor('the plain list', () => driver.exec(`return document.querySelectorAll('.smart-section').length === 0
    && document.querySelectorAll('.mail-item').length > 0;`));
  await openConversation(GERMAN_SUBJECT);
  assert.deepEqual(await buttonState(), { label: 'Translate to English', disabled: false });
  await driver.click(await driver.find('.reader-toolbar .translate-button'));
  await answerDialog('Download German translation\\?', { confirm: true });
  const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
  const downloading = await h.waitFor('the download shown', async () => {
    const l = await line();
    return l && l.text.startsWith('Downloading language pack: ') && !l.text.startsWith('Downloading language pack: 0 ') ? l : null;
  });
  assert.match(downloading.text, new RegExp(`^Downloading language pack: [0-9.]+ (B|KB|MB) of ${mb(totalOf('de')).replace('.', '\\.')}$`));
  assert.equal(downloading.cancel, true, 'Cancel beside the download');
  assert.equal(downloading.error, false);
  assert.deepEqual(await buttonState(), { label: 'Translate to English', disabled: true }, 'the button is busy while translating');
  await shot('reader-translation-download');
  const failed = await h.waitFor('the failure said', async () => {
    const l = await line();
    return l && l.text === 'Offline translation failed.' ? l : null;
  }, 120_000);
  assert.deepEqual(failed, { text: 'Offline translation failed.', cancel: false, error: true });
  // The pack did install; only the engine refused it, and the conversation is still readable untranslated.
  assert.equal((await driver.call('translation_models')).value[0].installed, true);
  assert.deepEqual(fs.readFileSync(path.join(packDir('de'), 'model.bin')), packs.de.files.model);
  assert.equal(await driver.exec('return document.querySelector(".reader .reader-subject").textContent;'), GERMAN_SUBJECT);
  assert.deepEqual(await buttonState(), { label: 'Translate to English', disabled: false });
  assert.match(await driver.exec('return document.querySelector(".reader .thread-message").innerText;'), /Sommerfest am kommenden Samstag/);
  await shot('reader-translation-failed');
});

await h.test('a declined download leaves the conversation as it was; a cancelled one says it was cancelled', async () => {
  requests.length = 0;
  await openConversation(FRENCH_SUBJECT);
  assert.equal(await line(), null, 'the German failure went with its conversation');
  await driver.click(await driver.find('.reader-toolbar .translate-button'));
  await answerDialog('Download French translation\\?');
  await h.waitFor('the control idle again', async () => (await buttonState()).disabled === false);
  assert.equal(await line(), null);
  assert.deepEqual(requests, [], 'nothing was downloaded');
  assert.equal(await driver.exec('return document.querySelector(".reader .reader-subject").textContent;'), FRENCH_SUBJECT);

  await driver.click(await driver.find('.reader-toolbar .translate-button'));
  await answerDialog('Download French translation\\?', { confirm: true });
  await h.waitFor('the download with Cancel', async () => (await line())?.cancel);
  assert.match((await line()).text, /^Downloading language pack: /);
  await driver.click(await driver.find('.reader .translation-status .translation-cancel'));
  // A download the person cancelled says so, rather than claiming the translation failed.
  const cancelled = await h.waitFor('the cancellation said', async () => {
    const l = await line();
    return l && l.text === 'Language pack download cancelled.' ? l : null;
  });
  assert.deepEqual(cancelled, { text: 'Language pack download cancelled.', cancel: false, error: true });
  assert.deepEqual(await buttonState(), { label: 'Translate to English', disabled: false });
  assert.equal(fs.existsSync(packDir('fr')), false);
  assert.equal((await driver.call('translation_models')).value[1].installed, false);
});

await driver.quit();
server.close();
await h.finish(home);
