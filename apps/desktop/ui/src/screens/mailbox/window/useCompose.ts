import { useCallback } from 'react';
import type { MailConversation, MailSummary } from '../../../model/conversations';
import { composeAccount } from '../../../model/mailboxView';
import { showMessage } from '../../../shell/shell';
import { openAccountWindow, openComposeWindow } from '../../../shell/windows';
import { deferredModule } from '../../deferred';
import type { MailboxList } from './useMailboxList';
import type { MailboxState } from './useMailboxState';

// The compose window's openers (reply, forward, send again) are parsed after the first paint, first wanted on a person's action.
export const composeStart = deferredModule(() => import('../../compose/start'));

/** Opening compose windows: a new message, replies, forwards and sending again. */
export function useCompose(state: MailboxState, listing: MailboxList) {
  const { t, generic, accountsRef } = state;
  const { requestRef, currentRef } = listing;

  const newMessage = useCallback(() => {
    const list = accountsRef.current;
    if (list.length === 0) {
      void showMessage(t('composer.title'), t('composer.noAccount'), 'warning').then(() => openAccountWindow()).catch(generic);
      return;
    }
    const accountId = composeAccount(requestRef.current.accountIds, list);
    openComposeWindow({ accountId }).catch(generic);
  }, [t, generic]); // eslint-disable-line react-hooks/exhaustive-deps

  const ownAddress = useCallback((accountId: string) => accountsRef.current.find((a) => a.id === accountId)?.email, []); // eslint-disable-line react-hooks/exhaustive-deps
  const replyToConversation = useCallback(
    (conversation: MailConversation | null) => {
      const own = conversation ? ownAddress(conversation.latest.account_id) : undefined;
      composeStart
        .load()
        .then(({ conversationReply, startReply }) => {
          const options = conversationReply(conversation, own);
          return options ? startReply(t, options) : undefined;
        })
        .catch(generic);
    },
    [t, generic, ownAddress],
  );
  const forwardConversation = useCallback(
    (conversation: MailConversation | null) => {
      composeStart
        .load()
        .then(({ conversationForward, startForward }) => {
          const message = conversationForward(conversation);
          return message ? startForward(t, message) : undefined;
        })
        .catch(generic);
    },
    [t, generic],
  );
  const replyToMessage = (message: MailSummary, replyAll: boolean) => {
    const options = { message, conversation: currentRef.current?.messages ?? [message], ownAddress: ownAddress(message.account_id), replyAll };
    void composeStart.load().then((m) => m.startReply(t, options)).catch(generic);
  };
  const forwardMessage = (message: MailSummary) => void composeStart.load().then((c) => c.startForward(t, message)).catch(generic);
  const sendAgain = (message: MailSummary) => void composeStart.load().then((c) => c.startSendAgain(t, message)).catch(generic);
  const composeTo = (message: MailSummary, address: string) => void openComposeWindow({ accountId: message.account_id, to: address }).catch(generic);

  return { newMessage, replyToConversation, forwardConversation, replyToMessage, forwardMessage, sendAgain, composeTo };
}
