// The application's two web fonts: served under /fonts/ by their own names, taken from the npm packages
// at build time (and by the development server as they are asked for).
export const WEB_FONTS = [
  { url: '/fonts/manrope-latin.woff2', source: '@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2' },
  { url: '/fonts/inter-latin.woff2', source: '@fontsource-variable/inter/files/inter-latin-wght-normal.woff2' },
] as const;
