// The harness itself: the test build of the application reaches the private Dovecot of the run over TLS
// through the store the command-line tool synchronised, and the peers answer the test's requests.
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

await h.test('the peers take and report messages', async () => {
  const uid = await peers.request('append', { mailbox: 'INBOX', raw: 'Subject: hello\r\nFrom: a@example.org\r\n\r\nbody\r\n' });
  assert.equal(uid, 1);
  assert.equal((await peers.request('status', { mailbox: 'INBOX' })).messages, 1);
  await assert.rejects(peers.request('status', { mailbox: 'No such mailbox' }));
});

const driver = await h.WebDriver.start(home.env);
await driver.launch(h.opt('app'));

await h.test('the test build honours PELSO_DATA_DIR and starts with no account', async () => {
  const r = await driver.call('accounts');
  assert.deepEqual(r, { ok: true, value: [] });
  assert.ok(fs.existsSync(`${home.dataDir}/pelso.db`));
  void execFileSync;
});

await driver.quit();
await peers.stop();
await h.finish(home);
