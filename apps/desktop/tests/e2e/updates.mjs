// Updates and the usage report in the real window: a local HTTPS update host offers a newer version
// signed with a test key; the banner shows it, a tampered package fails, the signed one becomes ready,
// and installing from a program that is not an installed copy names where the verified package lies.
// The consent dialog and the privacy section of Settings change the consent, and turning it on sends
// exactly one report to the local stand-in of the usage-report service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = h.opt('out');
fs.mkdirSync(out, { recursive: true });
const home = h.createHome();

// A test CA and a certificate for 127.0.0.1, and a minisign key of the test's own.
const caDir = path.join(home.root, 'ca');
execFileSync(path.join(here, '../../../../tests/support/make-test-ca.sh'), [caDir]);
const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const keyId = crypto.randomBytes(8);
const rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
const publicKeyText = `untrusted comment: minisign public key: ${Buffer.from(keyId).reverse().toString('hex').toUpperCase()}\n` +
  `${Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]).toString('base64')}\n`;
function minisign(data) {
  const digest = crypto.createHash('blake2b512').update(data).digest();
  const signature = crypto.sign(null, digest, privateKey);
  const trusted = 'timestamp:1765790000\tfile:pelso-9.9.0.tar.gz';
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  const text = 'untrusted comment: signature from minisign secret key\n' +
    `${Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64')}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
  return Buffer.from(text).toString('base64');
}

const platform = `linux-${{ x64: 'x86_64', arm64: 'aarch64' }[process.arch] ?? process.arch}`;
const packageBytes = crypto.randomBytes(300_000);
let serveTampered = true;
let offeredVersion = '9.9.0';
let manifestRequests = 0;
const reports = [];
const packageRequests = [];
const server = https.createServer({ cert: fs.readFileSync(path.join(caDir, 'server.crt')), key: fs.readFileSync(path.join(caDir, 'server.key')) },
  (req, res) => {
    const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type', 'access-control-allow-methods': 'POST' };
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const origin = `https://127.0.0.1:${server.address().port}`;
      if (req.method === 'GET' && req.url === '/linux/latest/latest.json') {
        manifestRequests++;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          version: offeredVersion, notes: 'Faster search and a calmer inbox.', pub_date: '2026-12-01T09:00:00Z',
          platforms: { [platform]: { url: `${origin}/pelso-9.9.0.tar.gz`, signature: minisign(packageBytes) } },
        }));
      } else if (req.method === 'GET' && req.url === '/pelso-9.9.0.tar.gz') {
        packageRequests.push(serveTampered ? 'tampered' : 'signed');
        const body = Buffer.from(packageBytes);
        if (serveTampered) body[1000] ^= 0xff;
        res.writeHead(200, { 'content-type': 'application/gzip', 'content-length': body.length });
        res.end(body);
      } else if (req.method === 'OPTIONS' && req.url === '/v1/usage') {
        res.writeHead(204, cors);
        res.end();
      } else if (req.method === 'POST' && req.url === '/v1/usage') {
        reports.push({ contentType: req.headers['content-type'], body: Buffer.concat(chunks).toString('utf8') });
        res.writeHead(204, cors);
        res.end();
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `https://127.0.0.1:${server.address().port}`;

home.env.PELSO_DATA_DIR = home.dataDir;
home.env.PELSO_TEST_TRUST_ANCHORS = path.join(caDir, 'ca.crt');
home.env.PELSO_TEST_UPDATE_ENDPOINT = `${origin}/linux/latest/latest.json`;
home.env.PELSO_TEST_UPDATE_PUBLIC_KEY = Buffer.from(publicKeyText).toString('base64');
home.env.PELSO_TEST_USAGE_REPORT_ORIGIN = origin;
home.env.PELSO_TEST_PAGE_CERTIFICATE = path.join(caDir, 'server.crt');
await h.startSessionServices(h.opt('fakes'), home);

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'), [], { answerUsageConsent: false });
const mainHandle = await driver.currentWindow();
const textOf = (css) => driver.exec('const n = document.querySelector(arguments[0]); return n ? n.textContent : null;', [css]);
const stored = (key) => driver.exec('return localStorage.getItem(arguments[0]);', [key]);

await h.test('the automatic check shows the newer version in the banner', async () => {
  const heading = await h.waitFor('the update banner', () =>
    driver.exec("const b = document.querySelector('.update-banner strong'); return b ? b.textContent : null;"));
  assert.equal(heading, 'Pelso 9.9.0 is available');
  assert.equal(await textOf('.update-banner-notes'), 'Faster search and a calmer inbox.');
  assert.equal(await textOf('.update-banner-primary'), 'Download');
  assert.equal(await textOf('.update-banner-secondary'), 'Later');
  assert.ok(Date.parse(await stored('pelso.updates.last-successful-check')) > Date.now() - 120_000);
});

await h.test('the consent dialog is asked first, and keeping statistics off sends nothing', async () => {
  await h.waitFor('the consent dialog', () => driver.exec("return document.querySelector('.analytics-keep-off') ? true : null;"));
  assert.equal(await textOf('.mantine-Modal-title'), 'Help shape Pelso');
  await driver.screenshot(path.join(out, 'consent-dialog.png'));
  await driver.click(await driver.find('.analytics-keep-off'));
  await h.waitFor('the dialog to close', () => driver.exec("return document.querySelector('.analytics-keep-off') ? null : true;"));
  assert.equal(await stored('pelso.analytics'), '{"consent":"disabled"}');
  await driver.screenshot(path.join(out, 'update-banner.png'));
  assert.equal(reports.length, 0);
});

await h.test('a tampered package fails its signature check and cannot be installed', async () => {
  await driver.click(await driver.find('.update-banner-primary'));
  const line = await h.waitFor('the failed download', () =>
    driver.exec("const n = document.querySelector('.update-banner[data-phase=\"error\"] .update-banner-notes'); return n ? n.textContent : null;"));
  assert.equal(line, 'Download failed: the update package does not match its signature');
  assert.equal(await textOf('.update-banner-primary'), 'Retry');
  assert.deepEqual(packageRequests, ['tampered']);
  // Installing is offered only for a verified package; the shell refuses it as well.
  const held = await driver.call('plugin:updater|install', { rid: 1 });
  assert.equal(held.ok, false);
  assert.match(String(held.value), /not been downloaded and verified/);
});

await h.test('the signed package is ready only after its check, and the install names where it lies', async () => {
  serveTampered = false;
  await driver.click(await driver.find('.update-banner-primary'));
  const ready = await h.waitFor('the verified download', () =>
    driver.exec("const n = document.querySelector('.update-banner[data-phase=\"ready\"] .update-banner-notes'); return n ? n.textContent : null;"));
  assert.equal(ready, 'Downloaded and verified. Pelso is ready to restart.');
  const kept = path.join(home.root, 'cache', 'dev.pelso.mail', 'updates', 'pelso-9.9.0.tar.gz');
  assert.deepEqual(fs.readFileSync(kept), packageBytes);
  await driver.screenshot(path.join(out, 'update-ready.png'));
  // The test program runs from the build tree, not an installed copy: nothing is replaced.
  assert.equal(await textOf('.update-banner-primary'), 'Install and Restart');
  await driver.click(await driver.find('.update-banner-primary'));
  const failed = await h.waitFor('the refused installation', () =>
    driver.exec("const n = document.querySelector('.update-banner[data-phase=\"error\"] .update-banner-notes'); return n ? n.textContent : null;"));
  assert.equal(failed, `Installation failed: Pelso is not running from an installed copy. The verified update is saved at ${kept}; install it from there.`);
  await driver.click(await driver.find('.update-banner-secondary'));
  await h.waitFor('the banner to go', () => driver.exec("return document.querySelector('.update-banner') ? null : true;"));
});

await h.test('the privacy section turns the report on (one exact report) and off (its tokens removed)', async () => {
  const known = await driver.windowHandles();
  await driver.click(await driver.findXPath("//nav//button[contains(., 'Settings')]"));
  await driver.switchToWindow(await driver.newWindowHandle(known));
  await h.waitFor('the settings window', () => driver.exec("return document.querySelector('.settings-tab[data-section=\"privacy\"]') ? true : null;"));
  await driver.click(await driver.find('.settings-tab[data-section="privacy"]'));
  await h.waitFor('the privacy section', () => driver.exec("return document.querySelector('.privacy-settings') ? true : null;"));
  assert.equal(await driver.exec("return document.querySelector('.analytics-switch input').checked;"), false);
  assert.equal(await driver.exec("return document.querySelector('.privacy-settings').dataset.consent;"), 'disabled');

  await driver.click(await driver.find('.analytics-switch .mantine-Switch-track'));
  await h.waitFor('consent on', () => driver.exec("return document.querySelector('.privacy-settings').dataset.consent === 'enabled' || null;"));
  assert.equal(await stored('pelso.analytics'), '{"consent":"enabled"}');
  await h.waitFor('the report', () => (reports.length > 0 ? true : null));
  await h.sleep(1500);
  assert.equal(reports.length, 1);
  const month = new Date().toISOString().slice(0, 7);
  const token = await stored(`pelso.analytics.rotating-install-token.${month}`);
  assert.match(token, /^[0-9a-f]{32}$/);
  const osVersion = await driver.call('plugin:os|version');
  const arch = { x64: 'x64', arm64: 'arm64' }[process.arch] ?? 'other';
  assert.equal(reports[0].contentType, 'application/json');
  assert.equal(reports[0].body, JSON.stringify({
    schema: 1, month, rotating_install_token: token, app_version: '0.4.4', os: 'linux', os_version: osVersion.value, arch, providers: [],
  }));
  assert.ok(await stored('pelso.analytics.last-report-at'));

  // The preview shows the same payload, token included, while sharing is on.
  await driver.click(await driver.find('.analytics-data-preview summary'));
  const preview = await h.waitFor('the preview', () =>
    driver.exec("const c = document.querySelector('.analytics-preview-json'); return c ? c.textContent : null;"));
  assert.deepEqual(JSON.parse(preview), JSON.parse(reports[0].body));
  await driver.screenshot(path.join(out, 'privacy-section.png'));

  await driver.click(await driver.find('.analytics-switch .mantine-Switch-track'));
  await h.waitFor('consent off', () => driver.exec("return document.querySelector('.privacy-settings').dataset.consent === 'disabled' || null;"));
  const left = await driver.exec("return Object.keys(localStorage).filter((k) => k.startsWith('pelso.analytics.'));");
  assert.deepEqual(left, []);
  assert.equal(await stored('pelso.analytics'), '{"consent":"disabled"}');
  const previewOff = await h.waitFor('the preview without a token', () =>
    driver.exec("const c = document.querySelector('.analytics-preview-json'); return c && !c.textContent.includes('rotating_install_token') ? c.textContent : null;"));
  assert.equal(JSON.parse(previewOff).os, 'linux');
  // The mailbox window heard the change and sends nothing more.
  await driver.switchToWindow(mainHandle);
  assert.equal(await stored('pelso.analytics'), '{"consent":"disabled"}');
  await h.sleep(1000);
  assert.equal(reports.length, 1);
});

await h.test('the menu\'s check finds the running version and says Pelso is up to date', async () => {
  offeredVersion = '0.4.4';
  const before = manifestRequests;
  const main = h.visibleWindows(home.env, '^Pelso$')[0];
  const xdo = (...a) => execFileSync('xdotool', a, { env: home.env });
  xdo('windowfocus', '--sync', main);
  // Pelso > (About, Settings…,) Check for Updates…
  xdo('key', 'alt+p');
  await h.sleep(300);
  xdo('key', 'Down', 'Down', 'Return');
  const dialog = await h.waitFor('the up-to-date message', () => h.visibleWindows(home.env, '^Pelso is up to date$')[0]);
  assert.equal(manifestRequests, before + 1);
  assert.equal(await driver.exec("return document.querySelector('.update-banner') ? 'shown' : 'none';"), 'none');
  xdo('windowfocus', '--sync', dialog);
  xdo('key', 'Return');
  await h.waitFor('the message closed', () => h.visibleWindows(home.env, '^Pelso is up to date$').length === 0);
});

await driver.quit();
server.close();
await h.finish(home);
