import type { RefObject } from 'react';
import { keyboardShortcutsText } from '../../../model/mailboxView';
import { desktopApi } from '../../../shell/desktopApi';
import { onMenuAction } from '../../../shell/events';
import { decodeMenuComposeTarget } from '../../../shell/menu';
import { askConfirmation, showMessage } from '../../../shell/shell';
import { openAccountWindow, openComposeWindow, openSettingsWindow } from '../../../shell/windows';
import type { MailboxCommands } from './commands';
import type { MailboxState } from './useMailboxState';
import { useShellEvents } from './useShellEvents';

/** Installs, or offers to remove, the `pelso` command in the terminal. */
async function terminalCommand(t: MailboxState['t']) {
  try {
    const status = await desktopApi.terminalCommandStatus();
    if (status === 'conflict') {
      await showMessage(t('terminalCommand.conflictTitle'), t('terminalCommand.conflictBody'), 'warning');
    } else if (status === 'available') {
      if (await askConfirmation(t('terminalCommand.removeTitle'), t('terminalCommand.removeBody'), t('terminalCommand.removeAction'))) {
        await desktopApi.removeTerminalCommand();
        await showMessage(t('terminalCommand.removedTitle'), t('terminalCommand.removedBody'));
      }
    } else if (await askConfirmation(t('terminalCommand.installTitle'), t('terminalCommand.installBody'), t('terminalCommand.installAction'))) {
      await desktopApi.installTerminalCommand();
      await showMessage(t('terminalCommand.installedTitle'), t('terminalCommand.installedBody'));
    }
  } catch (e) {
    await showMessage(t('terminalCommand.errorTitle'), String(e), 'error');
  }
}

/** Routes the menu bar's actions to the window's commands. */
export function useMenuRouting(state: MailboxState, commands: RefObject<MailboxCommands>) {
  const { t, generic, accountsRef } = state;
  useShellEvents(
    () => [
      onMenuAction((id) => {
        const c = commands.current;
        const compose = decodeMenuComposeTarget(id);
        if (compose) {
          if (accountsRef.current.some((a) => a.id === compose.accountId))
            openComposeWindow({ accountId: compose.accountId, to: compose.address }).catch(generic);
          return;
        }
        if (id.startsWith('rename-account:')) {
          const accountId = id.slice('rename-account:'.length);
          if (accountsRef.current.some((a) => a.id === accountId)) openSettingsWindow(accountId).catch(generic);
          return;
        }
        switch (id) {
          case 'new-message':
            c.newMessage();
            break;
          case 'add-account':
            openAccountWindow().catch(generic);
            break;
          case 'settings':
            openSettingsWindow().catch(generic);
            break;
          case 'search':
            c.focusSearch();
            break;
          case 'sync':
            void c.syncNow();
            break;
          case 'keyboard-shortcuts':
            void showMessage(t('shortcuts.title'), keyboardShortcutsText(t));
            break;
          case 'terminal-command':
            void terminalCommand(t);
            break;
          case 'archive':
          case 'spam':
            c.moveTargets(id);
            break;
          case 'reply':
            c.replyToConversation(c.current());
            break;
          case 'forward':
            c.forwardConversation(c.current());
            break;
          case 'copy-email-address-failed':
            void showMessage(t('errors.generic'), t('errors.copyFailed'), 'error');
            break;
          default:
            break;
        }
      }),
    ],
    [t, generic],
  );
}
