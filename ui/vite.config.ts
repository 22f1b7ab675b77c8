import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// JSX goes through esbuild's automatic runtime (react/jsx-runtime), so no
// React plugin is needed for either the build or the tests.
export default defineConfig({
  base: '/',
  plugins: [tailwindcss()],
  esbuild: {
    jsx: 'automatic',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // The shell's Content-Security-Policy forbids inline scripts, and the
    // module-preload polyfill would be injected as one.
    modulePreload: { polyfill: false },
    // Keep every asset as a file under /assets/ instead of data: URLs.
    assetsInlineLimit: 0,
    target: 'es2022',
    // The sign-in service's browser library is loaded on demand only, when a
    // publishable key is configured; it is large by nature.
    chunkSizeWarningLimit: 2500,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries mark their modules "use client" for server rendering, which this build has none of.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'scripts/**/*.test.mjs'],
    restoreMocks: true,
    setupFiles: ['src/test/setup.ts'],
    // Bounds for a loaded machine: a test waits on its conditions, and these
    // only end one that never comes true.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // The test files spend most of their time in their own workers, the
    // runner little: one worker per core (vitest leaves one core out, which on
    // a two-core machine runs the files one at a time).
    maxWorkers: '100%',
  },
});
