// The opt-in usage report: the consent, the monthly token, the payload and the weekly sending.

import { bridge, emitTo, invoke, isInsideShell, listen, sleep, type Unlisten } from './shell';

export const CONSENT_KEY = 'pelso.analytics';
export const LAST_REPORT_KEY = 'pelso.analytics.last-report-at';
export const TOKEN_KEY_PREFIX = 'pelso.analytics.rotating-install-token.';
export const REPORT_INTERVAL_MS = 604_800_000;
export const PRIVACY_DETAILS_URL = 'https://pelso.dev/privacy/usage-statistics';

export type ConsentState = 'enabled' | 'disabled' | 'unknown';
export interface ConsentRecord {
  consent: 'enabled' | 'disabled';
}

export interface UsageAccount {
  provider_id?: string | null;
  enabled?: boolean;
}

export interface UsagePayload {
  schema: 1;
  month: string;
  rotating_install_token?: string;
  app_version: string;
  os: 'linux';
  os_version: string;
  arch: 'arm64' | 'x64' | 'other';
  providers: string[];
}

export interface SystemInfo {
  appVersion: () => Promise<string>;
  osVersion: () => Promise<string>;
  arch: () => Promise<string>;
}

export interface UsageDeps {
  storage: Storage;
  randomBytes: (n: number) => Uint8Array;
  system: SystemInfo;
  post: (url: string, body: string, signal: AbortSignal) => Promise<{ ok: boolean }>;
  origin: () => string;
  announce: (record: ConsentRecord) => Promise<void>;
}

export function consentFrom(storage: Pick<Storage, 'getItem'>): ConsentState {
  try {
    const text = storage.getItem(CONSENT_KEY);
    if (text === null) return 'unknown';
    const value = (JSON.parse(text) as { consent?: unknown } | null)?.consent;
    return value === 'enabled' || value === 'disabled' ? value : 'unknown';
  } catch {
    return 'unknown';
  }
}

export function providerCategory(providerId: string | null | undefined): string {
  const id = (providerId ?? '').trim().toLowerCase();
  if (id === 'gmail' || id === 'google') return 'gmail';
  if (id === 'outlook' || id === 'microsoft' || id === 'office365') return 'outlook';
  if (id === 'fastmail') return 'fastmail';
  if (id === 'icloud' || id === 'apple') return 'icloud';
  if (id === 'yahoo') return 'yahoo';
  return 'other';
}

export function providerCategories(accounts: readonly UsageAccount[]): string[] {
  const set = new Set(accounts.filter((a) => a.enabled !== false).map((a) => providerCategory(a.provider_id)));
  return [...set].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function reportArch(reported: string | null | undefined): 'arm64' | 'x64' | 'other' {
  const a = (reported ?? '').toLowerCase();
  if (a === 'aarch64' || a === 'arm64') return 'arm64';
  if (a === 'x86_64' || a === 'x64') return 'x64';
  return 'other';
}

export function reportMonth(now: Date): string {
  return `${now.getUTCFullYear().toString().padStart(4, '0')}-${(now.getUTCMonth() + 1).toString().padStart(2, '0')}`;
}

export function isReportDue(stored: string | null, now: number): boolean {
  if (stored === null) return true;
  const at = Date.parse(stored);
  if (Number.isNaN(at)) return true;
  return now - at >= REPORT_INTERVAL_MS;
}

/** The usage report of one page: consent, payload, sending and withdrawal. */
export function createUsageReporter(deps: UsageDeps) {
  let inFlight: Promise<boolean> | null = null;
  let currentAbort: AbortController | null = null;

  const monthToken = (month: string): string => {
    const key = TOKEN_KEY_PREFIX + month;
    const stored = deps.storage.getItem(key);
    if (stored) return stored;
    const token = [...deps.randomBytes(16)].map((b) => b.toString(16).padStart(2, '0')).join('');
    deps.storage.setItem(key, token);
    return token;
  };

  const withdraw = () => {
    currentAbort?.abort();
    deps.storage.removeItem(LAST_REPORT_KEY);
    for (let i = deps.storage.length - 1; i >= 0; i--) {
      const key = deps.storage.key(i);
      if (key?.startsWith(TOKEN_KEY_PREFIX)) deps.storage.removeItem(key);
    }
  };

  const settle = async <T>(p: Promise<T>, fallback: T): Promise<T> => {
    try {
      return await p;
    } catch {
      return fallback;
    }
  };

  const buildUsagePayload = async (accounts: readonly UsageAccount[], withToken: boolean, now: Date): Promise<UsagePayload> => {
    const month = reportMonth(now);
    const [appVersion, osVersion, arch] = await Promise.all([
      settle(deps.system.appVersion(), 'unknown'),
      settle(deps.system.osVersion(), 'unknown'),
      settle(deps.system.arch(), ''),
    ]);
    const payload: UsagePayload = { schema: 1, month } as UsagePayload;
    if (withToken) payload.rotating_install_token = monthToken(month);
    payload.app_version = appVersion || 'unknown';
    payload.os = 'linux';
    payload.os_version = osVersion || 'unknown';
    payload.arch = reportArch(arch);
    payload.providers = providerCategories(accounts);
    return payload;
  };

  const setAnalyticsConsent = async (enabled: boolean): Promise<ConsentRecord> => {
    const record: ConsentRecord = { consent: enabled ? 'enabled' : 'disabled' };
    deps.storage.setItem(CONSENT_KEY, JSON.stringify(record));
    if (!enabled) withdraw();
    await deps.announce(record).catch(() => {});
    return record;
  };

  /** On a consent change heard from another window: withdraws unless the stored consent is enabled. */
  const consentChanged = (): ConsentState => {
    const state = consentFrom(deps.storage);
    if (state !== 'enabled') withdraw();
    return state;
  };

  const sendUsageReportIfDue = (accounts: readonly UsageAccount[], now: Date): Promise<boolean> => {
    if (consentFrom(deps.storage) !== 'enabled') return Promise.resolve(false);
    if (!isReportDue(deps.storage.getItem(LAST_REPORT_KEY), now.getTime())) return Promise.resolve(false);
    if (inFlight) return inFlight;
    const run = (async () => {
      let abort: AbortController | null = null;
      try {
        const payload = await buildUsagePayload(accounts, true, now);
        if (consentFrom(deps.storage) !== 'enabled') return false;
        abort = new AbortController();
        currentAbort = abort;
        const response = await deps.post(`${deps.origin()}/v1/usage`, JSON.stringify(payload), abort.signal);
        if (!response.ok || consentFrom(deps.storage) !== 'enabled') return false;
        deps.storage.setItem(LAST_REPORT_KEY, now.toISOString());
        return true;
      } catch {
        return false;
      } finally {
        if (currentAbort === abort) currentAbort = null;
        inFlight = null;
      }
    })();
    inFlight = run;
    return run;
  };

  return { buildUsagePayload, setAnalyticsConsent, consentChanged, sendUsageReportIfDue, withdraw };
}

export type UsageReporter = ReturnType<typeof createUsageReporter>;

let pageReporter: UsageReporter | null = null;

/** The page's one reporter, over the shell, local storage and the web platform. */
export function usageReporter(): UsageReporter {
  pageReporter ??= createUsageReporter({
    storage: localStorage,
    randomBytes: (n) => crypto.getRandomValues(new Uint8Array(n)),
    system: {
      appVersion: () => (isInsideShell() ? invoke<string>('plugin:app|version') : Promise.reject(new Error('outside the shell'))),
      osVersion: () => (isInsideShell() ? invoke<string>('plugin:os|version') : Promise.reject(new Error('outside the shell'))),
      arch: () => (isInsideShell() ? invoke<string>('plugin:os|arch') : Promise.reject(new Error('outside the shell'))),
    },
    post: (url, body, signal) => fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body, signal }),
    origin: () => (bridge() as { usageReportOrigin?: string } | undefined)?.usageReportOrigin ?? 'https://usage.pelso.dev',
    announce: async (record) => {
      await Promise.allSettled([emitTo('main', 'analytics-consent-changed', record), emitTo('settings', 'analytics-consent-changed', record)]);
    },
  });
  return pageReporter;
}

export function readUsageConsent(): ConsentState {
  return consentFrom(localStorage);
}

export function setAnalyticsConsent(enabled: boolean): Promise<ConsentRecord> {
  return usageReporter().setAnalyticsConsent(enabled);
}

export function buildUsagePayload(accounts: readonly UsageAccount[], withToken: boolean, now: Date): Promise<UsagePayload> {
  return usageReporter().buildUsagePayload(accounts, withToken, now);
}

export function sendUsageReportIfDue(accounts: readonly UsageAccount[], now: Date): Promise<boolean> {
  return usageReporter().sendUsageReportIfDue(accounts, now);
}

/**
 * Each "analytics-consent-changed": the stored consent read again (withdrawing unless enabled). Another
 * window's write can reach this window's storage after its notice, so a stored value that still differs
 * from the announced one is read again for up to a second before it counts.
 */
export function onAnalyticsConsentChanged(handler: (state: ConsentState) => void): Promise<Unlisten> {
  if (!isInsideShell()) return Promise.resolve(() => {});
  return listen<unknown>('analytics-consent-changed', async (payload) => {
    const announced = (payload as Partial<ConsentRecord> | null)?.consent;
    for (let i = 0; i < 20 && announced !== undefined && consentFrom(localStorage) !== announced; i++) await sleep(50);
    handler(usageReporter().consentChanged());
  });
}
