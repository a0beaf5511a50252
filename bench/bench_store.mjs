// The store the desktop benchmarks open: created and migrated by the command-line tool, then filled in one
// transaction with sqlite3. The account is disabled, so no watcher reaches for a server; every message has a
// category, so nothing is classified while the figures are taken. Answers the milliseconds the fill took.
//   subject: an SQL expression over the message number i; senders: how many distinct senders there are.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

export function fillBenchStore({ cli, dataDir, env, account, messages, subject = "'Project update ' || i", senders = 300 }) {
  execFileSync(cli, ['--data-dir', dataDir, 'account', 'list'], { env, stdio: 'ignore' });
  const accountJson = {
    id: account, email: 'bench@example.com', account_name: 'Bench', display_name: 'Bench', provider_id: 'custom',
    auth: { type: 'password', username: 'bench' }, imap_host: '127.0.0.1', imap_port: 1, imap_security: 'tls',
    smtp_host: '127.0.0.1', smtp_port: 1, smtp_security: 'tls', archive_mailbox: 'Archive', spam_mailbox: 'Spam',
    enabled: false, created_at: '2024-01-01T00:00:00Z',
  };
  const sql = `
PRAGMA journal_mode=WAL;
BEGIN IMMEDIATE;
INSERT INTO accounts(id, email, data, created_at) VALUES ('${account}', 'bench@example.com', '${JSON.stringify(accountJson)}', '2024-01-01T00:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${messages}),
m AS (SELECT i, CASE WHEN i % 10 < 7 THEN 'INBOX' WHEN i % 10 < 9 THEN 'Archive' ELSE 'Sent' END AS mailbox FROM n)
INSERT INTO messages(id, account_id, mailbox, uid, message_id, thread_id, subject, from_name, from_address, to_addresses,
  received_at, snippet, body_text, is_read, is_flagged, category, classification_source, content_state)
SELECT '${account}:' || mailbox || ':' || i, '${account}', mailbox, i, '<m' || i || '@bench.example>', 't' || (i / 3),
  ${subject},
  'Sender ' || (i % ${senders}), 'user' || (i % ${senders}) || '@example.org', 'bench@example.com',
  strftime('%Y-%m-%dT%H:%M:%S+00:00', 1577836800 + i * 450, 'unixepoch'),
  'Notes on item ' || i || ': the figures for this week, the plan for the next and a few open questions.', '',
  CASE WHEN i % 5 = 0 THEN 0 ELSE 1 END, CASE WHEN i % 97 = 0 THEN 1 ELSE 0 END,
  CASE i % 5 WHEN 0 THEN 'people' WHEN 1 THEN 'transactions' WHEN 2 THEN 'notifications' WHEN 3 THEN 'newsletters' ELSE 'other' END,
  'user', 'complete'
FROM m;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
`;
  const t0 = performance.now();
  execFileSync('sqlite3', [path.join(dataDir, 'pelso.db')], { input: sql, env, stdio: ['pipe', 'ignore', 'inherit'] });
  return performance.now() - t0;
}
