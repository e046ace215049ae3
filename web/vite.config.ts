import { defineConfig } from 'vitest/config';

// The dev server hands API and WebSocket traffic to a running daemon.
const daemon = process.env.VELK_DAEMON ?? 'http://127.0.0.1:8686';

// Relative asset paths let the daemon serve the build from any directory or prefix.
export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  server: {
    proxy: {
      '/api': { target: daemon, changeOrigin: true },
      '/ws': { target: daemon.replace(/^http/, 'ws'), ws: true, changeOrigin: true },
    },
  },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
});
