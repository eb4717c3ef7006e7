import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The built files are compiled into the program and looked up by exact path,
// so every output name is fixed: no content hashes, one shared chunk.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // Keep the style sheets as written: the theme variables are read back by name.
    cssMinify: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        index: 'index.html',
        overlay: 'overlay.html',
      },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
        codeSplitting: {
          // Everything both pages use (the component runtime, the stores and
          // the other shared modules) goes into one module.
          groups: [{ name: 'shared', minShareCount: 2 }],
        },
      },
    },
  },
});
