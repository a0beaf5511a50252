// Read flags changed at once in what the list shows, and put back for the copies the back end refused.
import { allMessages, reinsertConversations, withReadState, withRestoredReadState, type MailConversation, type MailSummary } from './conversations';
import type { ListState } from './listLoading';
import { isCategorySection } from './mailboxView';

/** The copies whose flag differs from the one wanted. */
export function copiesToMark(conversation: MailConversation, read: boolean): MailSummary[] {
  return allMessages(conversation).filter((m) => m.is_read !== read);
}

/**
 * The list and sections with the copies marked: marking read in the "unread" view takes the
 * conversation out of the list, and a category section keeps only its unread conversations and
 * this one (its query no longer holds what was read).
 */
export function withMarked(state: ListState, conversationId: string, ids: ReadonlySet<string>, read: boolean, viewKey: string): ListState {
  const touch = (c: MailConversation) => withReadState(c, ids, read);
  let conversations = state.conversations.map(touch);
  if (read && viewKey === 'unread') conversations = conversations.filter((c) => c.id !== conversationId);
  const sections = state.sections.map((s) => {
    let threads = s.threads.map(touch);
    if (read && isCategorySection(s.id)) threads = threads.filter((c) => c.unread || c.id === conversationId);
    return { ...s, threads };
  });
  return { ...state, conversations, sections };
}

/** Puts back the earlier flags of the failed copies, and the conversations the mark had taken out. */
export function withFailedMarksRestored(
  state: ListState,
  earlier: ListState,
  failed: ReadonlySet<string>,
  flags: ReadonlyMap<string, boolean>,
): ListState {
  const holdsFailed = (c: MailConversation) => allMessages(c).some((m) => failed.has(m.id));
  const restore = (current: MailConversation[], before: MailConversation[]) =>
    reinsertConversations(current, before, new Set(before.filter(holdsFailed).map((c) => c.id))).map((c) =>
      withRestoredReadState(c, failed, flags),
    );
  return {
    ...state,
    conversations: restore(state.conversations, earlier.conversations),
    sections: state.sections.map((s) => {
      const before = earlier.sections.find((x) => x.id === s.id);
      return { ...s, threads: restore(s.threads, before ? before.threads : []) };
    }),
  };
}
