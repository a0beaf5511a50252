import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { MantineProvider } from '@mantine/core';
import { describe, expect, it } from 'vitest';
import { colorSchemeManager, theme } from './theme';

// The theme's CSS variables and Mantine's global classes are a stylesheet of the build (mantineTheme.css)
// instead of being worked out by MantineProvider on every window's first render. The stylesheet must say
// exactly what the provider would have rendered for the current theme: after a change to theme.ts, run
// `npx vitest run -u src/mantineTheme.test.ts` and review the new stylesheet.
describe("The theme's stylesheet", () => {
  it('is what MantineProvider renders for the theme', async () => {
    const markup = renderToStaticMarkup(
      createElement(MantineProvider, { theme, colorSchemeManager, defaultColorScheme: 'auto' }, null),
    );
    const sheets = [...markup.matchAll(/<style data-mantine-styles="[^"]*">([\s\S]*?)<\/style>/g)].map((m) => m[1]);
    // The variables (only those the theme changes from Mantine's defaults) and the responsive classes.
    expect(sheets).toHaveLength(2);
    expect(sheets[0]).toContain('--mantine-color-ember-6: #d65a3a');
    expect(sheets[1]).toContain('.mantine-hidden-from-md');
    await expect(`${sheets.join('\n')}\n`).toMatchFileSnapshot('./mantineTheme.css');
  });
});
