import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The web view is Chromium 102.
    target: 'chrome102',
    cssTarget: 'chrome102',
    // One script and one style sheet, named by a hexadecimal hash of their content.
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        hashCharacters: 'hex',
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    passWithNoTests: true,
  },
});
