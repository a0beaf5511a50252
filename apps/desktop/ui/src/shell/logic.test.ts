import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n/i18n';
import { en } from '../i18n/en';
import { roleForView } from '../roles';
import { MessageContentError, remoteSearchQuery, searchQuery, syncArguments, toMessageContentError } from './desktopApi';
import { decodeMenuComposeTarget } from './menu';
import { desktopNotificationRecord, loadNotificationSettings, newMailNotification, notificationClickTarget, platformSound } from './notifications';
import { readStoredRecord } from './shell';
import { isValidTarget, readComposeSeed, readReaderSeed, readerWindowLabel, windowAddress } from './windows';

class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() { return this.items.size; }
  clear() { this.items.clear(); }
  getItem(k: string) { return this.items.has(k) ? this.items.get(k)! : null; }
  key(i: number) { return [...this.items.keys()][i] ?? null; }
  removeItem(k: string) { this.items.delete(k); }
  setItem(k: string, v: string) { this.items.set(k, String(v)); }
}

function b64url(text: string): string {
  return Buffer.from(text, 'utf8').toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

describe('menu compose targets', () => {
  it('decodes an account id and a base64url address', () => {
    expect(decodeMenuComposeTarget(`compose-email-address:acc-1:${b64url('anna@example.org')}`)).toEqual({
      kind: 'compose', accountId: 'acc-1', address: 'anna@example.org',
    });
    expect(decodeMenuComposeTarget(`compose-email-address:acc-1:${b64url('josé@exämple.org')}`)?.address).toBe('josé@exämple.org');
  });
  it.each([
    ['two at signs', `compose-email-address:acc:${b64url('a@b@c')}`],
    ['empty account', `compose-email-address::${b64url('a@b.c')}`],
    ['plus in the encoding', 'compose-email-address:acc:YUBi+mM'],
    ['length 5', 'compose-email-address:acc:YUBiL'],
    ['white space', `compose-email-address:acc:${b64url('a b@c.d')}`],
    ['invalid UTF-8', `compose-email-address:acc:${Buffer.from([0x61, 0x40, 0xff]).toString('base64url')}`],
    ['another prefix', `copy-email-address:${b64url('a@b.c')}`],
  ])('yields no target for %s', (_, id) => {
    expect(decodeMenuComposeTarget(id)).toBeNull();
  });
});

describe('reader windows', () => {
  it('labels a conversation by its account and first present id', async () => {
    const label = await readerWindowLabel({ accountId: 'acc', threadId: 't1', localMessageId: 'm1' });
    expect(label).toMatch(/^reader-[0-9a-f]{32}$/);
    expect(await readerWindowLabel({ accountId: 'acc', threadId: 't1', localMessageId: 'm2', mailbox: 'Archive' })).toBe(label);
    const rfcOnly = await readerWindowLabel({ accountId: 'acc', rfcMessageId: '<x@y>' });
    const { createHash } = await import('node:crypto');
    expect(rfcOnly).toBe('reader-' + createHash('sha256').update('acc\u0000<x@y>').digest('hex').slice(0, 32));
  });
  it('validates targets', () => {
    expect(isValidTarget({ accountId: 'a', threadId: '' })).toBe(true);
    expect(isValidTarget({ accountId: '', threadId: 't' })).toBe(false);
    expect(isValidTarget({ accountId: 'a' })).toBe(false);
    expect(isValidTarget(null)).toBe(false);
  });
  it('reads a seed once and keeps it as the active seed for reloads', () => {
    const local = new MemoryStorage();
    const session = new MemoryStorage();
    local.setItem('pelso.reader-seed.k1', JSON.stringify({ target: { accountId: 'a', threadId: 't' }, focusedMessageId: 'm' }));
    const seed = readReaderSeed('?view=reader&seedKey=k1', local, session);
    expect(seed).toEqual({ target: { accountId: 'a', threadId: 't' }, focusedMessageId: 'm' });
    expect(local.getItem('pelso.reader-seed.k1')).toBeNull();
    expect(readReaderSeed('?view=reader&seedKey=k1', local, session)).toEqual(seed);
    local.setItem('pelso.reader-seed.k2', JSON.stringify({ target: { accountId: 'a' } }));
    expect(readReaderSeed('?view=reader&seedKey=k2', local, new MemoryStorage())).toBeNull();
  });
  it('builds addresses with the view first', () => {
    expect(windowAddress('settings', { accountId: 'a b' })).toBe('/?view=settings&accountId=a+b');
  });
});

describe('compose seeds', () => {
  it('takes the stored seed once, else the address, else an empty record', () => {
    const local = new MemoryStorage();
    local.setItem('pelso.compose-seed.k', JSON.stringify({ accountId: 'a', subject: 'Hi' }));
    expect(readComposeSeed('?view=compose&seedKey=k', local)).toEqual({ accountId: 'a', subject: 'Hi' });
    expect(local.getItem('pelso.compose-seed.k')).toBeNull();
    expect(readComposeSeed('?view=compose&seedKey=k', local)).toEqual({});
    expect(readComposeSeed(`?view=compose&seed=${encodeURIComponent('{"to":"x@y"}')}`, local)).toEqual({ to: 'x@y' });
    expect(readComposeSeed('?view=compose&seed=%7B', local)).toEqual({});
  });
});

describe('stored records', () => {
  it('overlays stored fields on the defaults and ignores text that does not parse', () => {
    const storage = new MemoryStorage();
    const defaults = { enabled: true, soundEnabled: true, showPreview: true };
    storage.setItem('k', '{');
    expect(readStoredRecord('k', defaults, storage)).toEqual(defaults);
    storage.setItem('k', '{"enabled":false}');
    expect(readStoredRecord('k', defaults, storage)).toEqual({ enabled: false, soundEnabled: true, showPreview: true });
    storage.setItem('pelso.notifications', '{"soundEnabled":false}');
    expect(loadNotificationSettings(storage)).toEqual({ enabled: true, soundEnabled: false, showPreview: true });
  });
});

describe('bridge arguments', () => {
  it('sends search defaults and leaves optional keys out', () => {
    expect(searchQuery({ text: 'hi' })).toEqual({
      text: 'hi', account_ids: [], from: null, unread_only: false, read_only: false, flagged_only: false, unflagged_only: false, limit: 100,
    });
    expect(remoteSearchQuery({ text: 'x' }).limit).toBe(500);
    expect(syncArguments('a', true, null)).toMatchObject({ limit: 250, full: true });
    expect(syncArguments('a', false, null)).toMatchObject({ limit: 50, full: false });
  });
  it('turns message_content rejections into content errors', () => {
    const malformed = toMessageContentError({ kind: 'malformed' });
    expect(malformed).toBeInstanceOf(MessageContentError);
    expect([malformed.kind, malformed.retryable]).toEqual(['malformed', false]);
    expect(toMessageContentError('IMAP command timed out').kind).toBe('transient');
    expect(toMessageContentError({ kind: 'gone' }).retryable).toBe(true);
  });
});

describe('strings', () => {
  const i18n = createI18n('fr', false);
  it('picks plural forms and fills placeholders', () => {
    expect(i18n.t('nav.outboxCount', { count: 0 })).toBe('0 emails sending');
    expect(i18n.t('nav.outboxCount', { count: 1 })).toBe('1 email sending');
    expect(i18n.t('inbox.threadMessages', { count: 1 })).toBe('1 message in this conversation');
    expect(i18n.t('feedback.notSpamPartial', { succeeded: 2, failed: 1 })).toBe('Moved 2 to Inbox; 1 could not be moved');
    expect(i18n.t('reader.replyCitation', { date: '<b>', sender: 'A & B' })).toBe('On <b>, A & B wrote:');
  });
  it('holds every key composed at run time', () => {
    for (const kind of ['resource_limit', 'malformed', 'undecodable', 'unsupported', 'transient'])
      expect(i18n.exists(`reader.contentError.${kind}`)).toBe(true);
    for (const state of ['connecting', 'idle', 'polling', 'retrying', 'paused'])
      expect(i18n.exists(`settings.realtime.${state}`)).toBe(true);
    for (const action of ['archive', 'spam', 'notSpam', 'trash'])
      for (const outcome of ['Success', 'Failed', 'Partial'])
        expect(i18n.exists(`feedback.${action}${outcome}`, { count: 2 })).toBe(true);
    expect(en.tray).toEqual({ open: 'Open Pelso', quit: 'Quit Pelso' });
  });
});

describe('notifications', () => {
  const t = (key: string, values?: Record<string, unknown>) => createI18n('en', false).t(key, values);
  const preview = { enabled: true, soundEnabled: true, showPreview: true };
  it('names one message by its sender and subject, or generically', () => {
    const m = { id: 'm1', account_id: 'a', thread_id: 't', from_name: '', from_address: 'x@y.z', subject: '' };
    expect(newMailNotification([m], preview, t)).toEqual({
      title: 'x@y.z', body: 'You have a new message', extra: { accountId: 'a', messageId: 'm1', threadId: 't', count: 1 },
    });
    expect(newMailNotification([m], { ...preview, showPreview: false }, t)?.title).toBe('New email');
  });
  it('counts several messages whatever the preview setting', () => {
    const m = { id: 'm', account_id: 'a' };
    expect(newMailNotification([m, m, m], preview, t)).toEqual({
      title: '3 new emails', body: '3 messages arrived while Pelso was in the background.', extra: { count: 3 },
    });
  });
  it('gives the back end only text ids and the sound when wanted', () => {
    const content = { title: 'T', body: 'B', extra: { accountId: 'a', messageId: 'm1', threadId: undefined, count: 1 } };
    expect(desktopNotificationRecord(content, preview, 'Linux x86_64')).toEqual({
      title: 'T', body: 'B', accountId: 'a', messageId: 'm1', count: 1, sound: 'message-new-instant',
    });
    expect(desktopNotificationRecord(content, { ...preview, soundEnabled: false }, 'Linux').sound).toBeUndefined();
  });
  it('opens the reader for one message and the Inbox for a summary', () => {
    expect(notificationClickTarget({ accountId: 'a', messageId: 'm1', count: 1 })).toEqual({
      kind: 'reader', target: { accountId: 'a', localMessageId: 'm1', rfcMessageId: undefined, threadId: undefined, mailbox: 'INBOX' }, focusedMessageId: 'm1',
    });
    expect(notificationClickTarget({ count: 3 })).toEqual({ kind: 'inbox', accountId: undefined });
    expect(notificationClickTarget({ accountId: 'a', count: 1 })).toEqual({ kind: 'inbox', accountId: 'a' });
    expect(notificationClickTarget({ accountId: 'a', messageId: 'm', count: '1' })).toEqual({ kind: 'inbox', accountId: 'a' });
  });
  it('chooses the platform sound', () => {
    expect([platformSound('MacIntel'), platformSound('Linux x86_64'), platformSound('Win32')]).toEqual(['Ping', 'message-new-instant', 'Default']);
  });
});

describe('window roles', () => {
  it.each([['compose', 'compose'], ['reader', 'reader'], ['settingz', 'mailbox'], [null, 'mailbox']])('%s -> %s', (view, role) => {
    expect(roleForView(view)).toBe(role);
  });
});
