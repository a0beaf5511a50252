import { describe, expect, it } from 'vitest';
import {
  CONSENT_KEY,
  LAST_REPORT_KEY,
  TOKEN_KEY_PREFIX,
  consentFrom,
  createUsageReporter,
  providerCategories,
  reportArch,
  type UsageDeps,
} from './usage';

class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() { return this.items.size; }
  clear() { this.items.clear(); }
  getItem(k: string) { return this.items.has(k) ? this.items.get(k)! : null; }
  key(i: number) { return [...this.items.keys()][i] ?? null; }
  removeItem(k: string) { this.items.delete(k); }
  setItem(k: string, v: string) { this.items.set(k, String(v)); }
}

const accounts = [
  { provider_id: 'gmail', enabled: true },
  { provider_id: ' Google ', enabled: true },
  { provider_id: 'zoho', enabled: true },
  { provider_id: 'yahoo', enabled: false },
];

/** A reporter over memory storage, a counting random source and a recording service. */
function reporter(options: { status?: number; arch?: string; hold?: boolean } = {}) {
  const storage = new MemoryStorage();
  const posts: { url: string; body: string; signal: AbortSignal }[] = [];
  const announced: unknown[] = [];
  let nextByte = 0;
  let release: () => void = () => {};
  const deps: UsageDeps = {
    storage,
    randomBytes: (n) => Uint8Array.from({ length: n }, () => nextByte++ % 256),
    system: {
      appVersion: async () => '0.4.4',
      osVersion: async () => '12',
      arch: async () => options.arch ?? 'x86_64',
    },
    post: (url, body, signal) => {
      posts.push({ url, body, signal });
      const answer = { ok: (options.status ?? 200) < 300 };
      if (!options.hold) return Promise.resolve(answer);
      return new Promise((resolve, reject) => {
        release = () => resolve(answer);
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    },
    origin: () => 'https://usage.example',
    announce: async (record) => {
      announced.push(record);
    },
  };
  return { usage: createUsageReporter(deps), storage, posts, announced, release: () => release() };
}

const tokens = (s: Storage) => {
  const out: string[] = [];
  for (let i = 0; i < s.length; i++) if (s.key(i)!.startsWith(TOKEN_KEY_PREFIX)) out.push(s.key(i)!);
  return out.sort();
};

describe('usage report contents', () => {
  it('counts each enabled provider category once, sorted', () => {
    expect(providerCategories(accounts)).toEqual(['gmail', 'other']);
    expect(providerCategories([{ provider_id: 'Office365' }, { provider_id: 'apple' }, { provider_id: 'fastmail' }]))
      .toEqual(['fastmail', 'icloud', 'outlook']);
  });
  it.each([['AARCH64', 'arm64'], ['arm64', 'arm64'], ['x86_64', 'x64'], ['X64', 'x64'], ['riscv64', 'other'], ['', 'other']])(
    'reports %s as %s', (reported, arch) => expect(reportArch(reported)).toBe(arch));
  it.each([[null, 'unknown'], ['{"consent":"enabled"}', 'enabled'], ['{"consent":"disabled"}', 'disabled'],
    ['{"consent":"yes"}', 'unknown'], ['not json', 'unknown'], ['null', 'unknown']])('consent %s reads %s', (text, state) => {
    const s = new MemoryStorage();
    if (text !== null) s.setItem(CONSENT_KEY, text);
    expect(consentFrom(s)).toBe(state);
  });
  it('gives each UTC month its own token, and leaves the token out unless asked', async () => {
    const { usage, storage } = reporter();
    const last = await usage.buildUsagePayload(accounts, true, new Date('2026-11-30T23:59:00Z'));
    const first = await usage.buildUsagePayload(accounts, true, new Date('2026-12-01T00:00:00Z'));
    expect(JSON.stringify(last)).toBe(JSON.stringify({
      schema: 1, month: '2026-11', rotating_install_token: '000102030405060708090a0b0c0d0e0f', app_version: '0.4.4',
      os: 'linux', os_version: '12', arch: 'x64', providers: ['gmail', 'other'],
    }));
    expect(first.month).toBe('2026-12');
    expect(first.rotating_install_token).toBe('101112131415161718191a1b1c1d1e1f');
    expect((await usage.buildUsagePayload(accounts, true, new Date('2026-12-20T00:00:00Z'))).rotating_install_token)
      .toBe(first.rotating_install_token);
    expect(tokens(storage)).toEqual([`${TOKEN_KEY_PREFIX}2026-11`, `${TOKEN_KEY_PREFIX}2026-12`]);
    const without = await usage.buildUsagePayload(accounts, false, new Date('2027-01-02T00:00:00Z'));
    expect('rotating_install_token' in without).toBe(false);
    expect(tokens(storage)).toHaveLength(2);
  });
});

describe('sending the usage report', () => {
  const now = new Date('2026-12-15T10:00:00.000Z');

  it('with consent on, sends exactly one POST of the exact JSON and then waits seven days', async () => {
    const { usage, storage, posts, announced } = reporter();
    await usage.setAnalyticsConsent(true);
    expect(announced).toEqual([{ consent: 'enabled' }]);
    const [a, b] = await Promise.all([usage.sendUsageReportIfDue(accounts, now), usage.sendUsageReportIfDue(accounts, now)]);
    expect([a, b]).toEqual([true, true]);
    expect(posts).toHaveLength(1);
    expect(posts[0].url).toBe('https://usage.example/v1/usage');
    expect(posts[0].body).toBe(
      '{"schema":1,"month":"2026-12","rotating_install_token":"000102030405060708090a0b0c0d0e0f","app_version":"0.4.4",' +
        '"os":"linux","os_version":"12","arch":"x64","providers":["gmail","other"]}');
    expect(storage.getItem(LAST_REPORT_KEY)).toBe('2026-12-15T10:00:00.000Z');
    const later = (ms: number) => new Date(now.getTime() + ms);
    expect(await usage.sendUsageReportIfDue(accounts, later(7 * 86_400_000 - 3_600_000))).toBe(false);
    expect(posts).toHaveLength(1);
    expect(await usage.sendUsageReportIfDue(accounts, later(7 * 86_400_000))).toBe(true);
    expect(posts).toHaveLength(2);
  });

  it('with consent off or unknown, sends nothing', async () => {
    const { usage, posts } = reporter();
    expect(await usage.sendUsageReportIfDue(accounts, now)).toBe(false);
    await usage.setAnalyticsConsent(false);
    expect(await usage.sendUsageReportIfDue(accounts, now)).toBe(false);
    expect(posts).toEqual([]);
  });

  it('turning consent off removes the report time and every token; on again sends with a new token', async () => {
    const { usage, storage, posts } = reporter();
    storage.setItem('pelso.locale', 'en');
    await usage.setAnalyticsConsent(true);
    await usage.sendUsageReportIfDue(accounts, now);
    await usage.buildUsagePayload(accounts, true, new Date('2027-01-05T00:00:00Z'));
    expect(tokens(storage)).toHaveLength(2);
    await usage.setAnalyticsConsent(false);
    expect(tokens(storage)).toEqual([]);
    expect(storage.getItem(LAST_REPORT_KEY)).toBeNull();
    expect(storage.getItem('pelso.locale')).toBe('en');
    expect(JSON.parse(storage.getItem(CONSENT_KEY)!)).toEqual({ consent: 'disabled' });
    await usage.setAnalyticsConsent(true);
    expect(await usage.sendUsageReportIfDue(accounts, now)).toBe(true);
    expect(JSON.parse(posts[1].body).rotating_install_token).not.toBe(JSON.parse(posts[0].body).rotating_install_token);
  });

  it('a refused report stores nothing, and a withdrawal during the request aborts it', async () => {
    const refused = reporter({ status: 503 });
    await refused.usage.setAnalyticsConsent(true);
    expect(await refused.usage.sendUsageReportIfDue(accounts, now)).toBe(false);
    expect(refused.storage.getItem(LAST_REPORT_KEY)).toBeNull();

    const held = reporter({ hold: true });
    await held.usage.setAnalyticsConsent(true);
    const sending = held.usage.sendUsageReportIfDue(accounts, now);
    await new Promise((r) => setTimeout(r, 0));
    expect(held.posts).toHaveLength(1);
    await held.usage.setAnalyticsConsent(false);
    expect(held.posts[0].signal.aborted).toBe(true);
    expect(await sending).toBe(false);
    expect(held.storage.getItem(LAST_REPORT_KEY)).toBeNull();
  });

  it('a consent change heard from another window withdraws unless the stored state is enabled', async () => {
    const { usage, storage } = reporter();
    await usage.setAnalyticsConsent(true);
    await usage.sendUsageReportIfDue(accounts, now);
    expect(usage.consentChanged()).toBe('enabled');
    expect(storage.getItem(LAST_REPORT_KEY)).not.toBeNull();
    storage.setItem(CONSENT_KEY, '{"consent":"disabled"}');
    expect(usage.consentChanged()).toBe('disabled');
    expect(storage.getItem(LAST_REPORT_KEY)).toBeNull();
    expect(tokens(storage)).toEqual([]);
  });
});
