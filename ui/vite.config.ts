import { defineConfig } from 'vitest/config';

// The page runs in Qt WebEngine (Chromium 102) and is compiled into the program as a
// fixed file set: index.html, one script, one style sheet and the app icons.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome102',
    outDir: 'dist',
    // No module-preload polyfill and no split chunks: the page loads exactly one script,
    // the one the program hashes for the page's CSP.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      onwarn(warning, warn) {
        // lucide-react marks its modules "use client"; that means nothing in a bundle.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test-setup.ts'],
    // A time-out bounds a hang, not a speed: a busy machine can take seconds over a case that takes
    // milliseconds on a quiet one.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
