// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { groupConversations, type MailConversation, type MailSummary } from './conversations';
import { emptySmartSections, initialListState, type SmartSectionState } from './listLoading';
import {
  categorySectionOf,
  currentConversation,
  firstStartStep,
  followActive,
  isTypingTarget,
  keyboardShortcutsText,
  listDateText,
  mailboxTitle,
  readerTarget,
  scopeOf,
  sectionsAsShown,
  shortcutFor,
  smartConversations,
  snippetText,
  storedListView,
  withoutExitedConversation,
  type KeptSmartConversation,
} from './mailboxView';
import { copiesToMark, withFailedMarksRestored, withMarked } from './readMarks';

function msg(id: string, patch: Partial<MailSummary> = {}): MailSummary {
  return {
    id, account_id: 'acc', mailbox: 'INBOX', uid: 1, message_id: `<${id}@x>`, thread_id: id, from_name: null,
    from_address: 'a@x', received_at: '2026-03-01T10:00:00Z', is_read: true, has_attachments: false, ...patch,
  };
}
const conv = (id: string, day = 1, patch: Partial<MailSummary> = {}): MailConversation =>
  groupConversations([msg(id, { received_at: `2026-03-${String(day).padStart(2, '0')}T10:00:00Z`, ...patch })])[0];
const ids = (list: { id: string }[]) => list.map((c) => c.id);
const t = (key: string, o?: Record<string, unknown>) => (o ? `${key}${JSON.stringify(o)}` : key);
const sections = (fill: Partial<Record<SmartSectionState['id'], MailConversation[]>>): SmartSectionState[] =>
  emptySmartSections().map((s) => ({ ...s, threads: fill[s.id] ?? [] }));

describe('scope and title', () => {
  const accounts = [{ id: 'a', email: 'a@x', account_name: 'Work' }, { id: 'b', email: 'b@x', account_name: '' }];
  it('is the selected account alone, else every account in order; a vanished selection means all', () => {
    expect(scopeOf(accounts, null)).toEqual(['a', 'b']);
    expect(scopeOf(accounts, 'b')).toEqual(['b']);
    expect(scopeOf(accounts, 'gone')).toEqual(['a', 'b']);
    expect(scopeOf([], null)).toEqual([]);
  });
  it.each([
    ['INBOX', accounts[0], 'Work'],
    ['INBOX', accounts[1], 'b@x'],
    ['INBOX', undefined, 'nav.inbox'],
    ['', undefined, 'nav.allMail'],
    ['unread', accounts[0], 'nav.unread'],
    ['starred', undefined, 'nav.starred'],
    ['Sent', accounts[0], 'Sent'],
    ['Outbox', undefined, 'Outbox'],
  ])('view "%s" is titled', (view, account, title) => {
    expect(mailboxTitle(t, view, account)).toBe(title);
  });
  it.each([[null, 'smart'], ['', 'smart'], ['list', 'list'], ['smart', 'smart'], ['bogus', 'smart']])('stored view %s reads as %s', (v, view) => {
    expect(storedListView({ getItem: () => v })).toBe(view);
  });
});

describe('smart sections kept while read', () => {
  it('adds a kept conversation to its own section only, in date order, once', () => {
    const p1 = conv('p1', 5);
    const read = conv('r', 3);
    const kept = new Map<string, KeptSmartConversation>([['acc:r', { sectionId: 'people', thread: read }]]);
    const shown = sectionsAsShown(sections({ people: [p1, conv('p2', 1)], seen: [conv('s', 2)] }), kept);
    expect(ids(shown.find((s) => s.id === 'people')!.threads)).toEqual(['acc:p1', 'acc:r', 'acc:p2']);
    expect(ids(shown.find((s) => s.id === 'seen')!.threads)).toEqual(['acc:s']);
    // Still listed by the page: not doubled.
    const again = sectionsAsShown(sections({ people: [p1, read] }), kept);
    expect(ids(again.find((s) => s.id === 'people')!.threads)).toEqual(['acc:p1', 'acc:r']);
  });
  it('finds category sections only, and the exit leaves "starred" and "seen" alone', () => {
    const c = conv('c');
    const s = sections({ starred: [c], newsletters: [c], seen: [c] });
    expect(categorySectionOf(s, 'acc:c')).toBe('newsletters');
    expect(categorySectionOf(sections({ starred: [c], seen: [c] }), 'acc:c')).toBeUndefined();
    const after = withoutExitedConversation(s, 'acc:c');
    expect(after.map((x) => x.threads.length)).toEqual([1, 0, 0, 0, 0, 0, 1]);
  });
  it('lists the sections\' conversations in section order', () => {
    const s = sections({ seen: [conv('s')], starred: [conv('f')], people: [conv('p')] }).reverse();
    expect(ids(smartConversations(s))).toEqual(['acc:f', 'acc:p', 'acc:s']);
  });
});

describe('the reading pane\'s conversation', () => {
  const two = groupConversations([msg('m1', { thread_id: 't' }), msg('m2', { thread_id: 't', received_at: '2026-03-02T10:00:00Z' })])[0];
  it('is the visible one holding the active message, else the active one when it holds it', () => {
    const other = conv('o');
    expect(currentConversation([other, two], msg('m1', { thread_id: 't' }), null)?.id).toBe('acc:t');
    expect(currentConversation([other], msg('m1', { thread_id: 't' }), two)?.id).toBe('acc:t');
    expect(currentConversation([other], msg('zz', { thread_id: 'nope' }), two)).toBeNull();
    expect(currentConversation([other, two], null, two)).toBeNull();
  });
  it('follows a reloaded list: same id, else same Message-ID, else the latest', () => {
    const reloaded = groupConversations([msg('m1b', { thread_id: 't', message_id: '<M1@X>' }), msg('m3', { thread_id: 't', received_at: '2026-03-09T10:00:00Z' })]);
    expect(followActive(reloaded, msg('m1', { thread_id: 't' }))?.message.id).toBe('m1b');
    expect(followActive(reloaded, msg('gone', { thread_id: 't', message_id: null }))?.message.id).toBe('m3');
    expect(followActive([conv('o')], msg('m1', { thread_id: 't' }))).toBeNull();
  });
  it('opens a reader window on the latest message with the thread and the view', () => {
    expect(readerTarget(two, 'Archive')).toEqual({
      target: { accountId: 'acc', localMessageId: 'm2', rfcMessageId: '<m2@x>', threadId: 't', mailbox: 'Archive' },
      focusedMessageId: 'm2',
    });
    const bare = conv('solo', 1, { message_id: null, thread_id: null });
    expect(readerTarget(bare, '').target).toEqual({ accountId: 'acc', localMessageId: 'solo', threadId: undefined, mailbox: '' });
  });
});

describe('row texts', () => {
  it.each([
    ['plain\r\ntext\rhere', 'plain text here'],
    ['a &lt;b&gt; c', 'a <b> c'],
    ['<p>One</p><p>Two</p><script>bad()</script><style>p{}</style>', 'One Two'],
    ['line<br>break', 'line break'],
    ['x\u0007y \t\n z', 'x y z'],
    ['5 < 6 and 7 > 3', '5 < 6 and 7 > 3'],
    ['<!-- note -->kept', 'kept'],
    ['', ''],
  ])('snippet %j shows %j', (input, shown) => {
    expect(snippetText(input)).toBe(shown);
  });
  it('dates today by the hour, this year by the day, older years with the year', () => {
    const now = new Date(2026, 5, 15, 18, 0);
    expect(listDateText(new Date(2026, 5, 15, 9, 5).toISOString(), now)).toBe('09:05');
    expect(listDateText(new Date(2026, 0, 3, 9, 5).toISOString(), now)).toBe('Jan 3');
    expect(listDateText(new Date(2024, 11, 25, 9, 5).toISOString(), now)).toBe('Dec 25, 24');
    expect(listDateText('not a date', now)).toBe('');
  });
});

describe('keyboard', () => {
  const key = (k: string, mods: Partial<{ meta: boolean; ctrl: boolean; shift: boolean; alt: boolean }> = {}) =>
    shortcutFor({ key: k, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt });
  it.each([
    ['f', { ctrl: true }, 'search'],
    ['k', { meta: true }, 'search'],
    ['/', {}, 'search'],
    ['n', { ctrl: true }, 'compose'],
    ['c', {}, 'compose'],
    [',', { meta: true }, 'settings'],
    ['r', { ctrl: true }, 'reply'],
    ['F', { ctrl: true, shift: true }, 'forward'],
    ['e', {}, 'archive'],
    ['!', { shift: true }, 'spam'],
    ['1', { shift: true }, 'spam'],
    ['1', {}, null],
    ['C', { shift: true }, null],
    ['x', {}, null],
    ['r', {}, null],
    ['n', { ctrl: true, alt: true }, null],
    ['N', { ctrl: true, shift: true }, null],
  ] as const)('%s with %j is %s', (k, mods, command) => {
    expect(key(k, mods)).toBe(command);
  });
  it('never fires from fields or editable content', () => {
    expect(isTypingTarget(document.createElement('input'))).toBe(true);
    expect(isTypingTarget(document.createElement('textarea'))).toBe(true);
    expect(isTypingTarget(document.createElement('select'))).toBe(true);
    expect(isTypingTarget({ tagName: 'DIV', isContentEditable: true } as unknown as EventTarget)).toBe(true);
    expect(isTypingTarget(document.createElement('button'))).toBe(false);
    expect(isTypingTarget(null)).toBe(false);
  });
  it('lists eight shortcuts with the menu symbols on a Mac', () => {
    const lines = keyboardShortcutsText(t, 'MacIntel').split('\n');
    expect(lines).toHaveLength(8);
    expect(lines[0]).toBe('⌘N  shortcuts.compose');
    expect(lines[3]).toBe('⇧⌘F  actions.forward');
    expect(lines[6]).toBe('⇧⌫  shortcuts.permanentlyDelete');
    expect(lines[7]).toBe('⌘,  settings.title');
  });
  it('names Ctrl, Shift+Delete and the single keys on Linux, each a key the window really answers', () => {
    const text = keyboardShortcutsText(t, 'Linux x86_64');
    expect(text).not.toMatch(/[⌘⇧⌫]/);
    expect(text.split('\n')).toEqual([
      'Ctrl+N, c  shortcuts.compose',
      'Ctrl+F, Ctrl+K, /  shortcuts.search',
      'Ctrl+R  actions.reply',
      'Ctrl+Shift+F  actions.forward',
      'Ctrl+Shift+A, e  shortcuts.archive',
      'Ctrl+Shift+J, Shift+1  shortcuts.spam',
      'Shift+Delete  shortcuts.permanentlyDelete',
      'Ctrl+,  settings.title',
    ]);
    const key = (k: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean }> = {}) =>
      shortcutFor({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });
    expect([key('n', { ctrlKey: true }), key('c')]).toEqual(['compose', 'compose']);
    expect([key('f', { ctrlKey: true }), key('k', { ctrlKey: true }), key('/')]).toEqual(['search', 'search', 'search']);
    expect([key('r', { ctrlKey: true }), key('F', { ctrlKey: true, shiftKey: true })]).toEqual(['reply', 'forward']);
    expect([key('e'), key('!', { shiftKey: true }), key(',', { ctrlKey: true })]).toEqual(['archive', 'spam', 'settings']);
  });
});

describe('marking read when a conversation opens', () => {
  const unreadPair = groupConversations([
    msg('u1', { thread_id: 't', is_read: false }),
    msg('u2', { thread_id: 't', is_read: false, received_at: '2026-03-02T10:00:00Z' }),
  ])[0];
  it('marks every unread copy; the unread view and category sections drop other read rows but keep this one', () => {
    expect(copiesToMark(unreadPair, true).map((m) => m.id)).toEqual(['u1', 'u2']);
    const otherRead = conv('r', 1);
    const otherUnread = conv('o', 1, { is_read: false });
    const state = { ...initialListState(), conversations: [unreadPair, otherUnread], sections: sections({ people: [unreadPair, otherRead, otherUnread], seen: [otherRead] }) };
    const marked = withMarked(state, 'acc:t', new Set(['u1', 'u2']), true, 'unread');
    expect(ids(marked.conversations)).toEqual(['acc:o']);
    const people = marked.sections.find((s) => s.id === 'people')!.threads;
    expect(ids(people)).toEqual(['acc:t', 'acc:o']);
    expect(people[0].unread).toBe(false);
    expect(ids(marked.sections.find((s) => s.id === 'seen')!.threads)).toEqual(['acc:r']);
    // Other views keep the row, now read.
    const inInbox = withMarked(state, 'acc:t', new Set(['u1', 'u2']), true, 'INBOX');
    expect(inInbox.conversations.map((c) => c.unread)).toEqual([false, true]);
    // The rows the mark does not touch are the same objects, so the list does not draw them again.
    expect(inInbox.conversations[1]).toBe(otherUnread);
    expect(people.slice(1)).toEqual([otherUnread]);
    expect(people[1]).toBe(otherUnread);
    expect(withFailedMarksRestored(inInbox, state, new Set(['u1']), new Map([['u1', false]])).conversations[1]).toBe(otherUnread);
  });
  it('puts back only the refused copies, and the row the unread view had dropped', () => {
    const otherUnread = conv('o', 1, { is_read: false });
    const earlier = { ...initialListState(), conversations: [unreadPair, otherUnread] };
    const marked = withMarked(earlier, 'acc:t', new Set(['u1', 'u2']), true, 'unread');
    const restored = withFailedMarksRestored(marked, earlier, new Set(['u2']), new Map([['u1', false], ['u2', false]]));
    expect(ids(restored.conversations)).toEqual(['acc:t', 'acc:o']);
    expect(restored.conversations[0].messages.map((m) => m.is_read)).toEqual([false, false]);
    expect(restored.conversations[0].unread).toBe(true);
    // In a view that kept the row, only the refused copy goes back to unread.
    const inbox = withMarked(earlier, 'acc:t', new Set(['u1', 'u2']), true, 'INBOX');
    const partly = withFailedMarksRestored({ ...inbox, conversations: inbox.conversations.map((c) => c) }, { ...earlier, conversations: [] },
      new Set(['u2']), new Map([['u1', false], ['u2', false]]));
    expect(partly.conversations[0].messages.map((m) => [m.id, m.is_read])).toEqual([['u1', true], ['u2', false]]);
  });
});

describe('first start with no account', () => {
  it.each([
    // waiting, accounts, consent: what happens next
    [false, 0, 'unknown', null],
    [false, 0, 'disabled', null],
    [true, null, 'unknown', 'wait'],
    [true, 0, 'unknown', 'wait'],
    [true, 0, 'disabled', 'open-account-window'],
    [true, 0, 'enabled', 'open-account-window'],
    [true, 1, 'unknown', 'done'],
    [true, 2, 'disabled', 'done'],
  ] as const)('waiting %s with %s accounts and consent %s: %s', (waiting, count, consent, step) => {
    expect(firstStartStep(waiting, count, consent)).toBe(step);
  });
});
