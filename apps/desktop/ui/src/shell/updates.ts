// Update checks, downloads and installation through the shell's updater, and the banner's texts.

import { createChannel, invoke } from './shell';

export const LAST_UPDATE_CHECK_KEY = 'pelso.updates.last-successful-check';
export const UPDATE_CHECK_INTERVAL_MS = 86_400_000;
export const UPDATE_CHECK_TIMEOUT_MS = 15_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 600_000;

export interface UpdateInfo {
  version: string;
  notes: string;
  pubDate: string;
}

export interface DownloadProgress {
  downloadedBytes: number;
  totalBytes?: number;
}

export type UpdateBannerState =
  | { phase: 'available'; update: UpdateInfo }
  | { phase: 'downloading'; update: UpdateInfo; progress: DownloadProgress }
  | { phase: 'ready'; update: UpdateInfo }
  | { phase: 'installing'; update: UpdateInfo }
  | { phase: 'error'; update: UpdateInfo; operation: 'download' | 'install'; message: string };

/** True when no check is stored, the stored time does not parse, or a day has passed since it. */
export function isUpdateCheckDue(stored: string | null, now: number): boolean {
  if (stored === null) return true;
  const at = Date.parse(stored);
  if (Number.isNaN(at)) return true;
  return now - at >= UPDATE_CHECK_INTERVAL_MS;
}

export function formatUpdateSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The line under the banner's heading, or nothing. */
export function bannerNotesLine(state: UpdateBannerState, t: Translate): string | null {
  switch (state.phase) {
    case 'available':
      return state.update.notes ? state.update.notes : null;
    case 'downloading': {
      const { downloadedBytes, totalBytes } = state.progress;
      if (totalBytes !== undefined && totalBytes > 0)
        return t('updates.downloadingProgress', { percentage: Math.min(100, Math.round((downloadedBytes / totalBytes) * 100)) });
      return t('updates.downloadingBytes', { downloaded: formatUpdateSize(downloadedBytes) });
    }
    case 'ready':
      return t('updates.ready');
    case 'installing':
      return t('updates.installing');
    case 'error':
      return t(state.operation === 'download' ? 'updates.downloadFailed' : 'updates.installFailed', { error: state.message });
  }
}

/** What the shell's updater answers for a check that found an update. */
interface FoundUpdate {
  rid: number;
  version: string;
  body?: string | null;
  date?: string | null;
}

type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdaterDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  channel: (handler: (message: DownloadEvent) => void) => unknown;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  now: () => number;
}

/** The held update of one page and the four operations on it. */
export function createUpdater(deps: UpdaterDeps) {
  let held: { rid: number; info: UpdateInfo } | null = null;
  let downloaded = false;
  let inFlight: Promise<UpdateInfo | null> | null = null;

  const releaseHeldUpdate = async (): Promise<void> => {
    const old = held;
    held = null;
    downloaded = false;
    if (old) await deps.invoke('plugin:resources|close', { rid: old.rid }).catch(() => {});
  };

  const checkForUpdate = (force: boolean): Promise<UpdateInfo | null> => {
    if (!force && !isUpdateCheckDue(deps.storage.getItem(LAST_UPDATE_CHECK_KEY), deps.now())) return Promise.resolve(null);
    if (inFlight) return inFlight;
    const run = (async () => {
      try {
        const found = await deps.invoke<FoundUpdate | null>('plugin:updater|check', { timeout: UPDATE_CHECK_TIMEOUT_MS });
        deps.storage.setItem(LAST_UPDATE_CHECK_KEY, new Date(deps.now()).toISOString());
        if (!found) {
          await releaseHeldUpdate();
          return null;
        }
        if (held) await releaseHeldUpdate();
        const info: UpdateInfo = { version: found.version, notes: found.body ?? '', pubDate: found.date ?? '' };
        held = { rid: found.rid, info };
        downloaded = false;
        return info;
      } finally {
        inFlight = null;
      }
    })();
    inFlight = run;
    return run;
  };

  const downloadUpdate = async (onProgress: (p: DownloadProgress) => void): Promise<void> => {
    if (!held) throw new Error('No verified update is available to download.');
    if (downloaded) return;
    const target = held;
    let downloadedBytes = 0;
    let totalBytes: number | undefined;
    const onEvent = deps.channel((m) => {
      if (m.event === 'Started') {
        downloadedBytes = 0;
        totalBytes = m.data.contentLength ?? undefined;
      } else if (m.event === 'Progress') {
        downloadedBytes += m.data.chunkLength;
      } else if (m.event === 'Finished') {
        if (totalBytes !== undefined) downloadedBytes = totalBytes;
      }
      onProgress(totalBytes === undefined ? { downloadedBytes } : { downloadedBytes, totalBytes });
    });
    await deps.invoke('plugin:updater|download', { rid: target.rid, onEvent, timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
    if (held === target) downloaded = true;
  };

  const installUpdateAndRelaunch = async (): Promise<void> => {
    if (!held || !downloaded) throw new Error('Download the verified update before installing it.');
    await deps.invoke('plugin:updater|install', { rid: held.rid });
    await deps.invoke('plugin:process|restart', {});
  };

  return { checkForUpdate, downloadUpdate, installUpdateAndRelaunch, releaseHeldUpdate };
}

export type Updater = ReturnType<typeof createUpdater>;

let pageUpdater: Updater | null = null;

/** The page's one updater, over the shell. */
export function updater(): Updater {
  pageUpdater ??= createUpdater({
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    channel: (handler) => createChannel(handler),
    storage: localStorage,
    now: () => Date.now(),
  });
  return pageUpdater;
}
