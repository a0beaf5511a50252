import { useRef, useState } from 'react';
import { desktopApi } from '../../../shell/desktopApi';
import { onMailArrived, onNotificationAction, onNotificationSettingsChanged } from '../../../shell/events';
import {
  ensureNotificationPermission,
  loadNotificationSettings,
  notificationClickTarget,
  notifyNewMail,
  type ArrivedMessage,
  type NotificationSettings,
} from '../../../shell/notifications';
import { invoke, isInsideShell } from '../../../shell/shell';
import { openReaderWindow } from '../../../shell/windows';
import type { MailboxList } from './useMailboxList';
import { NO_IDS, type MailboxState } from './useMailboxState';
import { useShellEvents } from './useShellEvents';

/** New-mail notices and their clicks, the notification settings, and the tray and watchers that feed them. */
export function useNotifications(state: MailboxState, listing: MailboxList, noteSynced: () => void) {
  const { t, generic } = state;
  const { reloadList } = listing;
  const notificationSettings = useRef<NotificationSettings>(loadNotificationSettings());
  // Each change of the settings subscribes afresh and starts the tray and the watchers again.
  const [settingsVersion, setSettingsVersion] = useState(0);

  useShellEvents(
    () => [
      onNotificationSettingsChanged((s) => {
        notificationSettings.current = s as NotificationSettings;
        setSettingsVersion((v) => v + 1);
      }),
      onMailArrived(async (arrival) => {
        try {
          noteSynced();
          await reloadList();
          await ensureNotificationPermission(notificationSettings.current);
          if (await invoke<boolean>('plugin:window|is_focused', {})) return;
          if (await notifyNewMail(arrival.messages as ArrivedMessage[], notificationSettings.current, t))
            await desktopApi.recordNotificationDelivered(arrival.accountId, arrival.eventId, arrival.detectedAt);
        } catch (e) {
          generic(e);
        }
      }),
      onNotificationAction(async (payload) => {
        const where = notificationClickTarget(payload);
        if (where.kind === 'reader') {
          try {
            await openReaderWindow({ target: where.target, focusedMessageId: where.focusedMessageId });
            return;
          } catch (e) {
            generic(e);
          }
        }
        await invoke('plugin:window|show', { label: 'main' }).catch(() => {});
        await invoke('plugin:window|set_focus', { label: 'main' }).catch(() => {});
        // Back to the Inbox of the notification's account (all accounts for a summary), nothing searched or selected.
        const accountId = (where.kind === 'reader' ? where.target.accountId : where.accountId) ?? null;
        state.setViewKey('INBOX');
        state.setTypedText('');
        state.setQuery('');
        state.setSelection(NO_IDS);
        state.setSelectedAccount(accountId);
        await reloadList(accountId ? [accountId] : undefined);
      }),
    ],
    [t, reloadList, generic, settingsVersion],
    // The tray and the watchers start once the new-mail subscriptions are in place.
    async () => {
      if (!isInsideShell()) return;
      await desktopApi
        .configureTray(t('tray.open'), t('tray.quit'))
        .then(() => desktopApi.startRealtimeSync())
        .catch(generic);
    },
  );

  return { notificationSettings };
}
