import { createTheme, localStorageColorSchemeManager, type MantineColorsTuple } from '@mantine/core';

export const COLOR_SCHEME_KEY = 'pelso.color-scheme';

const ember: MantineColorsTuple = [
  '#fff3ef', '#f8e1d8', '#f0c0ae', '#e79c80', '#df7d5d', '#d96945', '#d65a3a', '#bd4930', '#a83d28', '#94331f',
];

export const theme = createTheme({
  primaryColor: 'ember',
  colors: { ember },
  fontFamily: '"Inter Variable", "Inter", sans-serif',
  fontFamilyMonospace: '"SFMono-Regular", "Cascadia Code", monospace',
  headings: { fontFamily: '"Manrope Variable", "Manrope", sans-serif', fontWeight: '650' },
  defaultRadius: 'md',
  cursorType: 'pointer',
});

export const colorSchemeManager = localStorageColorSchemeManager({ key: COLOR_SCHEME_KEY });
