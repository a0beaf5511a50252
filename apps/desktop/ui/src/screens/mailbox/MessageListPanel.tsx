import { Button, Loader, TextInput } from '@mantine/core';
import { keyCombo } from '../../model/keys';
import { IconInbox, IconMailPlus, IconRefresh, IconRotate2, IconSearch } from '@tabler/icons-react';
import type { TFunction } from 'i18next';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactElement, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { allMessages, participantsLine, type MailConversation } from '../../model/conversations';
import { LOAD_MORE_DISTANCE_PX, type ListView, type SmartSectionId, type SmartSectionState } from '../../model/listLoading';
import { isFlagged, listDateText, nearBottom, SECTION_LABELS, snippetText } from '../../model/mailboxView';
import type { SyncProgressStatus } from '../../model/syncStatus';
import { EmptyState } from '../common';
import { DeferredTooltip } from '../DeferredTooltip';
import { afterNextPaint } from '../deferred';
import { SyncIndicator } from './SyncIndicator';
import { useStableHandlers } from './window/stableHandlers';
import { usePointerAnchor } from './window/usePointerAnchor';
import { inertText } from '../../model/displayText';
import { firstFrameRows, keptLeadingRows, reachBelowKept, ROW_COUNTED_PX, rowRuns, rowsWithin } from '../../model/rowDrawing';

export interface RowHandlers {
  onContextMenu?(c: MailConversation, x: number, y: number): void;
  onOpen(c: MailConversation): void;
  onOpenInWindow(c: MailConversation): void;
  onSelect(id: string, selected: boolean): void;
  /** Toggles the conversation's star without opening it. */
  onStar?(c: MailConversation, starred: boolean): void;
}

export interface MessageListPanelProps extends RowHandlers {
  title: string;
  conversations: MailConversation[];
  currentId: string | null;
  selection: ReadonlySet<string>;
  typedText: string;
  loading: boolean;
  /** The rows shown are about to be replaced by the answer for the text typed (typedTextReplacesList). */
  replacing?: boolean;
  loadingMore: boolean;
  moreAvailable: boolean;
  remoteSearchUnavailable: boolean;
  status: SyncProgressStatus | null;
  classifying: boolean;
  syncTooltip: string;
  view: ListView;
  smartShown: boolean;
  sections: SmartSectionState[];
  exitingIds: ReadonlySet<string>;
  /** Rows of a running move, by message id: leaving, or coming back after a refusal. */
  pending?: ReadonlyMap<string, { action: string; phase: string; delay: number }>;
  searchRef: RefObject<HTMLInputElement | null>;
  /** Notices of the moment (a failed re-index) shown under the header. */
  notices?: React.ReactNode;
  onQueryChange(text: string): void;
  onViewChange(view: ListView): void;
  onSync(): void;
  onCompose(): void;
  onLoadMore(): void;
  onLoadMoreSection(id: SmartSectionId): void;
  actionsDisabled?: boolean;
  onArchiveSelection?(): void;
  onSpamSelection?(): void;
}

/** The middle column: header, search, notices, then the conversations as one list or as smart sections. */
export function MessageListPanel(p: MessageListPanelProps) {
  const { t } = useTranslation();
  const shownCount = p.smartShown ? p.sections.reduce((n, s) => n + s.threads.length, 0) : p.conversations.length;
  const shownIds = p.smartShown ? p.sections.flatMap((s) => s.threads.map((c) => c.id)) : p.conversations.map((c) => c.id);
  const selectedShown = shownIds.filter((id) => p.selection.has(id)).length;
  const nothingShown = shownCount === 0;
  // The first frame with rows in it, for the list benchmark (like the page's first paint).
  useEffect(() => {
    const root = document.documentElement;
    if (nothingShown || root.dataset.pelsoRowsPainted) return;
    afterNextPaint(() => {
      if (root.dataset.pelsoRowsPainted) return;
      root.dataset.pelsoRowsPainted = String(Math.round(performance.now()));
      // Present only when the shell runs for the start-up benchmark.
      (window as { webkit?: { messageHandlers?: { firstRows?: { postMessage(v: unknown): void } } } })
        .webkit?.messageHandlers?.firstRows?.postMessage(null);
    });
  }, [nothingShown]);
  const labels = useMemo(() => rowLabels(t), [t]);
  // Stable, so that a list that changes leaves the header (its buttons, tooltips and search field) alone.
  const headerHandlers = useStableHandlers({ onSync: p.onSync, onCompose: p.onCompose, onViewChange: p.onViewChange, onQueryChange: p.onQueryChange });
  const rows = { labels, onContextMenu: p.onContextMenu, onStar: p.onStar, onOpen: p.onOpen, onOpenInWindow: p.onOpenInWindow, onSelect: p.onSelect, currentId: p.currentId, selection: p.selection, exitingIds: p.exitingIds, pending: p.pending };

  // The rows shown, in order: when a reload changes them, the row under the pointer stays in place.
  const anchor = usePointerAnchor(p.smartShown ? p.sections.map((s) => `${s.id}:${s.threads.map((c) => c.id).join(',')}`).join(';') : shownIds.join(','));

  // How far down the view reaches, below a row shown or else below the list's top, for drawing a
  // changed list's rows in view first.
  const scroller = anchor.scroller;
  const viewBelow = useCallback((row: Element | null) => {
    const s = scroller.current;
    if (!s) return window.innerHeight;
    return row ? s.getBoundingClientRect().top + s.clientTop + s.clientHeight - row.getBoundingClientRect().bottom : s.scrollTop + s.clientHeight;
  }, [scroller]);

  // The text typed when the list was scrolled while awaiting its replacement: every row is drawn again at
  // once (within the scroll event, before the frame shows the rows scrolled into view).
  const [scrolledAt, setScrolledAt] = useState<string | null>(null);
  const replacing = p.replacing === true && scrolledAt !== p.typedText;

  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    anchor.onScrolled();
    if (replacing) flushSync(() => setScrolledAt(p.typedText));
    if (!nearBottom(e.currentTarget, LOAD_MORE_DISTANCE_PX)) return;
    if (p.smartShown) {
      const seen = p.sections.find((s) => s.id === 'seen');
      if (seen?.nextCursor && !seen.loadingMore) p.onLoadMoreSection('seen');
    } else if (p.moreAvailable && !p.loadingMore) {
      // A page fetched ahead is committed within this scroll event, so the frame that shows the scrolled
      // list already has its rows: no frame of the list's end between them.
      flushSync(() => p.onLoadMore());
    }
  };

  return (
    <section className="mail-list-panel" aria-label={p.title}>
      <header className="list-header">
        <ListHeader title={p.title} syncTooltip={p.syncTooltip} syncing={p.status !== null} view={p.view} typedText={p.typedText}
          searchRef={p.searchRef} {...headerHandlers} />
        {p.typedText.trim() !== '' && p.remoteSearchUnavailable ? <div className="search-scope-notice">{t('search.localOnly')}</div> : null}
        {p.status ? <SyncIndicator status={p.status} compact /> : null}
        {p.classifying ? (
          <div className="classification-indicator">
            <Loader size={10} /> {t('inbox.classifying')}
          </div>
        ) : null}
        {p.notices}
      </header>
      {selectedShown > 0 ? (
        <div className="selection-bar">
          <span className="selection-count">{t('inbox.selected', { count: selectedShown })}</span>
          {p.onArchiveSelection ? (
            <Button size="compact-xs" variant="default" className="selection-archive" disabled={p.actionsDisabled} onClick={p.onArchiveSelection}>
              {t('actions.archive')}
            </Button>
          ) : null}
          {p.onSpamSelection ? (
            <Button size="compact-xs" variant="default" className="selection-spam" disabled={p.actionsDisabled} onClick={p.onSpamSelection}>
              {t('actions.spam')}
            </Button>
          ) : null}
        </div>
      ) : null}
      <div className="mail-scroll" ref={anchor.scroller} onScroll={onScroll} onPointerMove={anchor.onPointerMove}
        onPointerLeave={anchor.onPointerLeave} data-loading={p.loading ? 'true' : 'false'}>
        {p.status && nothingShown ? (
          <div className="sync-empty" aria-live="polite">
            <IconRotate2 className="sync-empty-symbol" size={30} />
            <div className="sync-empty-title">{t('inbox.firstSyncTitle')}</div>
            <SyncIndicator status={p.status} />
          </div>
        ) : p.loading && nothingShown ? (
          <div className="empty-state">
            <Loader size="sm" aria-label={t('inbox.loading')} />
          </div>
        ) : nothingShown ? (
          <EmptyState icon={<IconInbox size={34} />} title={t('search.emptyTitle')} body={t('search.emptyBody')} />
        ) : null}
        {p.smartShown && p.view === 'smart' ? (
          p.sections.map((s) =>
            s.threads.length === 0 ? null : (
              <section key={s.id} className="smart-section" data-section={s.id} aria-label={t(SECTION_LABELS[s.id])}>
                <div className="smart-section-header">{t(SECTION_LABELS[s.id])}</div>
                <ConversationList conversations={s.threads} {...rows} />
                {s.nextCursor ? (
                  <button className="smart-section-more" disabled={s.loadingMore} onClick={() => p.onLoadMoreSection(s.id)}>
                    {s.loadingMore ? t('inbox.loading') : t('inbox.showMore')}
                  </button>
                ) : null}
              </section>
            ),
          )
        ) : (
          <ConversationList conversations={p.conversations} viewBelow={viewBelow} replacing={replacing} {...rows} />
        )}
        {p.loadingMore ? (
          <div className="mail-page-loader">
            <Loader size="xs" />
          </div>
        ) : null}
      </div>
    </section>
  );
}

interface ListHeaderProps {
  title: string;
  syncTooltip: string;
  syncing: boolean;
  view: ListView;
  typedText: string;
  searchRef: MessageListPanelProps['searchRef'];
  onSync(): void;
  onCompose(): void;
  onViewChange(view: ListView): void;
  onQueryChange(text: string): void;
}

/** The list's title, its sync and compose buttons, the view toggle and the search field. */
const ListHeader = memo(function ListHeader(h: ListHeaderProps) {
  const { t } = useTranslation();
  return (
    <>
      <div className="list-title-row">
        <div className="list-title-copy">
          <DeferredTooltip label={h.title} openDelay={600}>
            <h1 className="list-title">{h.title}</h1>
          </DeferredTooltip>
        </div>
        <div className="list-header-actions">
          <DeferredTooltip label={h.syncTooltip}>
            <Button size="xs" variant="default" className="header-sync" aria-label={t('actions.sync')} disabled={h.syncing}
              loading={h.syncing} onClick={h.onSync}>
              <IconRefresh size={14} />
            </Button>
          </DeferredTooltip>
          <DeferredTooltip label={`${t('actions.compose')} (${keyCombo(['Mod', 'N'])})`}>
            <Button size="xs" className="header-compose" leftSection={<IconMailPlus size={14} />} onClick={h.onCompose}>
              {t('actions.compose')}
            </Button>
          </DeferredTooltip>
        </div>
      </div>
      <div className="mail-view-toggle" role="group" aria-label={t('inbox.view')}>
        {(['smart', 'list'] as const).map((v) => (
          <button key={v} className="mail-view-button" data-view={v} data-active={h.view === v ? 'true' : 'false'} aria-pressed={h.view === v}
            onClick={() => h.onViewChange(v)}>
            {t(v === 'smart' ? 'inbox.viewSmart' : 'inbox.viewList')}
          </button>
        ))}
      </div>
      <TextInput
        ref={h.searchRef}
        className="mail-search"
        size="xs"
        type="search"
        value={h.typedText}
        placeholder={t('search.placeholder')}
        aria-label={t('actions.search')}
        leftSection={<IconSearch size={14} />}
        onChange={(e) => h.onQueryChange(e.currentTarget.value)}
      />
    </>
  );
});

/**
 * The row's texts and its icons, made once per list: a translation hook and an icon component per row
 * made paging in 100 rows noticeably slower. The icons are the toolkit's own drawings as plain elements.
 */
interface RowLabels {
  select: string;
  noSubject: string;
  star: string;
  unstar: string;
  threadMessages(count: number): string;
  starIcon: ReactElement;
  starFilledIcon: ReactElement;
  attachmentIcon: ReactElement;
}

const OUTLINE_ICON = {
  xmlns: 'http://www.w3.org/2000/svg', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 2,
  strokeLinecap: 'round', strokeLinejoin: 'round',
} as const;

function rowLabels(t: TFunction): RowLabels {
  return {
    select: t('actions.select'),
    noSubject: t('inbox.noSubject'),
    star: t('actions.star'),
    unstar: t('actions.unstar'),
    threadMessages: (count) => t('inbox.threadMessages', { count }),
    starIcon: (
      <svg {...OUTLINE_ICON} width={14} height={14} className="tabler-icon tabler-icon-star">
        <path d="M12 17.75l-6.172 3.245l1.179 -6.873l-5 -4.867l6.9 -1l3.086 -6.253l3.086 6.253l6.9 1l-5 4.867l1.179 6.873l-6.158 -3.245" />
      </svg>
    ),
    starFilledIcon: (
      <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="currentColor" stroke="none" width={14} height={14}
        className="tabler-icon tabler-icon-star-filled">
        <path d="M8.243 7.34l-6.38 .925l-.113 .023a1 1 0 0 0 -.44 1.684l4.622 4.499l-1.09 6.355l-.013 .11a1 1 0 0 0 1.464 .944l5.706 -3l5.693 3l.1 .046a1 1 0 0 0 1.352 -1.1l-1.091 -6.355l4.624 -4.5l.078 -.085a1 1 0 0 0 -.633 -1.62l-6.38 -.926l-2.852 -5.78a1 1 0 0 0 -1.794 0l-2.853 5.78z" />
      </svg>
    ),
    attachmentIcon: (
      <svg {...OUTLINE_ICON} width={13} height={13} className="tabler-icon tabler-icon-paperclip" aria-label={t('inbox.attachment')} role="img">
        <path d="M15 7l-6.5 6.5a1.5 1.5 0 0 0 3 3l6.5 -6.5a3 3 0 0 0 -6 -6l-6.5 6.5a4.5 4.5 0 0 0 9 9l6.5 -6.5" />
      </svg>
    ),
  };
}

interface ListProps extends RowHandlers {
  labels: RowLabels;
  conversations: MailConversation[];
  currentId: string | null;
  selection: ReadonlySet<string>;
  exitingIds: ReadonlySet<string>;
  pending?: ReadonlyMap<string, { action: string; phase: string; delay: number }>;
  /**
   * How far the view reaches below a row's element, or below the list's top when null; given, a list that
   * changed by many rows draws those in view first.
   */
  viewBelow?(row: Element | null): number;
  /** With `viewBelow`: the rows are about to be replaced, so those out of view may go now. */
  replacing?: boolean;
}

/**
 * Which rows to draw now: all, or (for a list that changed by many rows) those in view first and the
 * rest once that frame has been painted. While the rows await their replacement by the answer for the
 * text typed, only those within reach of the view (and a focused one) stay drawn: the others' elements
 * go during the typing's pause, not in the frame that shows the answer, where taking down a hundred rows
 * cost more than drawing the new ones.
 */
function useRowsDrawn(
  conversations: MailConversation[],
  viewBelow: ((row: Element | null) => number) | undefined,
  list: RefObject<HTMLDivElement | null>,
  replacing: boolean,
): boolean[] | null {
  // The rows of the last commit, in order, and whether each had its element.
  const committed = useRef<{ ids: readonly string[]; whole: boolean; drawn: ReadonlySet<string> }>({ ids: [], whole: true, drawn: new Set() });
  // The list whose every row has been drawn since it came.
  const [whole, setWhole] = useState<MailConversation[] | null>(null);
  const firstFrame = useMemo(() => {
    if (!viewBelow) return null;
    const ids = conversations.map((c) => c.id);
    const last = committed.current;
    // Rows that stay in their places below a list drawn whole are laid out already: the reach counts on from the last of them.
    const kept = last.whole ? keptLeadingRows(last.ids, ids) : 0;
    const keptRow = kept > 0 ? list.current?.children[kept - 1] : undefined;
    const reach = keptRow ? reachBelowKept(kept, viewBelow(keptRow)) : rowsWithin(viewBelow(null));
    return firstFrameRows(ids, last.drawn, reach);
  }, [conversations, viewBelow, list]);
  const waiting = useMemo(() => {
    if (!replacing || !viewBelow) return null;
    const focus = document.activeElement;
    const focused = focus && list.current?.contains(focus) ? focus.closest<HTMLElement>('.mail-item')?.dataset.conversationId : undefined;
    return firstFrameRows(conversations.map((c) => c.id), new Set(focused ? [focused] : []), rowsWithin(viewBelow(null)));
  }, [replacing, conversations, viewBelow, list]);
  // A list drawn whole (at once, or its later rows since) is the one whose rows out of view may go.
  const shown = whole === conversations || !firstFrame ? waiting : firstFrame;
  useLayoutEffect(() => {
    committed.current = {
      ids: conversations.map((c) => c.id),
      whole: !shown,
      drawn: new Set(conversations.filter((_, i) => !shown || shown[i]).map((c) => c.id)),
    };
  }, [conversations, shown]);
  useEffect(() => {
    if (!shown) return;
    return afterNextPaint(() => setWhole(conversations));
  }, [conversations, shown]);
  return shown;
}

function ConversationList({ conversations, currentId, selection, exitingIds, pending, viewBelow, replacing = false, ...handlers }: ListProps) {
  const list = useRef<HTMLDivElement | null>(null);
  const shown = useRowsDrawn(conversations, viewBelow, list, replacing);
  return (
    <div className="mail-list" role="list" ref={list}>
      {/* One flat list of keyed children, so a row keeps its element when the rows around it are drawn. */}
      {rowRuns(conversations.length, shown).flatMap((run) =>
        run.drawn
          ? conversations.slice(run.from, run.to).map((c) => (
            <MailRow key={c.id} conversation={c} active={c.id === currentId} selected={selection.has(c.id)} exiting={exitingIds.has(c.id)} pending={pending && pending.size > 0 ? allMessages(c).map((m) => pending.get(m.id)).find(Boolean) : undefined} {...handlers} />
          ))
          : [<div key={`later:${conversations[run.from].id}`} className="mail-rows-later" aria-hidden="true" style={{ height: (run.to - run.from) * ROW_COUNTED_PX }} />],
      )}
    </div>
  );
}

interface RowProps extends RowHandlers {
  labels: RowLabels;
  conversation: MailConversation;
  active: boolean;
  selected: boolean;
  exiting: boolean;
  pending?: { action: string; phase: string; delay: number };
}

// Rows are compared by their props, so paging in 100 more rows leaves the rows already shown alone.
const MailRow = memo(function MailRow({ labels, conversation: c, active, selected, exiting, pending, onOpen, onOpenInWindow, onSelect, onContextMenu, onStar }: RowProps) {
  const flagged = isFlagged(c);
  const latest = c.latest;
  const subject = typeof latest.subject === 'string' && latest.subject !== '' ? latest.subject : labels.noSubject;
  return (
    <div role="listitem" className="mail-row-holder">
      <div
        role="button"
        tabIndex={0}
        className="mail-item"
        data-conversation-id={c.id}
        data-message-id={latest.id}
        data-active={active ? 'true' : 'false'}
        data-unread={c.unread ? 'true' : 'false'}
        data-smart-exiting={exiting ? 'true' : undefined}
        data-action-phase={pending?.phase}
        data-action-kind={pending?.action}
        style={pending ? ({ '--action-delay': `${pending.delay}ms` } as React.CSSProperties) : undefined}
        aria-current={active ? 'true' : undefined}
        onClick={() => onOpen(c)}
        onDoubleClick={() => onOpenInWindow(c)}
        onContextMenu={(e) => {
          if (!onContextMenu) return;
          e.preventDefault();
          onContextMenu(c, e.clientX, e.clientY);
        }}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget) return;
          if (e.key === 'Enter') {
            e.preventDefault();
            onOpen(c);
          }
        }}
      >
        <input
          type="checkbox"
          className="mail-check"
          checked={selected}
          aria-label={labels.select}
          onClick={(e) => e.stopPropagation()}
          onDoubleClick={(e) => e.stopPropagation()}
          onChange={(e) => onSelect(c.id, e.currentTarget.checked)}
        />
        <span className="mail-copy">
          <span className="mail-topline">
            <span className="mail-sender" dir="auto">{inertText(participantsLine(c.participants))}</span>
            {c.messages.length > 1 ? (
              <span className="thread-count" aria-label={labels.threadMessages(c.messages.length)}>
                {c.messages.length}
              </span>
            ) : null}
            <time className="mail-date" dateTime={latest.received_at}>
              {listDateText(latest.received_at)}
            </time>
          </span>
          <span className="mail-subject" dir="auto">{inertText(subject)}</span>
          <span className="mail-snippet" dir="auto">{inertText(snippetText(typeof latest.snippet === 'string' ? latest.snippet : ''))}</span>
        </span>
        <span className="mail-flags">
          <span
            role="button"
            tabIndex={0}
            className="mail-star"
            data-active={flagged ? 'true' : 'false'}
            aria-label={flagged ? labels.unstar : labels.star}
            aria-pressed={flagged}
            onClick={(e) => {
              e.stopPropagation();
              onStar?.(c, !flagged);
            }}
            onDoubleClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' && e.key !== ' ') return;
              e.preventDefault();
              e.stopPropagation();
              onStar?.(c, !flagged);
            }}
          >
            {flagged ? labels.starFilledIcon : labels.starIcon}
          </span>
          {c.hasAttachments ? labels.attachmentIcon : null}
        </span>
      </div>
    </div>
  );
});
