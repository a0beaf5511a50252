import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { deferredModule } from './deferred';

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
