// @vitest-environment jsdom
import { MantineProvider } from '@mantine/core';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createI18n } from '../../i18n/i18n';
import type { MailConversation, MailSummary } from '../../model/conversations';
import { WINDOW_ADOPTED_EVENT } from '../../shell/windows';
import { ReaderWindow } from './ReaderWindow';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: Record<string, unknown>) => unknown;

// The shell as the reader window sees it: commands answered by the test, events recorded.
class FakeShell {
  calls: [string, Record<string, unknown>][] = [];
  sent: [string, string, unknown][] = [];
  listeners = new Map<string, (e: { event: string; id: number; payload: unknown }) => void>();
  // Times the page told the shell it waits, without a seed, to be handed out.
  waiting = 0;
  constructor(private readonly handlers: Record<string, Handler>) {}
  install() {
    window.__PELSO__ = {
      label: 'reader-0123',
      invoke: async (cmd, args = {}) => {
        this.calls.push([cmd, args]);
        const handler = this.handlers[cmd];
        if (!handler) throw new Error(`unexpected command ${cmd}`);
        return handler(args);
      },
      listen: async (event, handler) => {
        this.listeners.set(event, handler);
        return () => this.listeners.delete(event);
      },
      emitTo: async (target, event, payload) => {
        this.sent.push([target, event, payload]);
      },
      Channel: class {
        id = 1;
      },
      __waitingForSeed: () => {
        this.waiting += 1;
      },
    };
  }
  called(cmd: string) {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }
}

const summary = (id: string, extra: Partial<MailSummary> = {}): MailSummary => ({
  id, account_id: 'acc', mailbox: 'INBOX', uid: Number(id.slice(1)), thread_id: 'th', from_address: 'ann@example.org',
  from_name: 'Ann', subject: 'Garden plans', snippet: `snippet ${id}`, received_at: '2024-01-01T10:00:00Z',
  is_read: false, has_attachments: false, ...extra,
});
const conversationOf = (messages: MailSummary[]): MailConversation => ({
  id: 'c', accountId: 'acc', threadId: 'th', messages, sourceMessages: messages, latest: messages[messages.length - 1],
  unread: messages.some((m) => !m.is_read), hasAttachments: false, participants: [],
});

let root: Root | undefined;
async function render() {
  const host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      createElement(I18nextProvider, { i18n: createI18n('en') },
        createElement(MantineProvider, null, createElement(ReaderWindow))),
    );
  });
  return host;
}
const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 20)); });
const twoFrames = () => act(async () => { await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); });

function openWithSeed(seed: unknown) {
  localStorage.setItem('pelso.reader-seed.k1', JSON.stringify(seed));
  window.history.replaceState({}, '', '/?view=reader&seedKey=k1');
}

beforeEach(() => {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, onchange: null, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = undefined;
  document.body.replaceChildren();
  delete window.__PELSO__;
});

describe('the reader window', () => {
  it('shows the conversation, opens the focused message, marks the unread ones read and tells the mailbox which succeeded', async () => {
    const messages = [summary('m1', { is_read: true }), summary('m2'), summary('m3')];
    const shell = new FakeShell({
      accounts: () => [{ id: 'acc', email: 'me@example.org' }],
      conversation_for_target: () => conversationOf(messages),
      set_message_read: (a) => {
        if (a.messageId === 'm3') throw 'Message is no longer available in this mailbox';
        return null;
      },
      message_content: (a) => ({ body_text: `Body of ${String(a.messageId)}`, body_html: null, attachments: [] }),
      'plugin:dialog|message': () => 'Ok',
    });
    shell.install();
    openWithSeed({ target: { accountId: 'acc', localMessageId: 'm2', mailbox: 'INBOX' }, focusedMessageId: 'm2' });
    const host = await render();
    await settle();

    expect(shell.called('conversation_for_target')).toEqual([{ target: { accountId: 'acc', localMessageId: 'm2', mailbox: 'INBOX' } }]);
    const cards = [...host.querySelectorAll('.thread-message')];
    expect(cards.map((c) => [c.getAttribute('data-message-id'), c.classList.contains('thread-message-expanded')])).toEqual([
      ['m1', false], ['m2', true], ['m3', false],
    ]);
    expect(host.querySelector('.thread-message-expanded .message-body')!.textContent).toBe('Body of m2');
    expect(shell.called('message_content')).toEqual([{ messageId: 'm2' }]);
    expect(shell.called('set_message_read').map((a) => a.messageId).sort()).toEqual(['m2', 'm3']);
    expect(shell.sent).toEqual([['main', 'reader-window-mutated', { accountId: 'acc', threadId: 'th', messageIds: ['m2'], mutation: 'read' }]]);
    // A window opened with its seed is no spare: it never tells the shell it waits for one.
    await twoFrames();
    expect(shell.waiting).toBe(0);
    expect(shell.called('plugin:dialog|message')).toEqual([
      { title: 'Something went wrong', message: 'Message is no longer available in this mailbox', kind: 'error' },
    ]);
    expect(shell.called('plugin:window|close')).toEqual([]);
    expect(document.title).toBe('Garden plans');
    // A reload of the window reopens the same conversation from the session's active seed.
    expect(JSON.parse(sessionStorage.getItem('pelso.reader-active-seed')!).focusedMessageId).toBe('m2');

    // Opening the first card loads its body once and folds the other.
    await act(async () => (host.querySelector('.thread-message-collapsed .thread-message-summary') as HTMLButtonElement).click());
    await settle();
    expect(host.querySelector('.thread-message-expanded')!.getAttribute('data-message-id')).toBe('m1');
    await act(async () => (host.querySelector('[data-message-id="m2"] .thread-message-summary') as HTMLButtonElement).click());
    await settle();
    expect(shell.called('message_content').map((a) => a.messageId)).toEqual(['m2', 'm1']);
  });

  // A spare reader window: its page opened with no seed, one message behind the conversation it will be given.
  async function renderSpareReader() {
    const messages = [summary('m1', { is_read: true })];
    const shell = new FakeShell({
      accounts: () => [{ id: 'acc', email: 'me@example.org' }],
      conversation_for_target: () => conversationOf(messages),
      message_content: (a) => ({ body_text: `Body of ${String(a.messageId)}`, body_html: null, attachments: [] }),
    });
    shell.install();
    window.history.replaceState({}, '', '/?view=reader');
    const host = await render();
    await settle();
    return { shell, host };
  }

  it('waits without a seed until the shell hands the window out, then opens the seed its new address names', async () => {
    const { shell, host } = await renderSpareReader();
    await twoFrames();
    expect(shell.calls).toEqual([]);
    expect(host.querySelector('.reader-window')!.getAttribute('data-has-seed')).toBe('false');
    expect(shell.waiting).toBe(1);
    // While it waits it has drawn the reader once out of sight, from made-up messages: nothing was asked of
    // the back end for them, and nothing of them is there for assistive technology.
    const warm = host.querySelector('.reader-window-warmup')!;
    expect(warm.getAttribute('aria-hidden')).toBe('true');
    expect(warm.querySelectorAll('.thread-message-expanded .message-body')).toHaveLength(1);
    expect(warm.querySelectorAll('.thread-message-expanded .html-message')).toHaveLength(1);

    // What the shell's hand-over does in the page: the seed's address, then the event.
    openWithSeed({ target: { accountId: 'acc', threadId: 'th' }, focusedMessageId: 'm1' });
    await act(async () => { window.dispatchEvent(new Event(WINDOW_ADOPTED_EVENT)); });
    await settle();
    expect(shell.called('conversation_for_target')).toEqual([{ target: { accountId: 'acc', threadId: 'th' } }]);
    expect(host.querySelector('.reader-window-warmup')).toBeNull();
    expect([...host.querySelectorAll('.thread-message-expanded .message-body')].map((b) => b.textContent)).toEqual(['Body of m1']);
    expect(localStorage.getItem('pelso.reader-seed.k1')).toBeNull();
    expect(JSON.parse(sessionStorage.getItem('pelso.reader-active-seed')!).target.threadId).toBe('th');
    // A second hand-over event changes nothing: the window keeps its seed.
    await act(async () => { window.dispatchEvent(new Event(WINDOW_ADOPTED_EVENT)); });
    await settle();
    await twoFrames();
    expect(shell.called('conversation_for_target')).toHaveLength(1);
    expect(shell.waiting).toBe(1);
  });

  it('handed out before its seed has reached its storage, waits for the seed to arrive and then opens it', async () => {
    const { shell, host } = await renderSpareReader();

    // The address names the seed, but the asking page's write has not reached this page yet.
    window.history.replaceState({}, '', '/?view=reader&seedKey=k1');
    await act(async () => { window.dispatchEvent(new Event(WINDOW_ADOPTED_EVENT)); });
    await settle();
    expect(shell.calls).toEqual([]);
    expect(host.querySelector('.reader-window')!.getAttribute('data-has-seed')).toBe('false');

    const seed = JSON.stringify({ target: { accountId: 'acc', threadId: 'th' }, focusedMessageId: 'm1' });
    localStorage.setItem('pelso.reader-seed.k1', seed);
    await act(async () => { window.dispatchEvent(new StorageEvent('storage', { key: 'pelso.reader-seed.k1', newValue: seed })); });
    await settle();
    expect(shell.called('conversation_for_target')).toEqual([{ target: { accountId: 'acc', threadId: 'th' } }]);
    expect(host.querySelector('.thread-message-expanded .message-body')!.textContent).toBe('Body of m1');
    expect(localStorage.getItem('pelso.reader-seed.k1')).toBeNull();
  });

  it("starts the opened message's body with the conversation and shows it without asking again", async () => {
    const messages = [summary('m1', { is_read: true }), summary('m2', { is_read: true })];
    let answer: (c: MailConversation) => void = () => {};
    const shell = new FakeShell({
      accounts: () => [{ id: 'acc', email: 'me@example.org' }],
      conversation_for_target: () => new Promise<MailConversation>((resolve) => { answer = resolve; }),
      message_content: (a) => ({ body_text: `Body of ${String(a.messageId)}`, body_html: null, attachments: [] }),
    });
    shell.install();
    // Without a focused message the window opens on the newest, known only with the conversation.
    for (const [seed, opened, early] of [
      [{ target: { accountId: 'acc', threadId: 'th' }, focusedMessageId: 'm1' }, 'm1', [{ messageId: 'm1' }]],
      [{ target: { accountId: 'acc', localMessageId: 'm1' } }, 'm2', []],
    ] as const) {
      shell.calls = [];
      openWithSeed(seed);
      const host = await render();
      await settle();
      // The conversation is still on its way.
      expect(host.querySelector('.thread-message')).toBeNull();
      expect(shell.called('message_content')).toEqual(early);
      await act(async () => answer(conversationOf(messages)));
      await settle();
      expect(host.querySelector('.thread-message-expanded')!.getAttribute('data-message-id')).toBe(opened);
      expect(host.querySelector('.thread-message-expanded .message-body')!.textContent).toBe(`Body of ${opened}`);
      expect(shell.called('message_content')).toEqual([{ messageId: opened }]);
      await act(async () => root?.unmount());
      root = undefined;
    }
  });

  it('tells the mailbox and closes itself when the conversation is gone or cannot load', async () => {
    for (const found of [() => null, () => { throw 'database is locked'; }]) {
      const shell = new FakeShell({
        accounts: () => [],
        conversation_for_target: found,
        'plugin:dialog|message': () => 'Ok',
        'plugin:window|close': () => null,
      });
      shell.install();
      openWithSeed({ target: { accountId: 'acc', threadId: 'gone' } });
      await render();
      await settle();
      expect(shell.called('plugin:dialog|message')).toHaveLength(1);
      expect(shell.sent).toEqual([['main', 'reader-window-failed', { accountId: 'acc' }]]);
      // Its own window, by its own label: the shell closes no other.
      expect(shell.called('plugin:window|close')).toEqual([{ label: 'reader-0123' }]);
      await act(async () => root?.unmount());
      root = undefined;
    }
  });

  it('loads a newer seed sent to the window, keeps it as the active seed, and drops invalid ones', async () => {
    const shell = new FakeShell({
      accounts: () => [{ id: 'acc', email: 'me@example.org' }],
      conversation_for_target: (a) => {
        const target = a.target as { threadId?: string };
        return conversationOf([summary(target.threadId === 'second' ? 'm9' : 'm1', { is_read: true, thread_id: target.threadId })]);
      },
      message_content: () => ({ body_text: 'Hello', body_html: null, attachments: [] }),
    });
    shell.install();
    openWithSeed({ target: { accountId: 'acc', threadId: 'first' } });
    const host = await render();
    await settle();
    expect(host.querySelector('.thread-message')!.getAttribute('data-message-id')).toBe('m1');
    const deliver = shell.listeners.get('reader-target')!;
    await act(async () => deliver({ event: 'reader-target', id: 1, payload: { target: { accountId: '' , threadId: 'x' } } }));
    await settle();
    expect(shell.called('conversation_for_target')).toHaveLength(1);
    await act(async () => deliver({ event: 'reader-target', id: 2, payload: { target: { accountId: 'acc', threadId: 'second' } } }));
    await settle();
    expect(host.querySelector('.thread-message')!.getAttribute('data-message-id')).toBe('m9');
    expect(JSON.parse(sessionStorage.getItem('pelso.reader-active-seed')!)).toEqual({ target: { accountId: 'acc', threadId: 'second' } });
  });

  it('archives the Inbox copies, reports what moved, and on a refusal reloads and stays open', async () => {
    const messages = [summary('m1', { is_read: true }), summary('m2', { is_read: true }), summary('m3', { is_read: true, mailbox: 'Sent' })];
    let loads = 0;
    const shell = new FakeShell({
      accounts: () => [{ id: 'acc', email: 'me@example.org' }],
      conversation_for_target: () => (++loads === 1 ? conversationOf(messages) : conversationOf([messages[1], messages[2]])),
      apply_mailbox_action: (a) => {
        if (a.uid === 2) throw 'connection reset';
        return null;
      },
      message_content: () => ({ body_text: 'Hello', body_html: null, attachments: [] }),
      'plugin:dialog|message': () => 'Ok',
      'plugin:window|close': () => null,
    });
    shell.install();
    openWithSeed({ target: { accountId: 'acc', threadId: 'th', mailbox: 'INBOX' } });
    const host = await render();
    await settle();
    await act(async () => (host.querySelector('.reader-archive') as HTMLButtonElement).click());
    await settle();
    expect(shell.called('apply_mailbox_action')).toEqual([
      { accountId: 'acc', mailbox: 'INBOX', uid: 1, action: 'archive' },
      { accountId: 'acc', mailbox: 'INBOX', uid: 2, action: 'archive' },
    ]);
    expect(shell.sent).toEqual([['main', 'reader-window-mutated', { accountId: 'acc', threadId: 'th', messageIds: ['m1'], mutation: 'archive' }]]);
    expect(shell.called('plugin:dialog|message')).toEqual([{ title: 'Something went wrong', message: 'connection reset', kind: 'error' }]);
    expect(shell.called('plugin:window|close')).toEqual([]);
    expect([...host.querySelectorAll('.thread-message')].map((c) => c.getAttribute('data-message-id'))).toEqual(['m2', 'm3']);
  });

  it('closes after a move in which every copy went, counting a twin copy already gone as moved', async () => {
    const inbox = summary('m1', { is_read: true, message_id: '<same@x>' });
    const allMail = summary('m2', { is_read: true, message_id: '<same@x>', mailbox: 'INBOX' });
    const shell = new FakeShell({
      accounts: () => [],
      conversation_for_target: () => conversationOf([inbox, allMail]),
      apply_mailbox_action: (a) => {
        if (a.uid === 2) throw 'Message is no longer available in this mailbox';
        return null;
      },
      message_content: () => ({ body_text: 'Hello', body_html: null, attachments: [] }),
      'plugin:window|close': () => null,
    });
    shell.install();
    openWithSeed({ target: { accountId: 'acc', threadId: 'th' } });
    const host = await render();
    await settle();
    await act(async () => (host.querySelector('.reader-trash') as HTMLButtonElement).click());
    await settle();
    expect(shell.sent).toEqual([['main', 'reader-window-mutated', { accountId: 'acc', threadId: 'th', messageIds: ['m1', 'm2'], mutation: 'trash' }]]);
    expect(shell.called('plugin:window|close')).toHaveLength(1);
  });

  it('keeps a message whose permanent deletion the server refused, and drops it once one succeeds', async () => {
    const messages = [summary('m1', { is_read: true }), summary('m2', { is_read: true })];
    let refuse = true;
    const shell = new FakeShell({
      accounts: () => [],
      conversation_for_target: () => conversationOf(messages),
      apply_mailbox_action: () => {
        if (refuse) throw 'permanent deletion requires IMAP UIDPLUS support';
        return null;
      },
      message_content: () => ({ body_text: 'Hello', body_html: null, attachments: [] }),
      'plugin:dialog|message': (a) => a.okLabel ?? 'Ok',
    });
    shell.install();
    openWithSeed({ target: { accountId: 'acc', threadId: 'th' } });
    const host = await render();
    await settle();
    const ids = () => [...host.querySelectorAll('.thread-message')].map((c) => c.getAttribute('data-message-id'));
    const shiftDelete = () => act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', shiftKey: true })));
    await shiftDelete();
    await settle();
    const asked = shell.called('plugin:dialog|message');
    expect(asked[0]).toMatchObject({ title: 'Permanently delete this message?', okLabel: 'Permanently delete' });
    expect(shell.called('apply_mailbox_action')).toEqual([{ accountId: 'acc', mailbox: 'INBOX', uid: 2, action: 'delete' }]);
    expect(ids()).toEqual(['m1', 'm2']);
    expect(shell.sent).toEqual([]);
    refuse = false;
    await shiftDelete();
    await settle();
    expect(ids()).toEqual(['m1']);
    expect(shell.sent).toEqual([['main', 'reader-window-mutated', { accountId: 'acc', threadId: 'th', messageIds: ['m2'], mutation: 'delete' }]]);
  });

  it('offers the sender clean-up after an unsubscribe and shows its partial outcome in the error tone', async () => {
    const messages = [summary('m1', { is_read: true, from_address: 'News@List.example' }), summary('m2', { is_read: true, unsubscribe_kind: 'one_click' })];
    const shell = new FakeShell({
      accounts: () => [],
      conversation_for_target: () => conversationOf(messages),
      unsubscribe_message: () => ({ kind: 'completed', cleanupTarget: { accountId: 'acc', senderName: 'News', senderAddress: ' news@list.example' } }),
      trash_messages_from_sender: () => ({ matched: 5, moved: 3, failed: 2 }),
      message_content: () => ({ body_text: 'Hello', body_html: null, unsubscribe_kind: 'one_click', attachments: [] }),
    });
    shell.install();
    openWithSeed({ target: { accountId: 'acc', threadId: 'th' } });
    const host = await render();
    await settle();
    await act(async () => (host.querySelector('.reader-unsubscribe') as HTMLButtonElement).click());
    await settle();
    expect(host.querySelector('.action-status-message')!.textContent).toBe('Unsubscribe request sent.');
    await act(async () => (host.querySelector('.action-status-action') as HTMLButtonElement).click());
    await settle();
    expect(shell.called('trash_messages_from_sender')).toEqual([{ accountId: 'acc', senderAddress: ' news@list.example' }]);
    expect(host.querySelector('.action-status')!.getAttribute('data-tone')).toBe('error');
    expect(host.querySelector('.action-status-message')!.textContent).toBe('Moved 3 of 5 emails to Trash; 2 could not be moved');
    expect(shell.sent.map(([, , p]) => (p as { mutation: string }).mutation)).toEqual(['unsubscribe', 'trash']);
    expect((shell.sent[1][2] as { messageIds: string[] }).messageIds).toEqual(['m1']);
  });
});
