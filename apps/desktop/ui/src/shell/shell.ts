// The page side of the desktop shell: the one way every screen reaches the back end and the windows.

export interface PelsoBridge {
  label: string;
  /** The system's name, version and processor architecture, placed into every page by the shell. */
  os?: { type?: string; version?: string; arch?: string };
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; id: number; payload: unknown }) => void): Promise<() => void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  Channel: new (onmessage?: (message: unknown) => void) => { id: number; onmessage?: (message: unknown) => void };
  /** Only in a reader window made in advance: tells the shell its page is ready to be handed out. */
  __waitingForSeed?: () => void;
}

declare global {
  interface Window {
    __PELSO__?: PelsoBridge;
  }
}

export function bridge(): PelsoBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PELSO__;
}

/** True exactly when the shell's window bridge object is present. */
export function isInsideShell(): boolean {
  return bridge() !== undefined;
}

export function currentWindowLabel(): string | undefined {
  return bridge()?.label;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`Cannot invoke ${cmd} outside the desktop shell`));
  return b.invoke(cmd, args) as Promise<T>;
}

export type Unlisten = () => void;

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (e) => handler(e.payload as T));
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) return;
  await b.emitTo(target, event, payload);
}

export function createChannel<T>(handler?: (message: T) => void): unknown {
  const b = bridge();
  if (!b) return null;
  return new b.Channel(handler ? (m) => handler(m as T) : undefined);
}

export type MessageKind = 'info' | 'warning' | 'error';

export async function showMessage(title: string, text: string, kind: MessageKind = 'info'): Promise<void> {
  if (!isInsideShell()) {
    const line = `${title}: ${text}`;
    if (kind === 'error') console.error(line);
    else console.info(line);
    return;
  }
  await invoke('plugin:dialog|message', { title, message: text, kind });
}

export async function askConfirmation(title: string, text: string, okLabel: string): Promise<boolean> {
  if (!isInsideShell()) return window.confirm(`${title}\n\n${text}`);
  const answer = await invoke<string>('plugin:dialog|message', {
    title,
    message: text,
    kind: 'warning',
    okLabel,
    cancelLabel: 'Cancel',
  });
  return answer === okLabel;
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The defaults overlaid with the own fields of the stored JSON object; unparsable text gives the defaults. */
export function readStoredRecord<T extends object>(key: string, defaults: T, storage: Pick<Storage, 'getItem'> = localStorage): T {
  let stored: unknown = {};
  try {
    const text = storage.getItem(key);
    stored = text === null ? {} : JSON.parse(text);
  } catch {
    return { ...defaults };
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return { ...defaults };
  const out: Record<string, unknown> = { ...(defaults as Record<string, unknown>) };
  for (const k of Object.keys(stored)) out[k] = (stored as Record<string, unknown>)[k];
  return out as T;
}

export function closeCurrentWindow(): Promise<void> {
  if (!isInsideShell()) {
    window.close();
    return Promise.resolve();
  }
  // The shell closes only the calling window, named by its own label.
  return invoke('plugin:window|close', { label: currentWindowLabel() });
}
