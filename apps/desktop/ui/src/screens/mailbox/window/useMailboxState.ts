import { useCallback, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { MailConversation, MailSummary } from '../../../model/conversations';
import type { ListView } from '../../../model/listLoading';
import { LIST_VIEW_KEY, storedListView, type KeptSmartConversation, type MailboxAccount } from '../../../model/mailboxView';
import { showMessage } from '../../../shell/shell';

export const NO_IDS: ReadonlySet<string> = new Set();

/** The state every part of the mailbox window reads: accounts, what is in view, and what is open or selected. */
export function useMailboxState() {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<MailboxAccount[] | null>(null);
  const [selectedAccount, setSelectedAccount] = useState<string | null>(null);
  const [viewKey, setViewKey] = useState('INBOX');
  const [listView, setListView] = useState<ListView>(() => storedListView(localStorage));
  const [typedText, setTypedTextNow] = useState('');
  // When the text last changed: the search waits from the change itself, not from its render.
  const typedAt = useRef(0);
  const setTypedText = useCallback((text: string) => {
    typedAt.current = performance.now();
    setTypedTextNow(text);
  }, []);
  const [query, setQuery] = useState('');
  const [activeMessage, setActiveMessage] = useState<MailSummary | null>(null);
  const [activeConversation, setActiveConversation] = useState<MailConversation | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(NO_IDS);
  const [kept, setKept] = useState<ReadonlyMap<string, KeptSmartConversation>>(new Map());
  const accountsRef = useRef<MailboxAccount[]>([]);
  const accountsVersion = useRef(0);
  const removedIds = useRef(new Set<string>());
  const selectedRef = useRef(selectedAccount);
  selectedRef.current = selectedAccount;
  const keptRef = useRef(kept);
  keptRef.current = kept;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const activeMessageRef = useRef(activeMessage);
  activeMessageRef.current = activeMessage;
  const generic = useCallback((e: unknown) => void showMessage(t('errors.generic'), String(e), 'error'), [t]);

  const setAccountList = useCallback((next: MailboxAccount[]) => {
    accountsRef.current = next;
    setAccounts(next);
  }, []);

  const clearReading = () => {
    setActiveMessage(null);
    setActiveConversation(null);
    setSelection(NO_IDS);
  };
  const chooseMailbox = (key: string) => {
    if (key === 'INBOX') setSelectedAccount(null);
    setViewKey(key);
    clearReading();
  };
  const selectAccount = (id: string) => {
    setSelectedAccount(id);
    setViewKey('INBOX');
    clearReading();
  };
  // Back to one account's Inbox with nothing searched or open (the selection is left as it is).
  const showAccountInbox = useCallback((accountId: string) => {
    setViewKey('INBOX');
    setTypedText('');
    setQuery('');
    setSelectedAccount(accountId);
    setActiveMessage(null);
    setActiveConversation(null);
  }, []);
  const changeView = (view: ListView) => {
    localStorage.setItem(LIST_VIEW_KEY, view);
    setListView(view);
  };

  return {
    t,
    generic,
    accounts,
    setAccountList,
    accountsRef,
    accountsVersion,
    removedIds,
    selectedAccount,
    setSelectedAccount,
    selectedRef,
    viewKey,
    setViewKey,
    listView,
    changeView,
    typedText,
    setTypedText,
    typedAt,
    query,
    setQuery,
    activeMessage,
    setActiveMessage,
    activeMessageRef,
    activeConversation,
    setActiveConversation,
    selection,
    setSelection,
    selectionRef,
    kept,
    setKept,
    keptRef,
    chooseMailbox,
    selectAccount,
    showAccountInbox,
  };
}

export type MailboxState = ReturnType<typeof useMailboxState>;
