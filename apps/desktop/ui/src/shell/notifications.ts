import { readStoredRecord } from './shell';

export interface NotificationSettings {
  enabled: boolean;
  soundEnabled: boolean;
  showPreview: boolean;
}

export const NOTIFICATION_SETTINGS_KEY = 'pelso.notifications';
export const DEFAULT_NOTIFICATION_SETTINGS: NotificationSettings = { enabled: true, soundEnabled: true, showPreview: true };

export function loadNotificationSettings(storage?: Pick<Storage, 'getItem'>): NotificationSettings {
  return readStoredRecord(NOTIFICATION_SETTINGS_KEY, DEFAULT_NOTIFICATION_SETTINGS, storage);
}

export function platformSound(platform: string): string {
  const p = platform.toLowerCase();
  if (p.includes('mac')) return 'Ping';
  if (p.includes('linux')) return 'message-new-instant';
  return 'Default';
}

export interface ArrivedMessage {
  id: string;
  account_id: string;
  thread_id?: string | null;
  message_id?: string | null;
  from_name?: string | null;
  from_address?: string | null;
  subject?: string | null;
}

export interface NotificationContent {
  title: string;
  body: string;
  extra: Record<string, unknown>;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

/** Title, body and the click record of the one notification for an arrival. */
export function newMailNotification(messages: ArrivedMessage[], settings: NotificationSettings, t: Translate): NotificationContent | null {
  if (messages.length === 0) return null;
  if (messages.length > 1) {
    const count = messages.length;
    return { title: t('notifications.many', { count }), body: t('notifications.manyBody', { count }), extra: { count } };
  }
  const m = messages[0];
  const title = settings.showPreview ? (m.from_name ? m.from_name : (m.from_address ?? '')) : t('notifications.newMail');
  const body = settings.showPreview && m.subject ? m.subject : t('notifications.oneGeneric');
  const extra: Record<string, unknown> = { accountId: m.account_id, messageId: m.id, threadId: m.thread_id ?? undefined, count: 1 };
  if (m.message_id) extra.rfcMessageId = m.message_id;
  return { title, body, extra };
}
