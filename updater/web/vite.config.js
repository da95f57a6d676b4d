import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The program embeds the build output as it is, so the names under assets/
// are fixed by this config: one module script and one stylesheet.
export default defineConfig({
  base: './',
  plugins: [react()],
  resolve: {
    alias: {
      // The router's package points every import condition at its development
      // build (with its warnings); the page ships the production one.
      'react-router': fileURLToPath(new URL('./node_modules/react-router/dist/production/index.mjs', import.meta.url)),
    },
  },
  build: {
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    // Every npm package in the bundle with its version, licence and licence
    // text, for the Debian package's copyright file. The build moves the list
    // out of the page folder: it is no page file.
    license: { fileName: '.vite/licenses.json' },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/main-[hash].js',
        chunkFileNames: 'assets/main-[hash].js',
        assetFileNames: 'assets/main-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ['src/**/*.test.js'],
  },
});
