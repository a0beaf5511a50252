import { invoke, isInsideShell, readStoredRecord } from './shell';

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

export const PERMISSION_ASKED_KEY = 'pelso.notifications.permission-asked';

export function saveNotificationSettings(settings: NotificationSettings, storage: Pick<Storage, 'setItem'> = localStorage): void {
  storage.setItem(NOTIFICATION_SETTINGS_KEY, JSON.stringify(settings));
}

export async function isNotificationPermissionGranted(): Promise<boolean> {
  if (!isInsideShell()) return false;
  return Boolean(await invoke<boolean>('plugin:notification|is_permission_granted'));
}

/** Asks the system (once it has been asked, the flag remembers it); true when notifications may show. */
export async function requestNotificationPermission(storage: Pick<Storage, 'setItem'> = localStorage): Promise<boolean> {
  if (!isInsideShell()) return false;
  let granted = await isNotificationPermissionGranted();
  if (!granted) granted = (await invoke<string>('plugin:notification|request_permission')) === 'granted';
  storage.setItem(PERMISSION_ASKED_KEY, 'true');
  return granted;
}

/** The system is asked at most once, and only while notifications are enabled. */
export async function ensureNotificationPermission(
  settings: NotificationSettings,
  storage: Pick<Storage, 'getItem' | 'setItem'> = localStorage,
): Promise<boolean> {
  if (!settings.enabled || storage.getItem(PERMISSION_ASKED_KEY) === 'true') return isNotificationPermissionGranted();
  return requestNotificationPermission(storage);
}

/** The back end's notification record: ids only when they are texts, the sound only when wanted. */
export function desktopNotificationRecord(content: NotificationContent, settings: NotificationSettings, platform: string): Record<string, unknown> {
  const record: Record<string, unknown> = { title: content.title, body: content.body };
  for (const key of ['accountId', 'messageId', 'rfcMessageId', 'threadId']) {
    if (typeof content.extra[key] === 'string') record[key] = content.extra[key];
  }
  record.count = typeof content.extra.count === 'number' ? content.extra.count : 0;
  if (settings.soundEnabled) record.sound = platformSound(platform);
  return record;
}

/**
 * Shows the one notification of an arrival; true when it was handed to the system. This shell shows it
 * through the back end, which reports a click back as "notification-action" so the message can open.
 */
export async function notifyNewMail(
  messages: ArrivedMessage[],
  settings: NotificationSettings,
  t: Translate,
  platform: string = navigator.platform,
): Promise<boolean> {
  if (!isInsideShell() || !settings.enabled || messages.length === 0) return false;
  if (!(await isNotificationPermissionGranted())) return false;
  const content = newMailNotification(messages, settings, t);
  if (!content) return false;
  await invoke('send_desktop_notification', { notification: desktopNotificationRecord(content, settings, platform) });
  return true;
}

export async function sendTestNotification(settings: NotificationSettings, title: string, body: string, platform: string = navigator.platform): Promise<boolean> {
  if (!(await requestNotificationPermission())) return false;
  const options: Record<string, unknown> = { title, body, group: 'new-mail', autoCancel: true, extra: { count: 0 } };
  if (settings.soundEnabled) options.sound = platformSound(platform);
  await invoke('plugin:notification|notify', { options });
  return true;
}

/** Where a click on a notification leads: the reader for one message, else the Inbox of its account. */
export function notificationClickTarget(payload: Record<string, unknown>):
  | { kind: 'reader'; target: { accountId: string; localMessageId?: string; rfcMessageId?: string; threadId?: string; mailbox: string }; focusedMessageId?: string }
  | { kind: 'inbox'; accountId?: string } {
  const text = (k: string) => (typeof payload[k] === 'string' ? (payload[k] as string) : undefined);
  const accountId = text('accountId');
  const messageId = text('messageId');
  const rfcMessageId = text('rfcMessageId');
  const threadId = text('threadId');
  const count = typeof payload.count === 'number' ? payload.count : 0;
  if (count === 1 && accountId && (messageId || rfcMessageId || threadId)) {
    return {
      kind: 'reader',
      target: { accountId, localMessageId: messageId, rfcMessageId, threadId, mailbox: 'INBOX' },
      focusedMessageId: messageId,
    };
  }
  return { kind: 'inbox', accountId };
}
