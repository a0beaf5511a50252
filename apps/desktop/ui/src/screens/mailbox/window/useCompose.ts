import { useCallback, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { MailConversation, MailSummary } from '../../../model/conversations';
import { buildFeedbackSeed, feedbackAccount, type InstallationFacts } from '../../../model/feedback';
import { composeAccount } from '../../../model/mailboxView';
import { onMailtoRequested } from '../../../shell/events';
import { invoke, isInsideShell, showMessage } from '../../../shell/shell';
import { openAccountWindow, openComposeWindow } from '../../../shell/windows';
import { deferredModule } from '../../deferred';
import type { MailboxList } from './useMailboxList';
import type { MailboxState } from './useMailboxState';
import { useShellEvents } from './useShellEvents';

// The compose window's openers (reply, forward, send again) are parsed after the first paint, first wanted on a person's action.
export const composeStart = deferredModule(() => import('../../compose/start'));

// The installation facts of the feedback message, each asked of the shell on its own.
const shellFact = (command: string) => () => (isInsideShell() ? invoke<string>(command) : Promise.reject(new Error('outside the shell')));
const installationFacts: InstallationFacts = {
  appVersion: shellFact('plugin:app|version'),
  osName: shellFact('plugin:os|os_type'),
  osVersion: shellFact('plugin:os|version'),
  architecture: shellFact('plugin:os|arch'),
};

/** Opening compose windows: a new message, replies, forwards and sending again. */
export function useCompose(state: MailboxState, listing: MailboxList) {
  const { t, generic, accountsRef } = state;
  const { i18n } = useTranslation();
  const { requestRef, currentRef } = listing;

  // With no account, composing first asks for one.
  const askForAccount = useCallback(() => {
    if (accountsRef.current.length > 0) return false;
    void showMessage(t('composer.title'), t('composer.noAccount'), 'warning').then(() => openAccountWindow()).catch(generic);
    return true;
  }, [t, generic]); // eslint-disable-line react-hooks/exhaustive-deps

  const newMessage = useCallback(() => {
    const list = accountsRef.current;
    if (askForAccount()) return;
    const accountId = composeAccount(requestRef.current.accountIds, list);
    openComposeWindow({ accountId }).catch(generic);
  }, [t, generic, askForAccount]); // eslint-disable-line react-hooks/exhaustive-deps

  // The feedback message: an ordinary compose window to the maker, from the account in view.
  const feedback = useCallback(() => {
    if (askForAccount()) return;
    const accountId = feedbackAccount(state.selectedRef.current, accountsRef.current);
    if (!accountId) return;
    void buildFeedbackSeed(accountId, i18n.resolvedLanguage ?? i18n.language, installationFacts)
      .then((seed) => openComposeWindow({ ...seed }))
      .catch(generic);
  }, [askForAccount, generic, i18n]); // eslint-disable-line react-hooks/exhaustive-deps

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

  // A mailto: link from the desktop (the launcher entry's argument): a message from the account in view.
  const composeMailto = useCallback(
    (url: string) => {
      if (askForAccount()) return;
      const accountId = composeAccount(requestRef.current.accountIds, accountsRef.current);
      if (!accountId) return;
      void composeStart.load().then((c) => c.openMailtoLink(url, accountId)).catch(generic);
    },
    [askForAccount, generic], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const latestComposeMailto = useRef(composeMailto);
  latestComposeMailto.current = composeMailto;
  // Listened to once the accounts are known: a link given at launch waits in the back end until then.
  const accountsKnown = state.accounts !== null;
  useShellEvents(() => (accountsKnown ? [onMailtoRequested((url) => latestComposeMailto.current(url))] : []), [accountsKnown]);

  return { newMessage, feedback, replyToConversation, forwardConversation, replyToMessage, forwardMessage, sendAgain, composeTo };
}
