import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterPaint, deferredModule, PAINT_WAIT_LIMIT_MS } from './deferred';

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');

/** The application's modules reached from `entry` through static imports (type-only imports aside). */
function staticallyReached(entry: string): Set<string> {
  const seen = new Set<string>();
  const resolve = (from: string, specifier: string) => {
    const base = path.resolve(path.dirname(from), specifier);
    return [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts')].find((p) => existsSync(p) && !p.endsWith('/'));
  };
  const visit = (file: string) => {
    if (seen.has(file)) return;
    seen.add(file);
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/^(?:import|export)\s+(type\s+)?(?:[^'";]*?\s+from\s+)?'(\.[^']+)'/gm)) {
      if (m[1] || m[2].endsWith('.css')) continue;
      const target = resolve(file, m[2]);
      expect(target, `${m[2]} imported by ${path.relative(src, file)} exists`).toBeDefined();
      visit(target!);
    }
  };
  visit(path.join(src, entry));
  return new Set([...seen].map((f) => path.relative(src, f)));
}

describe('the mailbox window before its first paint', () => {
  const deferred = ['screens/reader/ConversationReader.tsx', 'screens/updates/UsageConsent.tsx', 'model/offlineTranslator.ts', 'screens/tooltip.ts',
    'screens/compose/start.ts'];

  it("parses neither the reading pane, the translation engine glue, the consent dialog, the compose openers nor Mantine's tooltip", () => {
    const reached = [...staticallyReached('screens/MailboxWindow.tsx'), ...staticallyReached('DesktopEntry.tsx')];
    expect(reached).toContain('screens/mailbox/MessageListPanel.tsx');
    expect(reached).toContain('screens/updates/MailboxUpdates.tsx');
    for (const module of deferred) expect(reached).not.toContain(module);
    // The tooltip (with its positioning library) comes through DeferredTooltip only.
    for (const module of reached)
      expect(readFileSync(path.join(src, module), 'utf8'), module).not.toMatch(/import\s*\{[^}]*\bTooltip\b[^}]*\}\s*from\s*'@mantine\/core'/);
  });

  it('while the windows that show them at once still load them with their screen', () => {
    const reader = staticallyReached('screens/reader/ReaderWindow.tsx');
    expect(reader).toContain('screens/reader/ConversationReader.tsx');
    expect(reader).toContain('model/offlineTranslator.ts');
    expect(staticallyReached('screens/settings/SettingsWindow.tsx')).toContain('screens/updates/UsageConsent.tsx');
  });
});

describe('deferredModule', () => {
  it('imports once however often it is asked, and holds the module once it arrived', async () => {
    let imports = 0;
    let arrive: (m: { name: string }) => void = () => {};
    const module = deferredModule(() => {
      imports++;
      return new Promise<{ name: string }>((r) => (arrive = r));
    });
    expect(module.loaded()).toBeUndefined();
    const first = module.load();
    const second = module.load();
    expect(imports).toBe(1);
    expect(module.loaded()).toBeUndefined();
    arrive({ name: 'reader' });
    expect(await first).toEqual({ name: 'reader' });
    expect(await second).toBe(await first);
    expect(module.loaded()).toBe(await first);
    await module.load();
    expect(imports).toBe(1);
  });
});

describe('afterPaint', () => {
  let frames: (FrameRequestCallback | null)[] = [];
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => (frames[id - 1] = null));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const runFrame = () => frames.splice(0).forEach((f) => f?.(performance.now()));

  it.each([
    // [case, frame comes after ms (null: never), called at ms]
    ['runs in the task after the next frame', 16, 16],
    ['runs at once after a frame that comes right away', 0, 0],
    ['runs at the limit when no frame comes (a hidden window)', null, PAINT_WAIT_LIMIT_MS],
    ['runs at the limit when the frame comes later', PAINT_WAIT_LIMIT_MS + 50, PAINT_WAIT_LIMIT_MS],
  ])('%s, and once only', (_name, frameAt, calledAt) => {
    const calls: number[] = [];
    const start = Date.now();
    afterPaint(() => calls.push(Date.now() - start));
    for (let ms = 0; ms <= PAINT_WAIT_LIMIT_MS + 100; ms++) {
      if (ms === frameAt) {
        runFrame();
        // Not within the frame's own callbacks: the paint comes after them.
        expect(calls).toHaveLength(ms > PAINT_WAIT_LIMIT_MS ? 1 : 0);
      }
      vi.advanceTimersByTime(1);
    }
    expect(calls).toEqual([calledAt]);
  });
});
