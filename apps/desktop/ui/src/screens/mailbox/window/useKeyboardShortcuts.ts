import { useEffect, type RefObject } from 'react';
import { isTypingTarget, shortcutFor } from '../../../model/mailboxView';
import { openSettingsWindow } from '../../../shell/windows';
import type { MailboxCommands } from './commands';

/** The window's single-key and Ctrl shortcuts, ignored while typing in a field. */
export function useKeyboardShortcuts(commands: RefObject<MailboxCommands>, generic: (e: unknown) => void) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      const command = shortcutFor(e);
      if (command === 'search') commands.current.focusSearch();
      else if (command === 'compose') commands.current.newMessage();
      else if (command === 'settings') void openSettingsWindow().catch(generic);
      else if (command === 'archive' || command === 'spam') commands.current.moveTargets(command);
      else if (command === 'reply') commands.current.replyToConversation(commands.current.current());
      else if (command === 'forward') commands.current.forwardConversation(commands.current.current());
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [generic]); // eslint-disable-line react-hooks/exhaustive-deps
}
