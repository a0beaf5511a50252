// Loading the mailbox window's list: which search each state asks for, how answers replace or
// extend what is shown, and how answers that come too late are dropped. The window supplies
// its current request and filters and renders the state this loader reports.
import { desktopApi, type SearchOptions } from '../shell/desktopApi';
import {
  groupConversations,
  mergeConversationPages,
  sortByLatestReceived,
  withoutHiddenConversations,
  withoutSenderMessages,
  type MailConversation,
  type MailCursor,
  type MailSummary,
  type SenderCleanupTarget,
} from './conversations';

export const SEARCH_DEBOUNCE_MS = 220;

/** What is left of the debounce at `now` for text that changed at `changedAt` (both on the page's clock). */
export function searchWait(changedAt: number, now: number): number {
  return Math.min(SEARCH_DEBOUNCE_MS, Math.max(0, SEARCH_DEBOUNCE_MS - (now - changedAt)));
}
export const LIST_PAGE_SIZE = 100;
export const SMART_FIRST_PAGE_SIZE = 3;
export const SMART_MORE_PAGE_SIZE = 20;
export const LOAD_MORE_DISTANCE_PX = 800;

export const SMART_SECTION_IDS = ['starred', 'people', 'transactions', 'notifications', 'newsletters', 'other', 'seen'] as const;
export type SmartSectionId = (typeof SMART_SECTION_IDS)[number];

export type ListView = 'smart' | 'list';

/** What the list is for: the scope in order, the debounced text as typed, the view key and the list view. */
export interface ListRequest {
  accountIds: string[];
  query: string;
  mailbox: string;
  view: ListView;
}

export interface SmartSectionState {
  id: SmartSectionId;
  threads: MailConversation[];
  nextCursor: MailCursor | null;
  loadingMore: boolean;
}

export interface ListState {
  conversations: MailConversation[];
  sections: SmartSectionState[];
  cursor: MailCursor | null;
  moreAvailable: boolean;
  loading: boolean;
  loadingMore: boolean;
  remoteSearchUnavailable: boolean;
  /** The text the conversations shown were found by, trimmed (null before the first list answer). */
  shownText: string | null;
}

export interface MailConversationPage {
  conversations: MailConversation[];
  nextCursor: MailCursor | null;
}

export interface SmartInboxSectionPage {
  id: string;
  conversations: MailConversation[];
  nextCursor: MailCursor | null;
}

/**
 * Whether the list shown is about to be replaced by the answer for the text typed: a list (not the smart
 * sections, not the Outbox) found by other text. Its rows out of view need not stay drawn meanwhile.
 */
export function typedTextReplacesList(shownText: string | null, typedText: string, mailbox: string, smartShown: boolean): boolean {
  return !smartShown && mailbox !== 'Outbox' && shownText !== null && typedText.trim() !== shownText;
}

export function sameListRequest(a: ListRequest, b: ListRequest): boolean {
  return (
    a.query === b.query &&
    a.mailbox === b.mailbox &&
    a.view === b.view &&
    a.accountIds.length === b.accountIds.length &&
    a.accountIds.every((id, i) => id === b.accountIds[i])
  );
}

/**
 * The request the search's debounce timer asked for ahead of the render that shows its text: the list
 * effect that follows that render finds it here and does not ask again.
 */
export class AskedAhead {
  private asked: ListRequest | null = null;

  note(request: ListRequest): void {
    this.asked = request;
  }

  /** Whether `request` is the one asked ahead; either way it is forgotten, so it spares one reload at most. */
  take(request: ListRequest): boolean {
    const asked = this.asked;
    this.asked = null;
    return asked !== null && sameListRequest(asked, request);
  }
}

/** The smart inbox answers a request in the smart view of the Inbox with no search text. */
export function isSmartRequest(request: Pick<ListRequest, 'view' | 'mailbox' | 'query'>): boolean {
  return request.view === 'smart' && request.mailbox === 'INBOX' && request.query.trim() === '';
}

/** Judged on the text as typed, so the first character leaves the sections before the search runs. */
export function showsSmartSections(view: ListView, mailbox: string, typedText: string): boolean {
  return isSmartRequest({ view, mailbox, query: typedText });
}

/** The views that are filters over every mailbox send no mailbox. */
export function mailboxArgument(viewKey: string): string | undefined {
  return viewKey === '' || viewKey === 'unread' || viewKey === 'starred' ? undefined : viewKey;
}

export function listSearchOptions(request: ListRequest, cursor: MailCursor | null = null): SearchOptions {
  const options: SearchOptions = {
    text: request.query,
    accountIds: request.accountIds,
    unreadOnly: request.mailbox === 'unread',
    flaggedOnly: request.mailbox === 'starred',
    limit: LIST_PAGE_SIZE,
  };
  const mailbox = mailboxArgument(request.mailbox);
  if (mailbox !== undefined) options.mailbox = mailbox;
  if (cursor) options.cursor = cursor;
  return options;
}

export type RemoteSearchOptions = Omit<SearchOptions, 'limit' | 'cursor' | 'category'>;

export function remoteSearchOptions(request: ListRequest): RemoteSearchOptions {
  const { limit: _limit, cursor: _cursor, ...options } = listSearchOptions(request);
  return options;
}

/** The further page of a smart section asks for the same set the back end put in it. */
export function sectionSearchOptions(id: SmartSectionId, accountIds: string[], cursor: MailCursor): SearchOptions {
  const options: SearchOptions = { text: '', accountIds, mailbox: 'INBOX', limit: SMART_MORE_PAGE_SIZE, cursor };
  if (id === 'starred') return { ...options, flaggedOnly: true };
  if (id === 'seen') return { ...options, readOnly: true };
  return { ...options, unreadOnly: true, unflaggedOnly: true, category: id };
}

export function emptySmartSections(): SmartSectionState[] {
  return SMART_SECTION_IDS.map((id) => ({ id, threads: [], nextCursor: null, loadingMore: false }));
}

/** Server hits added to the local rows: a conversation already listed stays in its local form. */
export function mergeRemoteHits(local: MailConversation[], remote: MailSummary[]): MailConversation[] {
  const byId = new Map<string, MailConversation>();
  for (const c of local) byId.set(c.id, c);
  for (const c of groupConversations(remote)) if (!byId.has(c.id)) byId.set(c.id, c);
  return sortByLatestReceived([...byId.values()]);
}

export const SKIPPED: unique symbol = Symbol('skipped');

interface GateJob<T> {
  wanted: () => boolean;
  start: () => Promise<T>;
  resolve: (value: T | typeof SKIPPED) => void;
  reject: (error: unknown) => void;
}

/**
 * Runs at most one job at a time and, of those that queue meanwhile, only the latest, and only
 * when it is still wanted. A server search signs in to every account, so searches that typing
 * has already superseded must never start.
 */
export class LatestOnlyGate<T> {
  private running = false;
  private pending: GateJob<T> | null = null;

  run(wanted: () => boolean, start: () => Promise<T>): Promise<T | typeof SKIPPED> {
    return new Promise((resolve, reject) => {
      const job = { wanted, start, resolve, reject };
      if (this.running) {
        this.pending?.resolve(SKIPPED);
        this.pending = job;
      } else {
        this.launch(job);
      }
    });
  }

  private launch(job: GateJob<T>): void {
    if (!job.wanted()) {
      job.resolve(SKIPPED);
      this.launchPending();
      return;
    }
    this.running = true;
    new Promise<T>((resolve) => resolve(job.start()))
      .then(job.resolve, job.reject)
      .finally(() => {
        this.running = false;
        this.launchPending();
      });
  }

  private launchPending(): void {
    const next = this.pending;
    this.pending = null;
    if (next) this.launch(next);
  }
}

export interface ListLoaderApi {
  search(options: SearchOptions): Promise<MailConversationPage>;
  smartInbox(accountIds: string[], limit: number): Promise<{ sections: SmartInboxSectionPage[] }>;
  searchRemote(options: RemoteSearchOptions): Promise<MailSummary[]>;
}

/** The back end's search commands with the shapes they answer in. */
export const desktopListApi: ListLoaderApi = {
  search: (options) => desktopApi.search(options) as Promise<MailConversationPage>,
  smartInbox: (accountIds, limit) => desktopApi.smartInbox(accountIds, limit) as Promise<{ sections: SmartInboxSectionPage[] }>,
  searchRemote: (options) => desktopApi.searchRemote(options) as Promise<MailSummary[]>,
};

export interface ListLoaderHost {
  /** The window's current request; an answer is applied only while its own request still equals it. */
  currentRequest(): ListRequest;
  /** Conversations an action is moving away. */
  hiddenIds(): ReadonlySet<string>;
  /** The sender whose messages a running clean-up is removing. */
  cleanupTarget(): SenderCleanupTarget | null;
  showError(error: unknown): void;
  onChange(state: ListState): void;
  /** A failed smart reload empties the sections, and the conversations kept open in them go too. */
  forgetKeptSmart?(): void;
  /** Calls `then` once the rows just drawn have been painted (else at once). */
  afterPaint?(then: () => void): void;
  /**
   * Runs `apply`, whose change is an answer the person waits for, and commits what it changes before
   * returning (else `apply` alone): left to a later task, the commit can miss the next frame.
   */
  commitAtOnce?(apply: () => void): void;
}

type PrefetchAnswer = { page: MailConversationPage } | { error: unknown };

interface Prefetch {
  request: ListRequest;
  generation: number;
  cursor: MailCursor;
  /** Set once the answer is in; until then loadMore waits on `settled` instead of asking again. */
  answer: PrefetchAnswer | null;
  settled: Promise<PrefetchAnswer>;
}

export function initialListState(): ListState {
  return {
    conversations: [],
    sections: emptySmartSections(),
    cursor: null,
    moreAvailable: false,
    loading: true,
    loadingMore: false,
    remoteSearchUnavailable: false,
    shownText: null,
  };
}

/** The mailbox window's list and smart sections, loaded and paged with stale answers dropped. */
export class ListLoader {
  private state: ListState = initialListState();
  private listGeneration = 0;
  private smartGeneration = 0;
  /** The page being loaded for a scroll, with the list generation it belongs to. */
  private listPaging: { generation: number } | null = null;
  /** The page after the shown cursor, asked for in the background so scrolling need not wait for it. */
  private prefetch: Prefetch | null = null;
  private readonly sectionPaging = new Map<SmartSectionId, object>();
  private readonly remoteGate = new LatestOnlyGate<MailSummary[]>();

  constructor(
    private readonly api: ListLoaderApi,
    private readonly host: ListLoaderHost,
  ) {}

  getState(): ListState {
    return this.state;
  }

  /** For the window's own optimistic changes (actions, read flags). */
  update(change: (state: ListState) => ListState): void {
    this.state = change(this.state);
    this.host.onChange(this.state);
  }

  /** Drops the answers of every request sent before now. */
  raiseGenerations(): void {
    this.listGeneration++;
    this.smartGeneration++;
    this.prefetch = null;
  }

  /** Forgets the pages being loaded, so paging can start afresh on a changed list. */
  stopPaging(): void {
    this.listPaging = null;
    this.prefetch = null;
    this.sectionPaging.clear();
    this.update((s) => ({ ...s, loadingMore: false, sections: s.sections.map((x) => ({ ...x, loadingMore: false })) }));
  }

  private set(patch: Partial<ListState>): void {
    this.update((s) => ({ ...s, ...patch }));
  }

  /** Sets an answer's rows, committed at once where the host can. */
  private setAnswer(patch: Partial<ListState>): void {
    if (this.host.commitAtOnce) this.host.commitAtOnce(() => this.set(patch));
    else this.set(patch);
  }

  private filtered(list: MailConversation[]): MailConversation[] {
    const shown = withoutHiddenConversations(list, this.host.hiddenIds());
    const target = this.host.cleanupTarget();
    return target ? withoutSenderMessages(shown, target) : shown;
  }

  /** Replaces the list or the smart sections for the current request; resolves when done, failed or dropped. */
  async reload(scope?: string[]): Promise<void> {
    const listGeneration = ++this.listGeneration;
    const smartGeneration = ++this.smartGeneration;
    this.prefetch = null;
    const current = this.host.currentRequest();
    const request: ListRequest = scope ? { ...current, accountIds: [...scope] } : current;
    const listCurrent = () => this.listGeneration === listGeneration && sameListRequest(request, this.host.currentRequest());
    const bothCurrent = () => listCurrent() && this.smartGeneration === smartGeneration;

    if (request.mailbox === 'Outbox' || request.accountIds.length === 0) {
      if (listCurrent()) this.set({ conversations: [], sections: emptySmartSections(), loading: false, moreAvailable: false });
      return;
    }
    this.set({ loading: true, remoteSearchUnavailable: false });
    const smart = isSmartRequest(request);
    try {
      if (smart) {
        const answer = await this.api.smartInbox(request.accountIds, SMART_FIRST_PAGE_SIZE);
        if (bothCurrent()) {
          const sections = emptySmartSections().map((empty) => {
            const page = answer.sections.find((s) => s.id === empty.id);
            return page ? { ...empty, threads: this.filtered(page.conversations), nextCursor: page.nextCursor } : empty;
          });
          this.setAnswer({ sections, moreAvailable: false });
        }
      } else {
        const page = await this.api.search(listSearchOptions(request));
        if (listCurrent()) {
          this.setAnswer({
            cursor: page.nextCursor,
            conversations: this.filtered(page.conversations),
            moreAvailable: page.nextCursor !== null,
            shownText: request.query.trim(),
          });
          // The page ahead and the servers' search wait until these rows are on screen: their answers
          // (and the renders they cause) would otherwise hold up the frame that shows them.
          if (this.host.afterPaint) await new Promise<void>((painted) => this.host.afterPaint!(painted));
          if (listCurrent()) {
            // A page being loaded for a scroll meanwhile asks for the one after it when it is done.
            if (this.listPaging?.generation !== listGeneration) this.prefetchNext(request, listGeneration);
            if (request.query.trim() !== '') await this.mergeRemoteSearch(request, listCurrent);
          }
        }
      }
    } catch (error) {
      if (smart ? bothCurrent() : listCurrent()) {
        if (smart) {
          this.set({ sections: emptySmartSections() });
          this.host.forgetKeptSmart?.();
        }
        this.host.showError(error);
      }
    } finally {
      if (listCurrent()) this.set({ loading: false });
    }
  }

  private async mergeRemoteSearch(request: ListRequest, stillCurrent: () => boolean): Promise<void> {
    let hits: MailSummary[] | typeof SKIPPED;
    try {
      hits = await this.remoteGate.run(stillCurrent, () => this.api.searchRemote(remoteSearchOptions(request)));
    } catch {
      if (stillCurrent()) this.set({ remoteSearchUnavailable: true });
      return;
    }
    if (hits === SKIPPED || !stillCurrent()) return;
    // Merged into what is shown now, so pages loaded while the servers were asked stay.
    this.set({ conversations: this.filtered(mergeRemoteHits(this.state.conversations, hits)) });
  }

  /**
   * Asks for the page after the shown cursor, one page ahead and never more. The answer is kept,
   * not shown: loadMore appends it, and only while the list's request and generation are unchanged.
   */
  private prefetchNext(request: ListRequest, generation: number): void {
    const cursor = this.state.cursor;
    if (!cursor || !this.state.moreAvailable || this.listGeneration !== generation) return;
    if (this.prefetch && this.prefetch.cursor === cursor) return;
    const entry: Prefetch = { request, generation, cursor, answer: null, settled: null as unknown as Promise<PrefetchAnswer> };
    entry.settled = this.api.search(listSearchOptions(request, cursor)).then(
      (page): PrefetchAnswer => ({ page }),
      (error: unknown): PrefetchAnswer => ({ error }),
    );
    void entry.settled.then((answer) => {
      entry.answer = answer;
    });
    this.prefetch = entry;
  }

  /** The next page of the list: the one fetched ahead if there is one, else asked for now. */
  async loadMore(): Promise<void> {
    const request = this.host.currentRequest();
    if (this.listPaging || !this.state.moreAvailable || request.mailbox === 'Outbox' || request.accountIds.length === 0) return;
    const generation = this.listGeneration;
    const stillCurrent = () => this.listGeneration === generation && sameListRequest(request, this.host.currentRequest());
    const cursor = this.state.cursor;
    let ahead = this.prefetch;
    if (ahead && (ahead.generation !== generation || ahead.cursor !== cursor || !sameListRequest(ahead.request, request))) ahead = null;
    // A page fetched ahead that failed unasked is forgotten and asked for again, as if never fetched.
    if (ahead?.answer && 'error' in ahead.answer) ahead = null;
    this.prefetch = null;

    if (ahead?.answer && 'page' in ahead.answer) {
      // Already here: appended at once, without waiting for a command.
      this.appendPage(ahead.answer.page);
      this.prefetchNext(request, generation);
      return;
    }

    const token = { generation };
    this.listPaging = token;
    this.set({ loadingMore: true });
    try {
      let page: MailConversationPage;
      if (ahead) {
        const answer = await ahead.settled;
        if ('error' in answer) throw answer.error;
        page = answer.page;
      } else {
        page = await this.api.search(listSearchOptions(request, cursor));
      }
      if (stillCurrent()) {
        this.appendPage(page);
        this.prefetchNext(request, generation);
      }
    } catch (error) {
      if (stillCurrent()) this.host.showError(error);
    } finally {
      if (this.listPaging === token) {
        this.listPaging = null;
        this.set({ loadingMore: false });
      }
    }
  }

  private appendPage(page: MailConversationPage): void {
    this.set({
      cursor: page.nextCursor,
      moreAvailable: page.nextCursor !== null,
      conversations: mergeConversationPages(this.state.conversations, this.filtered(page.conversations)),
    });
  }

  /** The next page of one smart section ("Show more", or scrolling in "seen"). */
  async loadMoreSection(id: SmartSectionId): Promise<void> {
    const request = this.host.currentRequest();
    const section = this.state.sections.find((s) => s.id === id);
    if (!section?.nextCursor || this.sectionPaging.has(id) || !isSmartRequest(request) || request.accountIds.length === 0) return;
    const token = {};
    this.sectionPaging.set(id, token);
    const generation = this.smartGeneration;
    const stillCurrent = () => this.smartGeneration === generation && sameListRequest(request, this.host.currentRequest());
    const patchSection = (patch: (s: SmartSectionState) => Partial<SmartSectionState>) =>
      this.update((s) => ({ ...s, sections: s.sections.map((x) => (x.id === id ? { ...x, ...patch(x) } : x)) }));
    patchSection(() => ({ loadingMore: true }));
    try {
      const page = await this.api.search(sectionSearchOptions(id, request.accountIds, section.nextCursor));
      if (stillCurrent()) {
        patchSection((x) => ({
          threads: mergeConversationPages(x.threads, this.filtered(page.conversations)),
          nextCursor: page.nextCursor,
          loadingMore: false,
        }));
      }
    } catch (error) {
      if (stillCurrent()) this.host.showError(error);
    } finally {
      if (this.sectionPaging.get(id) === token) this.sectionPaging.delete(id);
      if (stillCurrent()) patchSection(() => ({ loadingMore: false }));
    }
  }
}
