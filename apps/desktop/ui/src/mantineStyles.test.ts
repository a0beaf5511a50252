import { readdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The application imports Mantine's stylesheets one component at a time (mantineStyles.ts). A component the
// code renders without its stylesheet (or without that of a component it is built from) shows unstyled, so
// the list is checked against what the code imports, followed through Mantine's own modules.
const src = path.dirname(fileURLToPath(import.meta.url));
const core = path.join(src, '..', 'node_modules', '@mantine', 'core');
// Components live under esm/components; a few parts they are built from (the inline input of Switch and
// Checkbox) live under esm/utils with a stylesheet of their own.
const folderRoots = [path.join(core, 'esm', 'components'), path.join(core, 'esm', 'utils')];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sourceFiles(p);
    return /\.tsx?$/.test(e.name) && !e.name.includes('.test.') ? [p] : [];
  });
}

/** Names the application's code imports from '@mantine/core' (types aside). */
function importedNames(): Set<string> {
  const names = new Set<string>();
  for (const file of sourceFiles(src)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/import\s*(type\s*)?\{([^}]*)\}\s*from\s*'@mantine\/core'/g)) {
      if (m[1]) continue;
      for (const part of m[2].split(',')) {
        const name = part.trim();
        if (name && !name.startsWith('type ')) names.add(name.split(/\s+as\s+/)[0]);
      }
    }
  }
  return names;
}

/** Component folders reached from the imported names through Mantine's relative imports. */
function reachedComponents(names: Set<string>): Set<string> {
  const index = readFileSync(path.join(core, 'esm', 'index.mjs'), 'utf8');
  const moduleOf = new Map<string, string>();
  for (const m of index.matchAll(/export \{([^}]*)\} from '([^']+)'/g))
    for (const part of m[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/).pop();
      if (name) moduleOf.set(name, path.join(core, 'esm', m[2]));
    }
  const seen = new Set<string>();
  const folders = new Set<string>();
  const visit = (file: string) => {
    if (seen.has(file)) return;
    seen.add(file);
    for (const root of folderRoots) {
      const relative = path.relative(root, file);
      if (!relative.startsWith('..')) folders.add(relative.split(path.sep)[0]);
    }
    for (const m of readFileSync(file, 'utf8').matchAll(/(?:import|export)[^'";]*?from\s*'(\.[^']+)'/g))
      visit(path.resolve(path.dirname(file), m[1]));
  };
  for (const name of names) {
    const file = moduleOf.get(name);
    expect(file, `${name} is exported by @mantine/core`).toBeDefined();
    visit(file!);
  }
  return folders;
}

const listed = [...readFileSync(path.join(src, 'mantineStyles.ts'), 'utf8').matchAll(/^import '@mantine\/core\/styles\/([^']+)\.css';$/gm)]
  .map((m) => m[1]);
const base = ['baseline', 'default-css-variables', 'global'];

describe("Mantine's stylesheets", () => {
  const needed = [...reachedComponents(importedNames())].filter((f) => existsSync(path.join(core, 'styles', `${f}.css`)));

  it('include every component the code can render, and only those', () => {
    expect(needed.length).toBeGreaterThan(0);
    expect([...listed].sort()).toEqual([...base, ...needed].sort());
  });

  it("keep the order of Mantine's full stylesheet, so equal selectors override as they do there", () => {
    const full = readFileSync(path.join(core, 'styles.css'), 'utf8');
    const place = (name: string) => {
      if (base.includes(name)) return base.indexOf(name) - 10;
      const own = readFileSync(path.join(core, 'styles', `${name}.css`), 'utf8');
      const first = own.match(/\.m_[0-9a-f]+/)?.[0];
      expect(first, `${name}.css has a Mantine class`).toBeDefined();
      return full.indexOf(first!);
    };
    const places = listed.map(place);
    expect(places.every((p, i) => base.includes(listed[i]) || p >= 0)).toBe(true);
    expect(places).toEqual([...places].sort((a, b) => a - b));
  });
});
