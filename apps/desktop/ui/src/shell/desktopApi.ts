import { createChannel, invoke } from './shell';

export const CONTENT_ERROR_KINDS = ['resource_limit', 'malformed', 'undecodable', 'unsupported', 'transient'] as const;
export type ContentErrorKind = (typeof CONTENT_ERROR_KINDS)[number];

export class MessageContentError extends Error {
  readonly kind: ContentErrorKind;
  readonly retryable: boolean;
  constructor(kind: ContentErrorKind) {
    super('Message content could not be loaded');
    this.name = 'MessageContentError';
    this.kind = kind;
    this.retryable = kind === 'transient';
  }
}

/** Turns any rejection of message_content into a MessageContentError. */
export function toMessageContentError(rejection: unknown): MessageContentError {
  if (rejection instanceof MessageContentError) return rejection;
  if (rejection && typeof rejection === 'object') {
    const kind = (rejection as { kind?: unknown }).kind;
    if (typeof kind === 'string' && (CONTENT_ERROR_KINDS as readonly string[]).includes(kind)) {
      return new MessageContentError(kind as ContentErrorKind);
    }
  }
  return new MessageContentError('transient');
}

export interface SearchOptions {
  text?: string;
  accountIds?: string[];
  mailbox?: string;
  unreadOnly?: boolean;
  flaggedOnly?: boolean;
  limit?: number;
  cursor?: unknown;
  category?: string;
  unflaggedOnly?: boolean;
  readOnly?: boolean;
}

/** The query object of `search`: optional keys left out, not sent as null. */
export function searchQuery(o: SearchOptions): Record<string, unknown> {
  const q: Record<string, unknown> = {
    text: o.text ?? '',
    account_ids: o.accountIds ?? [],
    from: null,
    unread_only: o.unreadOnly ?? false,
    read_only: o.readOnly ?? false,
    flagged_only: o.flaggedOnly ?? false,
    unflagged_only: o.unflaggedOnly ?? false,
    limit: o.limit ?? 100,
  };
  if (o.mailbox !== undefined) q.mailbox = o.mailbox;
  if (o.category !== undefined) q.category = o.category;
  if (o.cursor !== undefined) q.cursor = o.cursor;
  return q;
}

export function remoteSearchQuery(o: Omit<SearchOptions, 'limit' | 'cursor' | 'category'>): Record<string, unknown> {
  const q: Record<string, unknown> = {
    text: o.text ?? '',
    account_ids: o.accountIds ?? [],
    from: null,
    unread_only: o.unreadOnly ?? false,
    flagged_only: o.flaggedOnly ?? false,
    limit: 500,
  };
  if (o.mailbox !== undefined) q.mailbox = o.mailbox;
  return q;
}

export interface SyncProgress {
  phase: string;
  completed: number;
  total: number | null;
}

export function syncArguments(accountId: string, full: boolean, channel: unknown): Record<string, unknown> {
  return { accountId, limit: full ? 250 : 50, full, onProgress: channel };
}

export const desktopApi = {
  providers: () => invoke<unknown[]>('provider_presets'),
  terminalCommandStatus: () => invoke<'available' | 'notSetUp' | 'conflict'>('terminal_command_status'),
  installTerminalCommand: () => invoke<null>('install_terminal_command'),
  removeTerminalCommand: () => invoke<null>('remove_terminal_command'),
  configureTray: (openLabel: string, quitLabel: string) => invoke<null>('configure_tray', { openLabel, quitLabel }),
  accounts: () => invoke<unknown[]>('accounts'),
  updateAccount: (input: Record<string, unknown>) => invoke<unknown>('update_account', { input }),
  showAccountContextMenu: (accountId: string, renameLabel: string) =>
    invoke<null>('show_account_context_menu', { accountId, renameLabel }),
  showEmailAddressContextMenu: (accountId: string, address: string, copyLabel: string, newMessageLabel: string) =>
    invoke<null>('show_email_address_context_menu', { accountId, address, copyLabel, newMessageLabel }),
  removeAccount: (accountId: string) => invoke<null>('remove_account', { accountId }),
  addAccount: (draft: unknown, password: string) => invoke<unknown>('add_account', { input: { draft, password } }),
  search: (options: SearchOptions) => invoke<unknown>('search', { query: searchQuery(options) }),
  smartInbox: (accountIds: string[], limit = 3) =>
    invoke<unknown>('search_smart_inbox', { query: { account_ids: accountIds, limit } }),
  searchRemote: (options: Omit<SearchOptions, 'limit' | 'cursor' | 'category'>) =>
    invoke<unknown[]>('search_remote', { query: remoteSearchQuery(options) }),
  conversationForTarget: (target: unknown) => invoke<unknown>('conversation_for_target', { target }),
  setCategory: (messageId: string, category: string) => invoke<null>('set_message_category', { messageId, category }),
  setStarred: (messageId: string, starred: boolean) => invoke<unknown>('set_message_starred', { messageId, starred }),
  setRead: (messageId: string, read: boolean) => invoke<null>('set_message_read', { messageId, read }),
  starredCount: (accountIds: string[]) => invoke<number>('starred_conversation_count', { accountIds }),
  classifyPending: () => invoke<number>('classify_pending'),
  startRealtimeSync: () => invoke<null>('start_realtime_sync'),
  realtimeSyncStatus: () => invoke<unknown[]>('realtime_sync_status'),
  recordNotificationDelivered: (accountId: string, eventId: string, detectedAt: string) =>
    invoke<null>('record_notification_delivered', { accountId, eventId, detectedAt }),
  sendDesktopNotification: (notification: Record<string, unknown>) =>
    invoke<null>('send_desktop_notification', { notification }),
  sync: (accountId: string, onProgress?: (p: SyncProgress) => void, full = false) =>
    invoke<unknown>('sync_account', syncArguments(accountId, full, createChannel(onProgress))),
  mailRebuildStatus: () => invoke<unknown[]>('mail_rebuild_status'),
  content: (messageId: string) =>
    invoke<unknown>('message_content', { messageId }).catch((e: unknown) => {
      throw toMessageContentError(e);
    }),
  saveAttachment: (messageId: string, attachmentId: string) =>
    invoke<string>('save_attachment', { messageId, attachmentId }),
  saveAllAttachments: (messageId: string) => invoke<string[]>('save_all_attachments', { messageId }),
  exportMessage: (messageId: string) => invoke<string>('export_message', { messageId }),
  forwardAttachments: (messageId: string) => invoke<unknown[]>('forward_attachments', { messageId }),
  readDroppedFiles: (receipt: string) => invoke<unknown[]>('read_dropped_files', { receipt }),
  send: (draft: unknown) => invoke<{ reply: string; warning: string | null }>('send_message', { draft }),
  takeUncertainSends: () => invoke<unknown[]>('take_uncertain_sends'),
  action: (accountId: string, mailbox: string, uid: number, action: string) =>
    invoke<null>('apply_mailbox_action', { accountId, mailbox, uid, action }),
  openExternal: (url: string) => invoke<null>('open_external_url', { url }),
  unsubscribe: (messageId: string) => invoke<unknown>('unsubscribe_message', { messageId }),
  trashMessagesFromSender: (accountId: string, senderAddress: string) =>
    invoke<unknown>('trash_messages_from_sender', { accountId, senderAddress }),
  translationModels: () => invoke<unknown[]>('translation_models'),
  translationModelFiles: (source: string) => invoke<unknown>('translation_model_files', { source }),
  detectTranslationLanguage: (text: string) => invoke<unknown>('translation_detect_language', { text }),
  installTranslationModel: (source: string, onProgress?: (p: unknown) => void) =>
    invoke<unknown>('translation_install_model', { source, onProgress: createChannel(onProgress) }),
  cancelTranslationModelInstall: (source: string) => invoke<null>('translation_cancel_install', { source }),
  removeTranslationModel: (source: string) => invoke<null>('translation_remove_model', { source }),
};
