import { Button } from '@mantine/core';
import { IconPlus } from '@tabler/icons-react';
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { mailboxFamily, type MailConversation, type MailSummary } from '../model/conversations';
import { actionTargets } from '../model/mailActions';
import { mailboxTitle } from '../model/mailboxView';
import { inertText } from '../model/displayText';
import { lastSyncedText } from '../model/syncStatus';
import { desktopApi } from '../shell/desktopApi';
import { openAccountWindow, openSettingsWindow } from '../shell/windows';
import { ActionStatus, useActionStatus } from './actions/ActionStatus';
import { EmptyState, WindowDragRegion } from './common';
import { afterFirstPaint, deferredModule, useDeferredModule } from './deferred';
import type { ConversationReaderProps } from './reader/ConversationReader';
import { MailboxNavigation } from './mailbox/MailboxNavigation';
import { ConversationContextMenu } from './mailbox/ConversationContextMenu';
import { MailboxUpdates, useUsageConsent } from './updates/MailboxUpdates';
import { MessageListPanel } from './mailbox/MessageListPanel';
import { useCommandsRef } from './mailbox/window/commands';
import { useStableHandlers } from './mailbox/window/stableHandlers';
import { useAccounts } from './mailbox/window/useAccounts';
import { composeStart, useCompose } from './mailbox/window/useCompose';
import { useFirstStart } from './mailbox/window/useFirstStart';
import { useKeyboardShortcuts } from './mailbox/window/useKeyboardShortcuts';
import { useMailActions } from './mailbox/window/useMailActions';
import { useMailboxList } from './mailbox/window/useMailboxList';
import { useMailboxState } from './mailbox/window/useMailboxState';
import { useMenuRouting } from './mailbox/window/useMenuRouting';
import { useNotifications } from './mailbox/window/useNotifications';
import { useOutbox } from './mailbox/window/useOutbox';
import { useReading } from './mailbox/window/useReading';
import { useLastSync, useSyncStatus } from './mailbox/window/useSyncStatus';
import { ParkedMessagesNotice } from './ParkedMessagesNotice';
import { useUncertainSends } from './mailbox/window/useUncertainSends';
import { useUnsubscribe } from './mailbox/window/useUnsubscribe';

export type { PendingAction } from './mailbox/window/useMailActions';

// The reading pane (with the translation engine's glue) is parsed after the window's first paint.
const readerModule = deferredModule(() => import('./reader/ConversationReader'));

/** The reading pane; in the moment before its module has arrived, the pane's frame without content. */
function DeferredReader(props: ConversationReaderProps) {
  const reader = useDeferredModule(readerModule, true);
  if (!reader)
    return (
      <main className="reader">
        <div className="reader-toolbar" />
        <div className="reader-content" />
      </main>
    );
  return <reader.ConversationReader {...props} />;
}

/** The reading pane, rendered again only when its props change; so are the navigation and the update banner. */
const ShownReader = memo(DeferredReader);
const ShownNavigation = memo(MailboxNavigation);
const ShownUpdates = memo(MailboxUpdates);

/** The mailbox window: navigation, the conversation list with its search and smart sections, and the reading pane. */
export function MailboxWindow() {
  const state = useMailboxState();
  const { t, generic, accounts, selectedAccount, viewKey, listView, typedText, activeMessage, selection } = state;
  const { outbox, setOutbox } = useOutbox();
  const toasts = useActionStatus();
  const listing = useMailboxList(state, outbox, toasts.show);
  const { loader, list, loadedAccounts, visible, current, smartShown, shownSections, classifying, starredCount } = listing;
  const { toast, hide: hideToast } = toasts;
  const { lastSync, noteSynced } = useLastSync();
  const { exiting, markRead, onOpenRow, onOpenRowInWindow, onSelect } = useReading(state, listing, toasts);
  const { pending, actionsDisabled, onStarRow, move, moveTargets, starMessage, starConversation, setCategory, permanentDelete } = useMailActions(state, listing, toasts);
  const { unsubscribe, unsubscribing, cleaningUp } = useUnsubscribe(state, listing, toasts);
  const compose = useCompose(state, listing);
  const { notificationSettings } = useNotifications(state, listing, noteSynced);
  const { status, rebuildFailures: failures, parked, syncNow, forgetRebuild } = useSyncStatus(state, listing, noteSynced, notificationSettings);
  const usage = useUsageConsent();
  const noAccountAtStart = useFirstStart(accounts, usage.consent, generic);
  useAccounts(state, listing, setOutbox, forgetRebuild, notificationSettings, noAccountAtStart);
  useUncertainSends(state);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const commands = useCommandsRef({
    newMessage: compose.newMessage,
    focusSearch: () => {
      searchRef.current?.focus();
      searchRef.current?.select();
    },
    syncNow,
    moveTargets,
    replyToConversation: compose.replyToConversation,
    forwardConversation: compose.forwardConversation,
    current: () => listing.currentRef.current,
  });
  useMenuRouting(state, commands);
  useKeyboardShortcuts(commands, generic);
  const [menu, setMenu] = useState<{ conversation: MailConversation; x: number; y: number } | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  // Stable, like the rows' other handlers, so a change elsewhere does not render every row again.
  const openMenu = useCallback((conversation: MailConversation, x: number, y: number) => setMenu({ conversation, x, y }), []);
  useEffect(() => afterFirstPaint(readerModule, composeStart), []);
  // Likewise the navigation's, which has nothing to draw again when the list changes.
  const navigationHandlers = useStableHandlers({
    onSelectAccount: (id: string) => state.selectAccount(id),
    onAccountContextMenu: (id: string) => void desktopApi.showAccountContextMenu(id, t('actions.renameAccount')).catch(generic),
    onAddAccount: () => void openAccountWindow().catch(generic),
    onChooseMailbox: (key: string) => state.chooseMailbox(key),
    onSettings: () => void openSettingsWindow().catch(generic),
    onFeedback: () => compose.feedback(),
  });
  // The reading pane's handlers keep their identities, so a list change (a page scrolled in, a search) does not
  // render the open conversation again.
  const readerHandlers = useStableHandlers({
    onArchive: () => moveTargets('archive'),
    onSpam: () => {
      if (activeMessage) void move(mailboxFamily(activeMessage.mailbox) === 'Spam' ? 'not_spam' : 'spam', actionTargets(visible, selection, current));
    },
    onTrash: () => void move('trash', actionTargets(visible, selection, current)),
    onToggleRead: (read: boolean) => {
      if (current) void markRead(current, read);
    },
    onToggleStar: (m: MailSummary, starred: boolean) => void starMessage(m, starred),
    onPermanentDelete: (m: MailSummary) => permanentDelete(m),
    onUnsubscribe: (m: MailSummary) => unsubscribe(m),
    onComposeTo: (m: MailSummary, address: string) => compose.composeTo(m, address),
    onReply: (m: MailSummary) => compose.replyToMessage(m, false),
    onReplyAll: (m: MailSummary) => compose.replyToMessage(m, true),
    onForward: (m: MailSummary) => compose.forwardMessage(m),
    onSendAgain: (m: MailSummary) => compose.sendAgain(m),
    onAddressContextMenu: (m: MailSummary, address: string) =>
      void desktopApi.showEmailAddressContextMenu(m.account_id, address, t('actions.copy'), t('reader.newMessageTo', { address: inertText(address) })).catch(generic),
  });

  const selectedAccountRecord = loadedAccounts.find((a) => a.id === selectedAccount);
  const title = mailboxTitle(t, viewKey, viewKey === 'INBOX' ? selectedAccountRecord : undefined);
  const noAccounts = accounts !== null && accounts.length === 0;
  const shownList = viewKey === 'Outbox' ? visible : list.conversations;

  return (
    <div className="app-shell" data-accounts={accounts === null ? 'loading' : String(accounts.length)}>
      <WindowDragRegion />
      <ShownUpdates accounts={accounts} consent={usage.consent} onChoose={usage.choose} />
      <ShownNavigation
        accounts={loadedAccounts}
        selectedAccount={selectedAccount}
        viewKey={viewKey}
        outboxCount={outbox.length}
        starredCount={starredCount}
        feedbackDisabled={list.loading}
        {...navigationHandlers}
      />
      {noAccounts ? (
        <section className="mail-list-panel" aria-label={title} />
      ) : (
        <MessageListPanel
          title={title}
          conversations={shownList}
          currentId={current?.id ?? null}
          selection={selection}
          typedText={typedText}
          loading={accounts === null || list.loading}
          replacing={listing.replacing}
          loadingMore={list.loadingMore}
          moreAvailable={list.moreAvailable}
          remoteSearchUnavailable={list.remoteSearchUnavailable}
          status={status}
          classifying={classifying}
          syncTooltip={lastSyncedText(t, lastSync)}
          view={listView}
          smartShown={smartShown && viewKey !== 'Outbox'}
          sections={shownSections}
          exitingIds={exiting}
          pending={pending}
          searchRef={searchRef}
          notices={[
            ...failures.map(([accountId, reason]) => (
              <div key={accountId} className="rebuild-failure" role="alert" data-account-id={accountId}>
                {t('settings.fullSyncError')} ({loadedAccounts.find((a) => a.id === accountId)?.email ?? accountId}): {reason}
              </div>
            )),
            ...parked.map((s) => (
              <ParkedMessagesNotice
                key={`parked:${s.accountId}`}
                accountId={s.accountId}
                account={loadedAccounts.find((a) => a.id === s.accountId)?.email ?? s.accountId}
                parked={s.parkedMessages}
              />
            )),
          ]}
          onQueryChange={state.setTypedText}
          onViewChange={state.changeView}
          onSync={() => void syncNow()}
          onCompose={compose.newMessage}
          onLoadMore={() => void loader.loadMore()}
          onLoadMoreSection={(id) => void loader.loadMoreSection(id)}
          onOpen={onOpenRow}
          onOpenInWindow={onOpenRowInWindow}
          onSelect={onSelect}
          onStar={onStarRow}
          actionsDisabled={actionsDisabled}
          onArchiveSelection={() => moveTargets('archive')}
          onSpamSelection={() => moveTargets('spam')}
          onContextMenu={openMenu}
        />
      )}
      {current && activeMessage && !noAccounts ? (
        <ShownReader
          message={current.messages.find((m) => m.id === activeMessage.id) ?? current.latest}
          messages={current.messages}
          accountEmail={loadedAccounts.find((a) => a.id === current.latest.account_id)?.email}
          actionsDisabled={actionsDisabled}
          unsubscribeLoading={unsubscribing}
          {...readerHandlers}
        />
      ) : (
      <main className="reader" data-message-id={activeMessage?.id ?? undefined}>
          <div className="reader-toolbar" />
          <div className="reader-content">
            {noAccounts ? (
              <EmptyState title={t('empty.title')} body={t('empty.body')}>
                <Button className="empty-add-account" leftSection={<IconPlus size={14} />} onClick={() => void openAccountWindow().catch(generic)}>
                  {t('empty.cta')}
                </Button>
              </EmptyState>
            ) : (
              <EmptyState title={t('reader.emptyTitle')} body={t('reader.emptyBody')} />
            )}
          </div>
        </main>
      )}
      {menu && (
        <ConversationContextMenu
          conversation={menu.conversation}
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          onReply={compose.replyToConversation}
          onForward={compose.forwardConversation}
          onStar={(c, starred) => void starConversation(c, starred)}
          onRead={(c, read) => void markRead(c, read)}
          onMove={(c, action) => void move(action, [c])}
          onCategory={(c, category) => void setCategory(c, category)}
        />
      )}
      {toast && (
        <ActionStatus key={toast.id} message={toast.message} tone={toast.tone}
          action={toast.action ? { ...toast.action, disabled: toast.action.disabled || cleaningUp } : undefined} dismiss={{ label: t('actions.close'), handler: hideToast }} />
      )}
    </div>
  );
}
