import { emitTo, invoke, isInsideShell } from './shell';

export interface ConversationTarget {
  accountId: string;
  threadId?: string | null;
  localMessageId?: string | null;
  rfcMessageId?: string | null;
  mailbox?: string | null;
}

export interface ReaderSeed {
  target: ConversationTarget;
  focusedMessageId?: string;
}

export const COMPOSE_SEED_PREFIX = 'pelso.compose-seed.';
export const READER_SEED_PREFIX = 'pelso.reader-seed.';
export const READER_ACTIVE_SEED = 'pelso.reader-active-seed';
/** Dispatched on the window when the shell hands out a window it made in advance, with its label and address. */
export const WINDOW_ADOPTED_EVENT = 'pelso-window-adopted';

interface WindowRole {
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

const ROLES: Record<'compose' | 'reader' | 'settings' | 'account', WindowRole> = {
  compose: { title: 'New message', width: 880, height: 700, minWidth: 620, minHeight: 480 },
  reader: { title: 'Pelso', width: 980, height: 760, minWidth: 600, minHeight: 480 },
  settings: { title: 'Settings', width: 760, height: 560, minWidth: 640, minHeight: 460 },
  account: { title: 'Add Account', width: 620, height: 720, minWidth: 520, minHeight: 560 },
};

/** "/?" and the query, `view` first, values URL-encoded. */
export function windowAddress(view: string, params: Record<string, string> = {}): string {
  const query = new URLSearchParams({ view, ...params });
  return `/?${query.toString()}`;
}

export function isValidTarget(value: unknown): value is ConversationTarget {
  if (!value || typeof value !== 'object') return false;
  const t = value as Record<string, unknown>;
  if (typeof t.accountId !== 'string' || t.accountId.length === 0) return false;
  return typeof t.threadId === 'string' || typeof t.localMessageId === 'string' || typeof t.rfcMessageId === 'string';
}

/** "reader-" and the first 16 bytes of SHA-256(accountId, U+0000, first present id) in hex. */
export async function readerWindowLabel(target: ConversationTarget): Promise<string> {
  let id = '';
  for (const v of [target.threadId, target.localMessageId, target.rfcMessageId]) {
    if (v !== undefined && v !== null) {
      id = v;
      break;
    }
  }
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(`${target.accountId}\u0000${id}`));
  const hex = Array.from(new Uint8Array(digest).slice(0, 16), (b) => b.toString(16).padStart(2, '0')).join('');
  return `reader-${hex}`;
}

async function openWindow(label: string, role: WindowRole, url: string): Promise<void> {
  await invoke('plugin:webview|create_webview_window', {
    options: { label, url, title: role.title, width: role.width, height: role.height, minWidth: role.minWidth, minHeight: role.minHeight, center: true, focus: true, resizable: true, decorations: true, shadow: true, titleBarStyle: 'overlay', hiddenTitle: true },
  });
}

async function openWindowLabels(): Promise<string[]> {
  return invoke<string[]>('plugin:window|get_all_windows');
}

async function showAndFocus(label: string): Promise<void> {
  await invoke('plugin:window|show', { label });
  await invoke('plugin:window|set_focus', { label });
}

function popupFeatures(role: WindowRole): string {
  return `popup=yes,width=${role.width},height=${role.height},resizable=yes,scrollbars=no`;
}

export const COMPOSE_SEED_DB = 'pelso-compose-seeds';
const COMPOSE_SEED_STORE = 'seeds';

function openSeedDatabase(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(COMPOSE_SEED_DB, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(COMPOSE_SEED_STORE)) request.result.createObjectStore(COMPOSE_SEED_STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function storeSeedInDatabase(key: string, seed: unknown): Promise<void> {
  const db = await openSeedDatabase();
  await new Promise<void>((resolve, reject) => {
    const tx = db.transaction(COMPOSE_SEED_STORE, 'readwrite');
    tx.objectStore(COMPOSE_SEED_STORE).put(seed, key);
    tx.oncomplete = () => { db.close(); resolve(); };
    tx.onerror = () => { db.close(); reject(tx.error); };
  });
}

/** The compose window's reading of a seed kept in IndexedDB: read and deleted in one transaction. */
export async function takeStoredComposeSeed(search: string): Promise<Record<string, unknown> | undefined> {
  const key = new URLSearchParams(search).get('seedDbKey');
  if (key === null || typeof indexedDB === 'undefined') return undefined;
  const db = await openSeedDatabase();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(COMPOSE_SEED_STORE, 'readwrite');
    const store = tx.objectStore(COMPOSE_SEED_STORE);
    let value: Record<string, unknown> | undefined;
    const get = store.get(key);
    get.onsuccess = () => {
      value = get.result ?? undefined;
      store.delete(key);
    };
    tx.oncomplete = () => { db.close(); resolve(value); };
    tx.onerror = () => { db.close(); reject(tx.error); };
  });
}

export async function openComposeWindow(seed: Record<string, unknown>): Promise<void> {
  const params: Record<string, string> = {};
  const key = crypto.randomUUID();
  try {
    localStorage.setItem(COMPOSE_SEED_PREFIX + key, JSON.stringify(seed));
    params.seedKey = key;
  } catch {
    if (isInsideShell() && typeof indexedDB !== 'undefined') {
      const dbKey = crypto.randomUUID();
      try {
        await storeSeedInDatabase(dbKey, seed);
      } catch (e) {
        console.error('Could not store compose seed', e);
        return;
      }
      params.seedDbKey = dbKey;
    } else {
      params.seed = JSON.stringify(seed);
    }
  }
  const url = windowAddress('compose', params);
  if (!isInsideShell()) {
    window.open(url, '_blank', popupFeatures(ROLES.compose));
    return;
  }
  try {
    await openWindow(`compose-${crypto.randomUUID()}`, ROLES.compose, url);
  } catch (e) {
    console.error('Could not open compose window', e);
  }
}

/** The compose window's first reading of its seed; an empty record on any failure. */
export function readComposeSeed(search: string, storage: Storage = localStorage): Record<string, unknown> {
  try {
    const params = new URLSearchParams(search);
    const key = params.get('seedKey');
    if (key !== null) {
      const text = storage.getItem(COMPOSE_SEED_PREFIX + key);
      storage.removeItem(COMPOSE_SEED_PREFIX + key);
      const v = text === null ? null : JSON.parse(text);
      return v && typeof v === 'object' ? v : {};
    }
    const inline = params.get('seed');
    if (inline !== null) {
      const v = JSON.parse(inline);
      return v && typeof v === 'object' ? v : {};
    }
  } catch {
    /* an unreadable seed opens an empty message */
  }
  return {};
}

export async function openReaderWindow(seed: ReaderSeed): Promise<void> {
  const label = await readerWindowLabel(seed.target);
  if (isInsideShell() && (await openWindowLabels()).includes(label)) {
    await showAndFocus(label);
    await emitTo(label, 'reader-target', seed);
    return;
  }
  const key = crypto.randomUUID();
  try {
    localStorage.setItem(READER_SEED_PREFIX + key, JSON.stringify(seed));
  } catch {
    throw new Error('Could not create reader window seed');
  }
  const url = windowAddress('reader', { seedKey: key });
  if (!isInsideShell()) {
    if (!window.open(url, label, popupFeatures(ROLES.reader))) {
      localStorage.removeItem(READER_SEED_PREFIX + key);
      throw new Error('Could not open reader window');
    }
    return;
  }
  try {
    await openWindow(label, ROLES.reader, url);
  } catch (e) {
    localStorage.removeItem(READER_SEED_PREFIX + key);
    throw new Error(`Could not open reader window: ${String(e)}`);
  }
}

export function readReaderSeed(search: string, local: Storage = localStorage, session: Storage = sessionStorage): ReaderSeed | null {
  try {
    const key = new URLSearchParams(search).get('seedKey');
    let text = key === null ? null : local.getItem(READER_SEED_PREFIX + key);
    if (text === null) text = session.getItem(READER_ACTIVE_SEED);
    if (key !== null) local.removeItem(READER_SEED_PREFIX + key);
    if (text === null) return null;
    const parsed = JSON.parse(text) as Record<string, unknown>;
    if (!parsed || !isValidTarget(parsed.target)) return null;
    const seed: ReaderSeed = { target: parsed.target };
    if (typeof parsed.focusedMessageId === 'string') seed.focusedMessageId = parsed.focusedMessageId;
    session.setItem(READER_ACTIVE_SEED, JSON.stringify(seed));
    return seed;
  } catch {
    return null;
  }
}

async function openSingle(label: 'settings' | 'account', params: Record<string, string>): Promise<void> {
  const role = ROLES[label];
  const url = windowAddress(label, params);
  if (!isInsideShell()) {
    window.open(url, label, popupFeatures(role));
    return;
  }
  if ((await openWindowLabels()).includes(label)) {
    await showAndFocus(label);
    return;
  }
  try {
    await openWindow(label, role, url);
  } catch (e) {
    console.error(`Could not open ${label} window`, e);
  }
}

export async function openSettingsWindow(accountId?: string): Promise<void> {
  if (isInsideShell() && (await openWindowLabels()).includes('settings')) {
    await showAndFocus('settings');
    if (accountId) await emitTo('settings', 'select-account', accountId);
    return;
  }
  await openSingle('settings', accountId ? { accountId } : {});
}

export function openAccountWindow(): Promise<void> {
  return openSingle('account', {});
}
