import { describe, expect, it } from 'vitest';
import { remoteSearchQuery, searchQuery } from '../shell/desktopApi';
import { groupConversations, type MailConversation, type MailCursor, type MailSummary, type SenderCleanupTarget } from './conversations';
import {
  AskedAhead,
  LatestOnlyGate,
  ListLoader,
  listSearchOptions,
  remoteSearchOptions,
  sameListRequest,
  sectionSearchOptions,
  showsSmartSections,
  SKIPPED,
  typedTextReplacesList,
  type ListLoaderApi,
  type ListLoaderHost,
  type ListRequest,
  type MailConversationPage,
  type SmartInboxSectionPage,
  searchWait,
  SEARCH_DEBOUNCE_MS,
} from './listLoading';

function msg(id: string, patch: Partial<MailSummary> = {}): MailSummary {
  return {
    id, account_id: 'acc', mailbox: 'INBOX', uid: 1, message_id: `<${id}>`, thread_id: id, from_name: null,
    from_address: 'a@x', received_at: '2026-03-01T10:00:00Z', is_read: true, has_attachments: false, ...patch,
  };
}
const conv = (id: string, day = 1, patch: Partial<MailSummary> = {}): MailConversation =>
  groupConversations([msg(id, { received_at: `2026-03-${String(day).padStart(2, '0')}T10:00:00Z`, ...patch })])[0];
const ids = (list: { id: string }[]) => list.map((c) => c.id);
const cursor = (id: string): MailCursor => ({ received_at: '2026-03-01T10:00:00Z', id });

interface Deferred<T> { promise: Promise<T>; resolve(v: T): void; reject(e: unknown): void; settled: boolean }
function deferred<T>(): Deferred<T> {
  const d = { settled: false } as Deferred<T>;
  d.promise = new Promise<T>((res, rej) => {
    d.resolve = (v) => { d.settled = true; res(v); };
    d.reject = (e) => { d.settled = true; rej(e); };
  });
  return d;
}
const flush = () => new Promise((r) => setTimeout(r, 0));

type Call = { kind: 'search' | 'smart' | 'remote'; args: Record<string, unknown>; d: Deferred<any> };

class FakeApi implements ListLoaderApi {
  calls: Call[] = [];
  private add<T>(kind: Call['kind'], args: Record<string, unknown>): Promise<T> {
    const d = deferred<T>();
    this.calls.push({ kind, args, d });
    return d.promise;
  }
  search(o: Parameters<ListLoaderApi['search']>[0]) { return this.add<MailConversationPage>('search', searchQuery(o)); }
  smartInbox(accountIds: string[], limit: number) { return this.add<{ sections: SmartInboxSectionPage[] }>('smart', { account_ids: accountIds, limit }); }
  searchRemote(o: Parameters<ListLoaderApi['searchRemote']>[0]) { return this.add<MailSummary[]>('remote', remoteSearchQuery(o)); }
  of(kind: Call['kind']) { return this.calls.filter((c) => c.kind === kind); }
  last(kind: Call['kind']) { const list = this.of(kind); return list[list.length - 1]; }
  inFlight(kind: Call['kind']) { return this.of(kind).filter((c) => !c.d.settled).length; }
}

function setup(initial: Partial<ListRequest> = {}, hooks: Pick<ListLoaderHost, 'afterPaint' | 'onChange' | 'commitAtOnce'> = { onChange: () => {} }) {
  const api = new FakeApi();
  const w = {
    request: { accountIds: ['acc'], query: '', mailbox: 'INBOX', view: 'list', ...initial } as ListRequest,
    hidden: new Set<string>(),
    cleanup: null as SenderCleanupTarget | null,
    errors: [] as unknown[],
    forgotKept: 0,
  };
  const loader = new ListLoader(api, {
    currentRequest: () => w.request,
    hiddenIds: () => w.hidden,
    cleanupTarget: () => w.cleanup,
    showError: (e) => w.errors.push(e),
    forgetKeptSmart: () => w.forgotKept++,
    ...hooks,
  });
  const type = (query: string) => { w.request = { ...w.request, query }; return loader.reload(); };
  return { api, w, loader, type, state: () => loader.getState() };
}

describe('searchWait', () => {
  it.each([
    ['text just typed waits the whole debounce', 1000, 1000, SEARCH_DEBOUNCE_MS],
    ['a render that took 40 ms is taken off the wait', 1000, 1040, SEARCH_DEBOUNCE_MS - 40],
    ['text changed longer ago than the debounce is searched at once', 1000, 1000 + SEARCH_DEBOUNCE_MS + 5, 0],
    ['a change stamped later than now never waits longer than the debounce', 1000, 990, SEARCH_DEBOUNCE_MS],
  ])('%s', (_name, changedAt, now, expected) => {
    expect(searchWait(changedAt, now)).toBe(expected);
  });
});

describe('the request asked ahead of its render', () => {
  const req = (query: string, patch: Partial<ListRequest> = {}): ListRequest => ({ accountIds: ['acc'], query, mailbox: 'INBOX', view: 'list', ...patch });
  it.each([
    ['nothing asked ahead', null, [req('tax')], [false]],
    ['the same request, once only', req('tax'), [req('tax'), req('tax')], [true, false]],
    ['an equal request made anew', req('tax', { accountIds: ['a', 'b'] }), [req('tax', { accountIds: ['a', 'b'] })], [true]],
    ['another text', req('tax'), [req('taxi'), req('tax')], [false, false]],
    ['another folder', req('tax'), [req('tax', { mailbox: 'Archive' })], [false]],
    ['another account order', req('tax', { accountIds: ['a', 'b'] }), [req('tax', { accountIds: ['b', 'a'] })], [false]],
  ])('%s', (_name, noted, taken, expected) => {
    const ahead = new AskedAhead();
    if (noted) ahead.note(noted);
    expect(taken.map((r) => ahead.take(r))).toEqual(expected);
  });
});

describe('request arguments', () => {
  const request = (mailbox: string, query = 'q'): ListRequest => ({ accountIds: ['a', 'b'], query, mailbox, view: 'list' });
  it.each([
    ['unread', { unread_only: true, flagged_only: false }, undefined],
    ['starred', { unread_only: false, flagged_only: true }, undefined],
    ['', { unread_only: false, flagged_only: false }, undefined],
    ['Archive', { unread_only: false, flagged_only: false }, 'Archive'],
  ])('view "%s"', (view, flags, mailbox) => {
    const local = searchQuery(listSearchOptions(request(view)));
    expect(local).toMatchObject({ text: 'q', account_ids: ['a', 'b'], from: null, read_only: false, unflagged_only: false, limit: 100, ...flags });
    expect(local.mailbox).toBe(mailbox);
    expect('mailbox' in local).toBe(mailbox !== undefined);
    expect('cursor' in local || 'category' in local).toBe(false);
    const remote = remoteSearchQuery(remoteSearchOptions(request(view)));
    expect(remote).toEqual({ text: 'q', account_ids: ['a', 'b'], from: null, limit: 500, ...flags, ...(mailbox ? { mailbox } : {}) });
  });

  it.each([
    ['starred', { flagged_only: true, unread_only: false, unflagged_only: false, read_only: false }],
    ['seen', { flagged_only: false, unread_only: false, unflagged_only: false, read_only: true }],
    ['people', { flagged_only: false, unread_only: true, unflagged_only: true, read_only: false, category: 'people' }],
    ['other', { flagged_only: false, unread_only: true, unflagged_only: true, read_only: false, category: 'other' }],
  ] as const)('"Show more" of section %s', (id, filters) => {
    const args = searchQuery(sectionSearchOptions(id, ['a'], cursor('c1')));
    expect(args).toEqual({ text: '', account_ids: ['a'], mailbox: 'INBOX', from: null, limit: 20, cursor: cursor('c1'), ...filters });
  });

  it.each([
    [{}, true],
    [{ accountIds: ['b', 'a'] }, false],
    [{ accountIds: ['a'] }, false],
    [{ query: 'x ' }, false],
    [{ view: 'smart' as const }, false],
    [{ mailbox: 'Sent' }, false],
  ])('request equality %#', (patch, equal) => {
    const base: ListRequest = { accountIds: ['a', 'b'], query: 'x', mailbox: 'INBOX', view: 'list' };
    expect(sameListRequest(base, { ...base, ...patch })).toBe(equal);
  });

  it.each([
    ['smart', 'INBOX', '', true],
    ['smart', 'INBOX', '   ', true],
    ['smart', 'INBOX', 'a', false],
    ['smart', 'Archive', '', false],
    ['list', 'INBOX', '', false],
  ] as const)('sections show in view %s of %s with typed "%s"', (view, mailbox, typed, shows) => {
    expect(showsSmartSections(view, mailbox, typed)).toBe(shows);
  });
});

describe('reloading', () => {
  it('fills the smart sections in their fixed order from one smart-inbox call, without hidden conversations', async () => {
    const { api, w, loader, state } = setup({ view: 'smart', accountIds: ['a', 'b'] });
    w.hidden.add('acc:gone');
    const done = loader.reload();
    expect(api.calls.map((c) => [c.kind, c.args])).toEqual([['smart', { account_ids: ['a', 'b'], limit: 3 }]]);
    api.last('smart').d.resolve({
      sections: [
        { id: 'seen', conversations: [conv('s1')], nextCursor: null },
        { id: 'people', conversations: [conv('p1'), conv('gone')], nextCursor: cursor('p1') },
        { id: 'bogus', conversations: [conv('b1')], nextCursor: null },
      ],
    });
    await done;
    expect(state().sections.map((s) => [s.id, ids(s.threads), s.nextCursor?.id ?? null])).toEqual([
      ['starred', [], null], ['people', ['acc:p1'], 'p1'], ['transactions', [], null], ['notifications', [], null],
      ['newsletters', [], null], ['other', [], null], ['seen', ['acc:s1'], null],
    ]);
    expect([state().loading, state().moreAvailable]).toEqual([false, false]);
  });

  it.each([
    ['the Outbox view', { mailbox: 'Outbox' }],
    ['an empty scope', { accountIds: [] }],
  ])('sends no search for %s and shows an empty list', async (_, patch) => {
    const { api, loader, state } = setup(patch);
    await loader.reload();
    expect(api.calls).toEqual([]);
    expect([state().conversations, state().loading, state().moreAvailable]).toEqual([[], false, false]);
  });

  it('searches the Inbox as a plain list once text is typed in the smart view', async () => {
    const { api, loader } = setup({ view: 'smart', query: 'tax' });
    const done = loader.reload();
    api.last('search').d.resolve({ conversations: [], nextCursor: null });
    await flush();
    api.last('remote').d.resolve([]);
    await done;
    expect(api.calls.map((c) => [c.kind, c.args.text, c.args.mailbox])).toEqual([['search', 'tax', 'INBOX'], ['remote', 'tax', 'INBOX']]);
  });

  it('shows local rows first, then merges server hits: a local conversation wins and undated hits go last', async () => {
    const { api, loader, state, w } = setup({ query: 'invoice' });
    w.cleanup = { accountId: 'acc', senderAddress: 'spam@x' };
    const done = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('l1', 3), conv('l2', 1)], nextCursor: cursor('l2') });
    await flush();
    expect(ids(state().conversations)).toEqual(['acc:l1', 'acc:l2']);
    expect(state().loading).toBe(true);
    expect(api.last('remote').args.text).toBe('invoice');
    api.last('remote').d.resolve([
      msg('l1-server-copy', { thread_id: 'l1', received_at: '2026-03-09T00:00:00Z' }),
      msg('r1', { thread_id: 'rt', received_at: '2026-03-02T00:00:00Z' }),
      msg('r2', { thread_id: 'rt', received_at: '2026-03-01T00:00:00Z' }),
      msg('bad', { received_at: 'unknown' }),
      msg('from-cleaned', { from_address: 'SPAM@x', received_at: '2026-03-05T00:00:00Z' }),
    ]);
    await done;
    expect(ids(state().conversations)).toEqual(['acc:l1', 'acc:rt', 'acc:l2', 'acc:bad']);
    expect(ids(state().conversations[0].messages)).toEqual(['l1']);
    expect(ids(state().conversations[1].messages)).toEqual(['r2', 'r1']);
    expect([state().cursor?.id, state().moreAvailable, state().loading]).toEqual(['l2', true, false]);
  });

  it('applies only the last text when answers arrive out of order', async () => {
    const { api, type, state } = setup();
    const first = type('in');
    const second = type('inv');
    api.of('search')[1].d.resolve({ conversations: [conv('new')], nextCursor: null });
    api.of('search')[0].d.resolve({ conversations: [conv('old')], nextCursor: cursor('old') });
    await flush();
    api.last('remote').d.resolve([]);
    await Promise.all([first, second]);
    expect(ids(state().conversations)).toEqual(['acc:new']);
    expect([state().moreAvailable, state().loading]).toEqual([false, false]);
    expect(api.of('remote').map((c) => c.args.text)).toEqual(['inv']);
  });

  it('drops an answer once an action has raised the generations', async () => {
    const { api, loader, state } = setup();
    const done = loader.reload();
    loader.raiseGenerations();
    api.last('search').d.resolve({ conversations: [conv('before-action')], nextCursor: null });
    await done;
    expect(state().conversations).toEqual([]);
  });

  it('keeps the list and reports a failed local search; a failed smart reload empties the sections', async () => {
    const { api, loader, state, w } = setup();
    let done = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('kept')], nextCursor: null });
    await done;
    done = loader.reload();
    api.last('search').d.reject('database is locked');
    await done;
    expect(ids(state().conversations)).toEqual(['acc:kept']);
    expect([w.errors, state().loading]).toEqual([['database is locked'], false]);

    w.request = { ...w.request, view: 'smart' };
    done = loader.reload();
    api.last('smart').d.resolve({ sections: [{ id: 'seen', conversations: [conv('s')], nextCursor: null }] });
    await done;
    done = loader.reload();
    api.last('smart').d.reject('boom');
    await done;
    expect(state().sections.every((s) => s.threads.length === 0)).toBe(true);
    expect([w.errors.length, w.forgotKept]).toEqual([2, 1]);
  });

  it('notes an unreachable server quietly until the next reload', async () => {
    const { api, loader, state, w } = setup({ query: 'x' });
    let done = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('local')], nextCursor: null });
    await flush();
    api.last('remote').d.reject('connection refused');
    await done;
    expect([state().remoteSearchUnavailable, w.errors, ids(state().conversations)]).toEqual([true, [], ['acc:local']]);
    done = loader.reload();
    expect(state().remoteSearchUnavailable).toBe(false);
  });
});

describe('a search answer drawn before the work that can wait', () => {
  function painting(initial: Partial<ListRequest>) {
    const log: string[] = [];
    const paints: (() => void)[] = [];
    const t = setup(initial, {
      onChange: (s) => log.push(`change ${ids(s.conversations).join(',')}`),
      afterPaint: (then) => {
        log.push('wait for paint');
        paints.push(then);
      },
    });
    const paint = () => paints.splice(0).forEach((then) => then());
    return { ...t, log, paint, paints };
  }

  it('shows the rows, then asks for the page ahead and the servers once they are painted', async () => {
    const { api, loader, state, log, paint } = painting({ query: 'tax' });
    const done = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('t1', 9)], nextCursor: cursor('t1') });
    await flush();
    expect(log.slice(-2)).toEqual(['change acc:t1', 'wait for paint']);
    expect([api.of('search').length, api.of('remote').length, state().loading]).toEqual([1, 0, true]);
    paint();
    await flush();
    expect(api.of('search').map((c) => (c.args.cursor as MailCursor | undefined)?.id ?? null)).toEqual([null, 't1']);
    expect(api.of('remote').map((c) => c.args.text)).toEqual(['tax']);
    api.last('remote').d.resolve([]);
    await done;
    expect([ids(state().conversations), state().loading]).toEqual([['acc:t1'], false]);
  });

  it('asks nothing more for a text replaced before the paint', async () => {
    const { api, loader, state, w, paint } = painting({ query: 'ta' });
    const first = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('old', 9)], nextCursor: cursor('old') });
    await flush();
    w.request = { ...w.request, query: 'tax' };
    const second = loader.reload();
    paint();
    await first;
    expect(api.of('search').map((c) => [c.args.text, (c.args.cursor as MailCursor | undefined)?.id ?? null])).toEqual([['ta', null], ['tax', null]]);
    expect(api.of('remote')).toEqual([]);
    api.last('search').d.resolve({ conversations: [conv('new', 9)], nextCursor: null });
    await flush();
    paint();
    await flush();
    api.last('remote').d.resolve([]);
    await second;
    expect(api.of('remote').map((c) => c.args.text)).toEqual(['tax']);
    expect([ids(state().conversations), state().loading]).toEqual([['acc:new'], false]);
  });

  it('leaves the page after a page scrolled in before the paint to that scroll, each page asked for once', async () => {
    const { api, loader, state, paint } = painting({});
    const done = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('p1', 9)], nextCursor: cursor('p1') });
    await flush();
    const more = loader.loadMore();
    paint();
    await done;
    expect(api.of('search').map((c) => (c.args.cursor as MailCursor | undefined)?.id ?? null)).toEqual([null, 'p1']);
    api.last('search').d.resolve({ conversations: [conv('p2', 5)], nextCursor: cursor('p2') });
    await more;
    expect(api.of('search').map((c) => (c.args.cursor as MailCursor | undefined)?.id ?? null)).toEqual([null, 'p1', 'p2']);
    expect(ids(state().conversations)).toEqual(['acc:p1', 'acc:p2']);
  });
});

describe('a list about to be replaced by the answer for the text typed', () => {
  it.each([
    ['other text typed over a list', 'tax', 'zanzibar', 'INBOX', false, true],
    ['the text cleared over a search', 'tax', '', 'INBOX', false, true],
    ['the same text', 'tax', 'tax', 'INBOX', false, false],
    ['the same text with spaces around it', 'tax', ' tax ', 'INBOX', false, false],
    ['no list answer yet', null, 'tax', 'INBOX', false, false],
    ['the smart sections shown', '', '', 'INBOX', true, false],
    ['the Outbox, which no search replaces', '', 'tax', 'Outbox', false, false],
  ] as const)('%s', (_name, shownText, typed, mailbox, smartShown, expected) => {
    expect(typedTextReplacesList(shownText, typed, mailbox, smartShown)).toBe(expected);
  });

  it('notes the text each list answer was found by, kept while the next is on its way', async () => {
    const t = setup({ query: '' });
    const first = t.loader.reload();
    expect(t.state().shownText).toBe(null);
    t.api.last('search').d.resolve({ conversations: [conv('a', 9)], nextCursor: null });
    await first;
    expect(t.state().shownText).toBe('');
    const second = t.type('  Tax ');
    expect(t.state().shownText).toBe('');
    t.api.last('search').d.resolve({ conversations: [conv('b', 9)], nextCursor: null });
    await flush();
    expect([ids(t.state().conversations), t.state().shownText]).toEqual([['acc:b'], 'Tax']);
    t.api.last('remote').d.resolve([]);
    await second;
  });
});

describe('an answer committed in the task that brought it', () => {
  // Only the answer's rows go through the host's commit; the loading mark before it and the end of
  // loading after the paint do not, for a list and for the smart sections alike.
  it.each([
    ['the list', { query: '' }, 'search', { conversations: [conv('t1', 9)], nextCursor: null }, 'rows acc:t1'],
    ['the smart sections', { view: 'smart' }, 'smart', { sections: [{ id: 'seen', conversations: [conv('s1', 9)], nextCursor: null }] }, 'sections seen:acc:s1'],
  ] as const)('%s', async (_name, initial, kind, answer, shown) => {
    const log: string[] = [];
    const t = setup(initial as Partial<ListRequest>, {
      onChange: (s) => log.push(s.loading && (kind === 'smart' ? s.sections.every((x) => x.threads.length === 0) : s.conversations.length === 0)
        ? 'loading'
        : kind === 'smart'
          ? `sections ${s.sections.flatMap((x) => x.threads.map((c) => `${x.id}:${c.id}`)).join(',')}`
          : `rows ${ids(s.conversations).join(',')}`),
      commitAtOnce: (apply) => {
        log.push('commit');
        apply();
        log.push('committed');
      },
    });
    const done = t.loader.reload();
    t.api.last(kind).d.resolve(answer);
    await done;
    expect(log.slice(0, 4)).toEqual(['loading', 'commit', shown, 'committed']);
    expect(log.slice(4).every((x) => x !== 'commit')).toBe(true);
  });
});

describe('one server search at a time', () => {
  it('runs only the latest text once the search in flight ends', async () => {
    const { api, type, state } = setup();
    const reloads = [type('a')];
    api.last('search').d.resolve({ conversations: [], nextCursor: null });
    await flush();
    for (const text of ['ab', 'abc', 'abcd']) {
      reloads.push(type(text));
      api.last('search').d.resolve({ conversations: [conv(`local-${text}`)], nextCursor: null });
      await flush();
      expect(api.inFlight('remote')).toBe(1);
    }
    expect(api.of('remote').map((c) => c.args.text)).toEqual(['a']);
    api.of('remote')[0].d.resolve([msg('hit-for-a')]);
    await flush();
    expect(api.of('remote').map((c) => c.args.text)).toEqual(['a', 'abcd']);
    expect(ids(state().conversations)).toEqual(['acc:local-abcd']);
    api.last('remote').d.resolve([msg('hit-for-abcd', { received_at: '2026-03-09T00:00:00Z' })]);
    await Promise.all(reloads);
    expect(ids(state().conversations)).toEqual(['acc:hit-for-abcd', 'acc:local-abcd']);
    expect(state().loading).toBe(false);
  });

  it('does not start a queued search whose text was cleared meanwhile', async () => {
    const { api, type, state } = setup();
    const reloads = [type('a')];
    api.last('search').d.resolve({ conversations: [], nextCursor: null });
    await flush();
    reloads.push(type('ab'));
    api.last('search').d.resolve({ conversations: [], nextCursor: null });
    await flush();
    reloads.push(type(''));
    api.last('search').d.resolve({ conversations: [conv('all')], nextCursor: null });
    api.of('remote')[0].d.reject('timed out');
    await Promise.all(reloads);
    expect(api.of('remote')).toHaveLength(1);
    expect([ids(state().conversations), state().remoteSearchUnavailable]).toEqual([['acc:all'], false]);
  });

  it('hands each caller its own outcome', async () => {
    const gate = new LatestOnlyGate<string>();
    const first = deferred<string>();
    const a = gate.run(() => true, () => first.promise);
    const b = gate.run(() => true, () => Promise.resolve('b'));
    const c = gate.run(() => true, () => Promise.reject(new Error('c failed')));
    first.reject(new Error('a failed'));
    await expect(a).rejects.toThrow('a failed');
    await expect(b).resolves.toBe(SKIPPED);
    await expect(c).rejects.toThrow('c failed');
    await expect(gate.run(() => true, () => Promise.resolve('next'))).resolves.toBe('next');
  });
});

describe('paging', () => {
  async function listed() {
    const t = setup();
    const done = t.loader.reload();
    t.api.last('search').d.resolve({ conversations: [conv('p1a', 9), conv('p1b', 8)], nextCursor: cursor('p1b') });
    await done;
    return t;
  }

  it('asks once for the page after the cursor, ahead of the scroll, and merges it', async () => {
    const { api, loader, state } = await listed();
    expect(api.of('search')).toHaveLength(2);
    expect(api.last('search').args).toMatchObject({ cursor: cursor('p1b'), limit: 100 });
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b']);
    const more = loader.loadMore();
    void loader.loadMore();
    expect(api.of('search')).toHaveLength(2);
    expect(state().loadingMore).toBe(true);
    api.last('search').d.resolve({ conversations: [conv('p2a', 7), conv('p1b', 8, { is_read: false })], nextCursor: null });
    await more;
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b', 'acc:p2a']);
    expect(state().conversations[1].unread).toBe(true);
    expect([state().moreAvailable, state().loadingMore, state().cursor]).toEqual([false, false, null]);
    await loader.loadMore();
    expect(api.of('search')).toHaveLength(2);
  });

  it('keeps the cursor after a failure, so the next attempt asks for the same page', async () => {
    const { api, loader, state, w } = await listed();
    const more = loader.loadMore();
    expect(api.of('search')).toHaveLength(2);
    api.last('search').d.reject('disk I/O error');
    await more;
    expect([w.errors, state().loadingMore, state().cursor?.id]).toEqual([['disk I/O error'], false, 'p1b']);
    void loader.loadMore();
    expect(api.last('search').args.cursor).toEqual(cursor('p1b'));
  });

  it('drops a page of a list reloaded meanwhile and lets paging resume on the new list', async () => {
    const { api, loader, state } = await listed();
    const more = loader.loadMore();
    const reload = loader.reload();
    api.of('search')[2].d.resolve({ conversations: [conv('fresh', 9)], nextCursor: cursor('fresh') });
    await reload;
    api.of('search')[1].d.resolve({ conversations: [conv('stale', 1)], nextCursor: cursor('stale') });
    await more;
    expect([ids(state().conversations), state().cursor?.id, state().loadingMore]).toEqual([['acc:fresh'], 'fresh', false]);
    expect(api.last('search').args.cursor).toEqual(cursor('fresh'));
    void loader.loadMore();
    expect(api.of('search')).toHaveLength(4);
  });

  it('appends a page fetched ahead at once and keeps exactly one page ahead, each page asked for once', async () => {
    const { api, loader, state } = await listed();
    api.of('search')[1].d.resolve({ conversations: [conv('p2a', 7)], nextCursor: cursor('p2a') });
    await flush();
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b']);
    expect(api.of('search')).toHaveLength(2);

    const appended = loader.loadMore();
    // Shown before any command is answered, and the page after it is asked for right away.
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b', 'acc:p2a']);
    expect(state().loadingMore).toBe(false);
    await appended;
    expect(api.of('search').map((c) => (c.args.cursor as MailCursor | undefined)?.id ?? null)).toEqual([null, 'p1b', 'p2a']);
    expect(api.inFlight('search')).toBe(1);

    // Scrolling on while the page ahead is still coming waits for it instead of asking again.
    const waiting = [loader.loadMore(), loader.loadMore()];
    expect(api.of('search')).toHaveLength(3);
    api.of('search')[2].d.resolve({ conversations: [conv('p3a', 5)], nextCursor: null });
    await Promise.all(waiting);
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b', 'acc:p2a', 'acc:p3a']);
    expect([state().moreAvailable, state().loadingMore]).toEqual([false, false]);
    await loader.loadMore();
    expect(api.of('search')).toHaveLength(3);
    const asked = api.of('search').map((c) => JSON.stringify(c.args.cursor ?? null));
    expect(new Set(asked).size).toBe(asked.length);
  });

  it.each([
    ['the text changes', (w: { request: ListRequest }) => { w.request = { ...w.request, query: 'other' }; }],
    ['the folder changes', (w: { request: ListRequest }) => { w.request = { ...w.request, mailbox: 'Archive' }; }],
    ['the account changes', (w: { request: ListRequest }) => { w.request = { ...w.request, accountIds: ['acc2'] }; }],
    ['the view changes', (w: { request: ListRequest }) => { w.request = { ...w.request, view: 'smart', query: 'x' }; }],
  ])('never shows a page fetched ahead once %s, whether it came before or after', async (_, change) => {
    for (const arrivesFirst of [true, false]) {
      const { api, loader, state, w } = await listed();
      const ahead = api.of('search')[1];
      if (arrivesFirst) ahead.d.resolve({ conversations: [conv('stale', 7)], nextCursor: cursor('stale') });
      await flush();
      change(w);
      const reload = loader.reload();
      if (!arrivesFirst) ahead.d.resolve({ conversations: [conv('stale', 7)], nextCursor: cursor('stale') });
      api.of('search')[2].d.resolve({ conversations: [conv('fresh', 9)], nextCursor: cursor('fresh') });
      await flush();
      if (api.last('remote')) api.last('remote').d.resolve([]);
      await reload;
      expect(api.of('search')).toHaveLength(4);
      expect(api.last('search').args.cursor).toEqual(cursor('fresh'));
      api.last('search').d.resolve({ conversations: [conv('next', 8)], nextCursor: null });
      await flush();
      await loader.loadMore();
      expect(ids(state().conversations)).toEqual(['acc:fresh', 'acc:next']);
      expect(state().cursor).toBeNull();
    }
  });

  it('never shows a page fetched ahead before an action raised the generations', async () => {
    const { api, loader, state } = await listed();
    api.of('search')[1].d.resolve({ conversations: [conv('before-action', 7)], nextCursor: null });
    await flush();
    loader.raiseGenerations();
    const more = loader.loadMore();
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b']);
    expect(api.last('search').args.cursor).toEqual(cursor('p1b'));
    expect(api.of('search')).toHaveLength(3);
    api.last('search').d.resolve({ conversations: [conv('after-action', 7)], nextCursor: null });
    await more;
    expect(ids(state().conversations)).toEqual(['acc:p1a', 'acc:p1b', 'acc:after-action']);
  });

  it('keeps a failed page fetched ahead quiet and asks for it again when the list needs it', async () => {
    const { api, loader, state, w } = await listed();
    api.of('search')[1].d.reject('database is locked');
    await flush();
    expect(w.errors).toEqual([]);
    const more = loader.loadMore();
    expect(api.of('search')).toHaveLength(3);
    expect(api.last('search').args.cursor).toEqual(cursor('p1b'));
    api.last('search').d.resolve({ conversations: [conv('p2a', 7)], nextCursor: null });
    await more;
    expect([ids(state().conversations), w.errors]).toEqual([['acc:p1a', 'acc:p1b', 'acc:p2a'], []]);
  });

  it('keeps a page loaded while the servers were still being asked', async () => {
    const { api, loader, state } = setup({ query: 'x' });
    const done = loader.reload();
    api.last('search').d.resolve({ conversations: [conv('one', 9)], nextCursor: cursor('one') });
    await flush();
    const more = loader.loadMore();
    api.last('search').d.resolve({ conversations: [conv('two', 5)], nextCursor: null });
    await more;
    api.last('remote').d.resolve([msg('remote', { received_at: '2026-03-07T00:00:00Z' })]);
    await done;
    expect(ids(state().conversations)).toEqual(['acc:one', 'acc:remote', 'acc:two']);
  });

  it('pages a smart section after its cursor, and not once the view has left the smart inbox', async () => {
    const { api, loader, state } = setup({ view: 'smart' });
    const done = loader.reload();
    api.last('smart').d.resolve({ sections: [
      { id: 'people', conversations: [conv('p1', 9)], nextCursor: cursor('p1') },
      { id: 'seen', conversations: [conv('s1', 9)], nextCursor: null },
    ] });
    await done;
    await loader.loadMoreSection('seen');
    const more = loader.loadMoreSection('people');
    void loader.loadMoreSection('people');
    expect(api.of('search').map((c) => [c.args.category, c.args.cursor])).toEqual([['people', cursor('p1')]]);
    expect(state().sections[1].loadingMore).toBe(true);
    api.last('search').d.resolve({ conversations: [conv('p2', 3)], nextCursor: null });
    await more;
    expect([ids(state().sections[1].threads), state().sections[1].nextCursor, state().sections[1].loadingMore])
      .toEqual([['acc:p1', 'acc:p2'], null, false]);

    const again = setup({ view: 'smart' });
    const reload = again.loader.reload();
    again.api.last('smart').d.resolve({ sections: [{ id: 'people', conversations: [], nextCursor: cursor('p') }] });
    await reload;
    again.w.request = { ...again.w.request, query: 'hello' };
    await again.loader.loadMoreSection('people');
    expect(again.api.of('search')).toHaveLength(0);
  });
});
