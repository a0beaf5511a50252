import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n/i18n';
import { bannerNotesLine, createUpdater, formatUpdateSize, isUpdateCheckDue, LAST_UPDATE_CHECK_KEY, type UpdaterDeps } from './updates';

const i18n = createI18n('en', false);
const t = (key: string, values?: Record<string, unknown>) => i18n.t(key, values);
const update = { version: '0.5.0', notes: 'Faster search.', pubDate: '2026-12-01T09:00:00Z' };

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) { return this.items.get(k) ?? null; }
  setItem(k: string, v: string) { this.items.set(k, v); }
}

/** A shell whose updater answers from a script and records every call. */
function fakeShell(answers: Partial<Record<string, (args: Record<string, unknown>) => unknown>>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let channel: ((m: never) => void) | null = null;
  const deps: UpdaterDeps = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) return null as T;
      return (await answer(args)) as T;
    },
    channel: (handler) => {
      channel = handler as (m: never) => void;
      return { __pelsoChannel: 7 };
    },
    storage: new MemoryStorage(),
    now: () => Date.parse('2026-12-15T10:00:00.000Z'),
  };
  return { deps, calls, send: (m: unknown) => channel?.(m as never) };
}

describe('update check schedule', () => {
  const now = Date.parse('2026-12-15T10:00:00.000Z');
  it.each([
    [null, true],
    ['not a time', true],
    ['2026-12-14T11:00:00.000Z', false], // 23 hours
    ['2026-12-14T10:00:00.000Z', true], // 24 hours exactly
    ['2026-12-15T09:59:59.000Z', false],
  ])('stored %s is due: %s', (stored, due) => {
    expect(isUpdateCheckDue(stored, now)).toBe(due);
  });
});

describe('banner texts', () => {
  it('formats sizes in bytes, whole kilobytes and one-decimal megabytes', () => {
    expect([0, 1023, 1024, 1536, 1_048_575, 1_048_576, 1_572_864].map(formatUpdateSize)).toEqual([
      '0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1.5 MB',
    ]);
  });
  it('chooses the line by phase', () => {
    const line = (s: Parameters<typeof bannerNotesLine>[0]) => bannerNotesLine(s, t);
    expect(line({ phase: 'available', update })).toBe('Faster search.');
    expect(line({ phase: 'available', update: { ...update, notes: '' } })).toBeNull();
    expect(line({ phase: 'downloading', update, progress: { downloadedBytes: 50, totalBytes: 200 } })).toBe('Downloading… 25%');
    expect(line({ phase: 'downloading', update, progress: { downloadedBytes: 300, totalBytes: 200 } })).toBe('Downloading… 100%');
    expect(line({ phase: 'downloading', update, progress: { downloadedBytes: 1_572_864 } })).toBe('Downloading… 1.5 MB');
    expect(line({ phase: 'downloading', update, progress: { downloadedBytes: 10, totalBytes: 0 } })).toBe('Downloading… 10 B');
    expect(line({ phase: 'ready', update })).toBe('Downloaded and verified. Pelso is ready to restart.');
    expect(line({ phase: 'error', update, operation: 'download', message: 'the update package does not match its signature' }))
      .toBe('Download failed: the update package does not match its signature');
    expect(line({ phase: 'error', update, operation: 'install', message: 'no room' })).toBe('Installation failed: no room');
  });
});

describe('the held update', () => {
  const found = { rid: 3, version: '0.5.0', body: 'Faster search.', date: '2026-12-01T09:00:00Z', currentVersion: '0.4.4' };

  it('skips a check that is not due, and shares one check between concurrent callers', async () => {
    let release: (v: unknown) => void = () => {};
    const shell = fakeShell({ 'plugin:updater|check': () => new Promise((r) => (release = r)) });
    shell.deps.storage.setItem(LAST_UPDATE_CHECK_KEY, '2026-12-15T00:00:00.000Z');
    const updater = createUpdater(shell.deps);
    expect(await updater.checkForUpdate(false)).toBeNull();
    expect(shell.calls).toEqual([]);
    const a = updater.checkForUpdate(true);
    const b = updater.checkForUpdate(true);
    release(found);
    expect(await a).toEqual(update);
    expect(await b).toEqual(update);
    expect(shell.calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1);
    expect(shell.deps.storage.getItem(LAST_UPDATE_CHECK_KEY)).toBe('2026-12-15T10:00:00.000Z');
  });

  it('stores no time for a failed check, and releases a held update when none is found', async () => {
    let next: unknown = found;
    const shell = fakeShell({
      'plugin:updater|check': () => {
        if (next instanceof Error) throw next;
        return next;
      },
    });
    const updater = createUpdater(shell.deps);
    next = new Error('connection refused');
    await expect(updater.checkForUpdate(true)).rejects.toThrow('connection refused');
    expect(shell.deps.storage.getItem(LAST_UPDATE_CHECK_KEY)).toBeNull();
    next = found;
    await updater.checkForUpdate(true);
    next = null;
    expect(await updater.checkForUpdate(true)).toBeNull();
    expect(shell.calls.at(-1)).toEqual({ cmd: 'plugin:resources|close', args: { rid: 3 } });
    await expect(updater.downloadUpdate(() => {})).rejects.toThrow('No verified update is available to download.');
  });

  it('counts the download and installs only the package it downloaded', async () => {
    let shellSend: (m: unknown) => void = () => {};
    const shell = fakeShell({
      'plugin:updater|check': () => found,
      'plugin:updater|download': async () => {
        shellSend({ event: 'Started', data: { contentLength: 1000 } });
        shellSend({ event: 'Progress', data: { chunkLength: 400 } });
        shellSend({ event: 'Progress', data: { chunkLength: 500 } });
        shellSend({ event: 'Finished' });
        return null;
      },
    });
    shellSend = shell.send;
    const updater = createUpdater(shell.deps);
    await updater.checkForUpdate(true);
    await expect(updater.installUpdateAndRelaunch()).rejects.toThrow('Download the verified update before installing it.');
    const reports: unknown[] = [];
    await updater.downloadUpdate((p) => reports.push(p));
    expect(reports).toEqual([
      { downloadedBytes: 0, totalBytes: 1000 },
      { downloadedBytes: 400, totalBytes: 1000 },
      { downloadedBytes: 900, totalBytes: 1000 },
      { downloadedBytes: 1000, totalBytes: 1000 },
    ]);
    expect(shell.calls.find((c) => c.cmd === 'plugin:updater|download')?.args).toEqual({
      rid: 3, onEvent: { __pelsoChannel: 7 }, timeout: 600_000,
    });
    await updater.installUpdateAndRelaunch();
    expect(shell.calls.slice(-2).map((c) => c.cmd)).toEqual(['plugin:updater|install', 'plugin:process|restart']);
  });

  it('keeps counted bytes when the length is unknown, and a failed download is not installable', async () => {
    let fail = true;
    let shellSend: (m: unknown) => void = () => {};
    const shell = fakeShell({
      'plugin:updater|check': () => found,
      'plugin:updater|download': async () => {
        shellSend({ event: 'Started', data: { contentLength: null } });
        shellSend({ event: 'Progress', data: { chunkLength: 1_572_864 } });
        if (fail) throw 'the update package does not match its signature';
        shellSend({ event: 'Finished' });
        return null;
      },
    });
    shellSend = shell.send;
    const updater = createUpdater(shell.deps);
    await updater.checkForUpdate(true);
    const reports: unknown[] = [];
    await expect(updater.downloadUpdate((p) => reports.push(p))).rejects.toBe('the update package does not match its signature');
    await expect(updater.installUpdateAndRelaunch()).rejects.toThrow('Download the verified update before installing it.');
    expect(shell.calls.some((c) => c.cmd === 'plugin:updater|install')).toBe(false);
    fail = false;
    reports.length = 0;
    await updater.downloadUpdate((p) => reports.push(p));
    expect(reports.at(-1)).toEqual({ downloadedBytes: 1_572_864 });
  });
});
