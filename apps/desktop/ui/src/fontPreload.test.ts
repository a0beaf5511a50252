import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { WEB_FONTS } from './webFonts';

// The page asks for its web fonts with the scripts (index.html), not when the first layout meets text in
// them: a face the stylesheet declares without its preload waits a layout more, one preloaded but no longer
// declared is fetched for nothing.
const src = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(src, '..');

describe('web fonts', () => {
  const declared = [...readFileSync(path.join(src, 'styles.css'), 'utf8').matchAll(/@font-face\s*\{[^}]*?src:\s*url\('([^']+)'\)/g)]
    .map((m) => m[1]);
  const preloads = [...readFileSync(path.join(ui, 'index.html'), 'utf8').matchAll(/<link rel="preload" href="([^"]+)" as="font" type="font\/woff2" crossorigin \/>/g)]
    .map((m) => m[1]);

  it('are preloaded by the page exactly as the stylesheet declares them', () => {
    expect(declared.length).toBeGreaterThan(0);
    // Each is one of the fonts served under /fonts/, and its package file is there to serve.
    for (const url of declared) {
      const font = WEB_FONTS.find((f) => f.url === url);
      expect(font, url).toBeDefined();
      expect(existsSync(path.join(ui, 'node_modules', font!.source)), url).toBe(true);
    }
    expect([...preloads].sort()).toEqual([...declared].sort());
  });
});
