import { useRef } from 'react';
import type { MailConversation } from '../../../model/conversations';

/** What the menu bar and the keyboard can ask of the mailbox window. */
export interface MailboxCommands {
  newMessage(): void;
  focusSearch(): void;
  syncNow(): Promise<void>;
  moveTargets(action: 'archive' | 'spam'): void;
  replyToConversation(conversation: MailConversation | null): void;
  forwardConversation(conversation: MailConversation | null): void;
  /** The conversation open in the reading pane, if any. */
  current(): MailConversation | null;
}

/** The latest commands behind a ref, so the menu and keyboard subscribe once. */
export function useCommandsRef(latest: MailboxCommands) {
  const commands = useRef(latest);
  commands.current = latest;
  return commands;
}
