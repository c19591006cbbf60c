import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// The Windows web view's local IPC origin; the shell's command channel must match it.
export const IPC_ORIGIN = 'https://ipc.veltrin.localhost';
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: " +
  IPC_ORIGIN;

export default defineConfig({
  // Relative asset URLs: the Linux shell serves the page below a per-start secret folder.
  base: './',
  plugins: [
    tailwindcss(),
    {
      name: 'crv-csp',
      transformIndexHtml: (html) => html.replace('%CRV_CSP%', CSP),
    },
  ],
  build: {
    // Every font subset stays a file of its own, fetched only when its range is used.
    assetsInlineLimit: 0,
    // The polyfill would be an inline script, which the policy forbids.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      // The libraries' "use client" markers mean nothing in a page without server rendering.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    include: ['test/**/*.test.{js,jsx}'],
    reporters: ['default', './test/counts-reporter.js'],
  },
});
