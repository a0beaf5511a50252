import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { WEB_FONTS } from './src/webFonts';

// The offline translation engine: its worker wrapper, loader and WebAssembly module, served unchanged
// under /bergamot/ (the wrapper loads the other two from its own folder).
function bergamotEngine(): Plugin {
  const folder = fileURLToPath(new URL('./node_modules/@browsermt/bergamot-translator/worker/', import.meta.url));
  const files = ['translator-worker.js', 'bergamot-translator-worker.js', 'bergamot-translator-worker.wasm'];
  return {
    name: 'pelso-bergamot-engine',
    apply: 'build',
    generateBundle() {
      for (const name of files)
        this.emitFile({ type: 'asset', fileName: `bergamot/${name}`, source: readFileSync(folder + name) });
    },
  };
}

// The web fonts under /fonts/, from their packages.
function webFonts(): Plugin {
  const file = (source: string) => fileURLToPath(new URL(`./node_modules/${source}`, import.meta.url));
  return {
    name: 'pelso-web-fonts',
    generateBundle() {
      for (const font of WEB_FONTS) this.emitFile({ type: 'asset', fileName: font.url.slice(1), source: readFileSync(file(font.source)) });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const font = WEB_FONTS.find((f) => f.url === req.url);
        if (!font) return next();
        res.setHeader('content-type', 'font/woff2');
        res.end(readFileSync(file(font.source)));
      });
    },
  };
}

// Library chunks are named after their library; the build output becomes the executable's asset table.
// Mantine is left to the bundler's own splitting, so a window loads only the components its screen uses.
const chunks: Record<string, string[]> = {
  react: ['react', 'react-dom', 'scheduler'],
  i18n: ['i18next', 'react-i18next'],
  dates: ['date-fns'],
  icons: ['@tabler/icons-react'],
};

export default defineConfig({
  plugins: [react(), bergamotEngine(), webFonts()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: process.env.PELSO_UI_OUT ?? '../dist',
    emptyOutDir: true,
    target: 'safari16',
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      output: {
        manualChunks(id) {
          for (const [name, packages] of Object.entries(chunks)) {
            if (packages.some((p) => id.includes(`/node_modules/${p}/`))) return name;
          }
          return undefined;
        },
      },
    },
  },
  // Generous per-case limit: under ctest the suite shares the machine with every other test program,
  // and a loaded machine once stretched a case past the 5 s default.
  test: { environment: 'node', include: ['src/**/*.test.ts'], testTimeout: 30000 },
} as never);
