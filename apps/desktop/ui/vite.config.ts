import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Library chunks are named after their library; the build output becomes the executable's asset table.
const chunks: Record<string, string[]> = {
  react: ['react', 'react-dom', 'scheduler'],
  mantine: ['@mantine/core', '@mantine/hooks'],
  i18n: ['i18next', 'react-i18next'],
  dates: ['date-fns'],
  icons: ['@tabler/icons-react'],
};

export default defineConfig({
  plugins: [react()],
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
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
} as never);
