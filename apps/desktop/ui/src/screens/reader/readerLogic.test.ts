import { describe, expect, it, vi } from 'vitest';
import type { MailSummary } from '../../model/conversations';
import { MessageContentError } from '../../shell/desktopApi';
import {
  BodyCache,
  defaultExpandedId,
  expansionOnFocus,
  expansionOnListChange,
  formatReaderDate,
  isSentMessage,
  readMessageBody,
  threadKey,
  visibleAttachments,
  type AttachmentInfo,
} from './readerLogic';

const msg = (id: string, extra: Partial<MailSummary> = {}): MailSummary => ({
  id, account_id: 'acc', mailbox: 'INBOX', uid: 1, thread_id: 't1', from_address: 'ann@example.org',
  received_at: '2024-03-04T09:05:00Z', is_read: true, has_attachments: false, ...extra,
});

describe('dates as the reader shows them', () => {
  it('writes the weekday, day, short month and 24-hour time, and keeps an unreadable time as it came', () => {
    const local = new Date(2024, 2, 5, 9, 5);
    expect(formatReaderDate(local.toISOString())).toBe('Tuesday 5 Mar at 09:05');
    expect(formatReaderDate('yesterday-ish')).toBe('yesterday-ish');
    expect(formatReaderDate(undefined)).toBe('');
  });
});

describe('what a message card lists', () => {
  const attachment = (id: string, presentation: string): AttachmentInfo => ({
    id, filename: `${id}.bin`, mime_type: 'application/octet-stream', size_bytes: 1, is_inline: false, presentation,
    is_potentially_unsafe: false,
  });

  it('leaves out pictures shown in the body and keeps every other presentation', () => {
    const list = ['embedded', 'downloadable', 'both', 'unknown'].map((p) => attachment(p, p));
    expect(visibleAttachments(list).map((a) => a.id)).toEqual(['downloadable', 'both', 'unknown']);
  });

  it('reads a body defensively: missing parts are empty and records without an id are dropped', () => {
    expect(readMessageBody(null)).toEqual({ body_text: '', body_html: null, unsubscribe_kind: null, attachments: [] });
    const body = readMessageBody({ body_text: 'hi', body_html: '<p>hi</p>', attachments: [attachment('a', 'both'), { filename: 'x' }, null] });
    expect(body.body_html).toBe('<p>hi</p>');
    expect(body.attachments.map((a) => a.id)).toEqual(['a']);
  });

  it('marks as sent what came from the account address in any case, but never an Outbox copy', () => {
    expect(isSentMessage(msg('1', { from_address: 'Me@Example.org' }), 'me@example.ORG')).toBe(true);
    expect(isSentMessage(msg('1', { from_address: 'me@example.org', mailbox: 'Outbox' }), 'me@example.org')).toBe(false);
    expect(isSentMessage(msg('1', { from_address: 'me@example.org' }), undefined)).toBe(false);
    expect(isSentMessage(msg('1'), 'me@example.org')).toBe(false);
  });
});

describe('which card is open', () => {
  const five = ['m1', 'm2', 'm3', 'm4', 'm5'].map((id) => msg(id));

  it('opens the focused message, else the latest', () => {
    expect(defaultExpandedId(five, 'm2')).toBe('m2');
    expect(defaultExpandedId(five, 'elsewhere')).toBe('m5');
    expect(defaultExpandedId(five, undefined)).toBe('m5');
    expect(defaultExpandedId([], undefined)).toBeUndefined();
  });

  it('keys a thread by account and thread id, or by the message id when the thread has none', () => {
    expect(threadKey(msg('m1'))).toBe('acc:t1');
    expect(threadKey(msg('m1', { thread_id: '' }))).toBe('acc:m1');
    expect(threadKey(msg('m1', { thread_id: null }))).toBe('acc:m1');
  });

  it('starts a new thread on its default, follows a new focus, and otherwise keeps the user\'s choice', () => {
    expect(expansionOnFocus(null, 'k', 'm5', undefined)).toEqual({ key: 'k', id: 'm5' });
    expect(expansionOnFocus({ key: 'old', id: 'm1' }, 'k', 'm5', undefined)).toEqual({ key: 'k', id: 'm5' });
    expect(expansionOnFocus({ key: 'k', id: 'm1' }, 'k', 'm3', 'm3')).toEqual({ key: 'k', id: 'm3' });
    expect(expansionOnFocus({ key: 'k', id: null }, 'k', 'm5', undefined)).toEqual({ key: 'k', id: null });
    expect(expansionOnFocus({ key: 'k', id: 'm2' }, 'k', 'm5', undefined)).toEqual({ key: 'k', id: 'm2' });
  });

  it('hands the expansion of a vanished message to the one now in its place, or the one before at the end', () => {
    const without = (id: string) => five.filter((m) => m.id !== id);
    expect(expansionOnListChange({ key: 'k', id: 'm3' }, five, without('m3'))).toEqual({ key: 'k', id: 'm4' });
    expect(expansionOnListChange({ key: 'k', id: 'm5' }, five, without('m5'))).toEqual({ key: 'k', id: 'm4' });
    expect(expansionOnListChange({ key: 'k', id: 'm2' }, five, without('m3'))).toEqual({ key: 'k', id: 'm2' });
    expect(expansionOnListChange({ key: 'k', id: 'gone' }, five, five.slice(1))).toEqual({ key: 'k', id: null });
    expect(expansionOnListChange({ key: 'k', id: 'm1' }, [five[0]], [])).toEqual({ key: 'k', id: null });
  });
});

describe('the body cache', () => {
  it('loads a body once however often it is asked for, and loads again after a failure', async () => {
    let fail = true;
    const load = vi.fn(async (id: string) => {
      if (fail) throw new MessageContentError('transient');
      return { body_text: `body of ${id}`, attachments: [] };
    });
    const cache = new BodyCache(load);
    await expect(cache.get('m1')).rejects.toBeInstanceOf(MessageContentError);
    fail = false;
    const [a, b] = await Promise.all([cache.get('m1'), cache.get('m1')]);
    expect(a.body_text).toBe('body of m1');
    expect(b).toBe(a);
    await cache.get('m1');
    await cache.get('m2');
    expect(load.mock.calls.map(([id]) => id)).toEqual(['m1', 'm1', 'm2']);
  });

  it('answers a peek with a body only once it has loaded, and never with a failed one', async () => {
    let fail = true;
    let release = () => {};
    const cache = new BodyCache((id: string) => {
      if (fail) return Promise.reject(new MessageContentError('transient'));
      return new Promise((resolve) => { release = () => resolve({ body_text: `body of ${id}` }); });
    });
    await expect(cache.get('m1')).rejects.toBeInstanceOf(MessageContentError);
    expect(cache.peek('m1')).toBeUndefined();
    fail = false;
    const pending = cache.get('m1');
    expect(cache.peek('m1')).toBeUndefined();
    release();
    const loaded = await pending;
    expect(cache.peek('m1')).toBe(loaded);
    expect(cache.peek('m2')).toBeUndefined();
  });
});
