import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n/i18n';
import {
  accountDraft,
  EMPTY_ACCOUNT_FORM,
  isAccountFormComplete,
  parsePort,
  setupFailure,
  withEmail,
  withPreset,
  type AccountFormState,
  type ProviderPreset,
} from './accountForm';
import {
  formFromAccount,
  isEditFormValid,
  needsAppPassword,
  rebuildEnded,
  rebuildStarted,
  saveThenFollowUp,
  updateInput,
  withConnectedAccount,
  type StoredAccount,
} from './accountSettings';
import { accountsInView, connectingStatus, lastSyncedText, shownRebuild, syncAccountsEach, syncBar, syncStatusText, withoutAccountRows } from './syncStatus';

const t = createI18n('en', false).t;

const preset = (id: string, domains: string[], security: 'tls' | 'start_tls' = 'tls'): ProviderPreset => ({
  id, name: id, domains, imap_host: `imap.${id}.test`, imap_port: 993, imap_security: security,
  smtp_host: `smtp.${id}.test`, smtp_port: 587, smtp_security: 'start_tls',
});
const presets = [preset('gmail', ['gmail.com', 'googlemail.com']), preset('fastmail', ['fastmail.com'], 'start_tls'), preset('custom', [])];

const complete = (patch: Partial<AccountFormState>): AccountFormState => ({
  ...EMPTY_ACCOUNT_FORM, email: 'me@example.org', name: 'Me', password: 'pw', presetId: 'fastmail', ...patch,
});

describe('add-account failures', () => {
  it.each([
    ['IMAP command failed: D0001 NO [AUTHENTICATIONFAILED] Authentication failed.', 'credentials', '[AUTHENTICATIONFAILED] Authentication failed.'],
    ['SMTP command failed: 535 5.7.8 Error: authentication failed', 'credentials', '535 5.7.8 Error: authentication failed'],
    ['IMAP authentication rejected: IMAP command failed: D0001 NO [AUTHENTICATIONFAILED] Authentication failed.', 'credentials',
      'IMAP authentication rejected: [AUTHENTICATIONFAILED] Authentication failed.'],
    ['Could not connect to imap.example.org:993: Connection refused', 'other', 'Could not connect to imap.example.org:993: Connection refused'],
    ['This account is already connected. Update it in Settings.', 'other', 'This account is already connected. Update it in Settings.'],
  ])('%s', (error, reason, detail) => {
    expect(setupFailure(error)).toEqual({ reason, detail });
    expect(setupFailure(new Error(error))).toEqual({ reason, detail });
  });
});

describe('add-account form', () => {
  it('detects a preset from the address only while none is chosen', () => {
    let form = withEmail(EMPTY_ACCOUNT_FORM, 'Anna@GMAIL.com', presets);
    expect(form.presetId).toBe('gmail');
    form = withEmail(form, 'anna@fastmail.com', presets);
    expect(form.presetId).toBe('gmail');
    expect(withEmail(EMPTY_ACCOUNT_FORM, 'anna@unknown.example', presets).presetId).toBeNull();
    // A domain must follow the at sign: "notgmail.com" is not gmail.com.
    expect(withEmail(EMPTY_ACCOUNT_FORM, 'anna@notgmail.com', presets).presetId).toBeNull();
  });

  it('takes the chosen preset’s transport security', () => {
    const form = withPreset(EMPTY_ACCOUNT_FORM, 'fastmail', presets);
    expect([form.imapSecurity, form.smtpSecurity]).toEqual(['start_tls', 'start_tls']);
  });

  it.each([
    ['complete', {}, true],
    ['no at sign', { email: 'me.example.org' }, false],
    ['blank name', { name: '   ' }, false],
    ['no preset', { presetId: null }, false],
    ['blank password', { password: '  ' }, false],
    ['custom without hosts', { presetId: 'custom' }, false],
    ['custom with a blank host', { presetId: 'custom', imapHost: ' ', smtpHost: 'smtp' }, true],
    ['port out of range', { imapPort: '70000' }, false],
    ['port of letters', { smtpPort: 'abc' }, false],
    ['port zero', { imapPort: '0' }, false],
    ['port at the top of the range', { imapPort: '65535' }, true],
  ])('is complete: %s', (_name, patch, expected) => {
    expect(isAccountFormComplete(complete(patch as Partial<AccountFormState>))).toBe(expected);
  });

  it('sends empty overrides as null and keeps the password’s blanks', () => {
    const draft = accountDraft(complete({ imapPort: '1993', password: '  pw' }));
    expect(draft).toMatchObject({ email: 'me@example.org', display_name: 'Me', provider_id: 'fastmail', username: null,
      imap_host: null, imap_port: 1993, smtp_port: null, archive_mailbox: null, spam_mailbox: null });
    expect(parsePort(' 465 ')).toBe(465);
  });
});

const account = (patch: Partial<StoredAccount> = {}): StoredAccount => ({
  id: 'a1', email: 'me@gmail.com', account_name: 'Me', display_name: 'Me Myself', provider_id: 'gmail',
  auth: { type: 'o_auth2', username: 'me@gmail.com' }, imap_host: 'imap', imap_port: 993, imap_security: 'tls',
  smtp_host: 'smtp', smtp_port: 465, smtp_security: 'tls', archive_mailbox: 'Archive', spam_mailbox: 'Junk', ...patch,
});

describe('accounts settings', () => {
  it('asks for an app password only for a paused OAuth Gmail account', () => {
    const paused = [{ accountId: 'a1', state: 'paused', retryAt: null, errorKind: 'authentication' }];
    expect(needsAppPassword(account(), paused)).toBe(true);
    expect(needsAppPassword(account(), [])).toBe(false);
    expect(needsAppPassword(account({ auth: { type: 'password' } }), paused)).toBe(false);
    expect(needsAppPassword(account({ provider_id: 'fastmail' }), paused)).toBe(false);
  });

  it.each([
    ['as stored', {}, false, true],
    ['empty account name', { accountName: ' ' }, false, false],
    ['port zero', { imapPort: '0' }, false, false],
    ['port above the range', { smtpPort: '65536' }, false, false],
    ['app password needed and missing', {}, true, false],
    ['app password given', { password: 'x' }, true, true],
  ])('form validity: %s', (_n, patch, appPassword, expected) => {
    expect(isEditFormValid({ ...formFromAccount(account()), ...patch }, appPassword)).toBe(expected);
  });

  it('saves ports as numbers and the password as typed', () => {
    expect(updateInput('a1', { ...formFromAccount(account()), password: ' new' })).toMatchObject({ id: 'a1', imapPort: 993, smtpPort: 465, password: ' new' });
  });

  it('appends a connected account once', () => {
    const list = withConnectedAccount([account(), account({ id: 'a2' })], account({ email: 'new@x' }));
    expect(list.map((a) => a.id)).toEqual(['a2', 'a1']);
  });

  it('keeps re-index progress per account and a failure with its reason', () => {
    let map = rebuildStarted({}, 'a1', { phase: 'connecting', completed: 0, total: null });
    map = rebuildStarted(map, 'a2', { phase: 'downloading', completed: 5, total: 10 });
    map = rebuildEnded(map, 'a1', null);
    expect(map.a1).toBeUndefined();
    expect(map.a2.progress?.completed).toBe(5);
    map = rebuildEnded(map, 'a2', 'authentication failed');
    expect(map.a2).toEqual({ running: false, progress: null, failure: 'authentication failed' });
  });
});

describe('sync status', () => {
  const status = (phase: string, completed: number, total: number | null) => ({ phase, completed, total, accountEmail: 'me@x.org' });
  it.each([
    ['connecting', 0, null, 'Connecting to me@x.org…'],
    ['downloading', 3, 0, 'Preparing your messages…'],
    ['downloading', 3, 7, 'Indexing message 3 of 7…'],
    ['complete', 10, 10, 'Finishing up…'],
    ['mystery', 0, null, undefined],
  ])('%s %s/%s', (phase, completed, total, text) => {
    expect(syncStatusText(t, status(phase, completed, total))).toBe(text);
  });

  it('animates the bar until a determinate completion', () => {
    expect(syncBar(status('downloading', 3, 0))).toEqual({ value: 100, animated: true });
    expect(syncBar(status('complete', 10, 10))).toEqual({ value: 100, animated: false });
    expect(syncBar(status('complete', 10, null))).toEqual({ value: 100, animated: true });
    expect(syncBar(status('downloading', 30, 20)).value).toBe(100);
  });

  it('reads the last sync time', () => {
    const now = new Date(2026, 11, 15, 18, 0);
    expect(lastSyncedText(t, 'not a time', now)).toBe('Not synced yet');
    expect(lastSyncedText(t, null, now)).toBe('Not synced yet');
    expect(lastSyncedText(t, new Date(2026, 11, 15, 9, 5).toISOString(), now)).toBe('Last synced today at 09:05');
    expect(lastSyncedText(t, new Date(2026, 11, 14, 9, 5).toISOString(), now)).toBe('Last synced Mon 14 Dec at 09:05');
  });

  it('shows the re-index of an account in the list, under its address, never under its id', () => {
    const progress = (accountId: string) => ({ accountId, phase: 'downloading', completed: 4, total: 9 });
    const accounts = [{ id: 'a-1', email: 'a@x.org' }, { id: 'b-2', email: 'b@x.org' }];
    expect(shownRebuild({}, accounts)).toBeNull();
    // The new account's index runs before the window has loaded it.
    expect(shownRebuild({ 'c-3': progress('c-3') }, accounts)).toBeNull();
    expect(shownRebuild({ 'c-3': progress('c-3'), 'b-2': progress('b-2') }, accounts)).toEqual({
      phase: 'downloading', completed: 4, total: 9, accountEmail: 'b@x.org', accountIndex: 1, accountCount: 1,
    });
    expect(syncStatusText(t, shownRebuild({ 'a-1': { ...progress('a-1'), phase: 'connecting' } }, accounts)!)).toBe('Connecting to a@x.org…');
  });

  it('syncs every account and reports the failures together', async () => {
    const accounts = [{ id: '1', email: 'a' }, { id: '2', email: 'b' }, { id: '3', email: 'c' }];
    const seen: string[] = [];
    const out = await syncAccountsEach(accounts, async (a) => {
      seen.push(a.id);
      if (a.id === '1') throw new Error('refused');
      return a.id;
    });
    expect(seen).toEqual(['1', '2', '3']);
    expect(out.results).toEqual(['2', '3']);
    expect(out.failures.map((f) => f.account.id)).toEqual(['1']);
  });

  it('syncs the accounts in view, each announced as connecting with its place among them', () => {
    const accounts = [{ id: '1', email: 'a@x' }, { id: '2', email: 'b@x' }, { id: '3', email: 'c@x' }];
    expect(accountsInView(accounts, ['2'])).toEqual([accounts[1]]);
    expect(accountsInView(accounts, ['3', '1']).map((a) => a.id)).toEqual(['1', '3']);
    const first = connectingStatus(accounts[0], 0, 2);
    expect(first).toEqual({ phase: 'connecting', completed: 0, total: null, accountEmail: 'a@x', accountIndex: 1, accountCount: 2 });
    expect(syncStatusText(t, first)).toBe('Connecting to a@x…');
  });

  it('takes a re-indexed account’s rows out of the list and leaves the others', () => {
    const row = (id: string, account: string) => ({ id, latest: { account_id: account } });
    const list = { conversations: [row('c1', 'a'), row('c2', 'b'), row('c3', 'a')], loading: false };
    expect(withoutAccountRows(list, 'a').conversations.map((c) => c.id)).toEqual(['c2']);
    expect(withoutAccountRows(list, 'zz')).toBe(list);
  });
});

describe('saveThenFollowUp', () => {
  it('reports only a failed save; a failed announcement after it is logged and the window still closes', async () => {
    const warned: unknown[] = [];
    const steps: string[] = [];
    const saved = await saveThenFollowUp(
      async () => ({ id: 'acc-1' }),
      [
        async () => {
          steps.push('announce');
          throw new Error('Event account-connected to settings not allowed by ACL');
        },
        async (account) => steps.push(`close after ${account.id}`),
      ],
      (_message, error) => warned.push(error),
    );
    expect(saved).toEqual({ id: 'acc-1' });
    expect(steps).toEqual(['announce', 'close after acc-1']);
    expect(warned).toHaveLength(1);

    const followed: string[] = [];
    await expect(
      saveThenFollowUp(async () => Promise.reject('Could not connect'), [async () => followed.push('announce')], () => {}),
    ).rejects.toBe('Could not connect');
    expect(followed).toEqual([]);
  });
});
