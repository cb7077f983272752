import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The host serves the page from its own URI scheme out of an embedded table, same origin for
// every file. A crossorigin attribute would only turn the stylesheet load into a CORS request
// that such a scheme may not answer, so the built markup goes without it.
function without_crossorigin(): Plugin {
  return {
    name: 'vigilwright-without-crossorigin',
    enforce: 'post',
    transformIndexHtml(html) {
      return html.replace(/\s+crossorigin(?:="[^"]*")?/g, '');
    },
  };
}

export default defineConfig({
  // Relative asset paths: the same build works from vigilwright://localhost/ and from the
  // loopback server of the browser tests.
  base: './',
  plugins: [react(), without_crossorigin()],
  // Every character outside ASCII goes into the script as an escape. WebKit holds a script that has
  // even one such character (an ellipsis in a text) at two bytes a character for as long as the page
  // is open, and its parser reads that copy more slowly: with the escapes, the web process holds
  // some 1.4 MB less and the page's script starts a little sooner.
  esbuild: { charset: 'ascii' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one stylesheet, nothing inlined and no preload helper; the one part loaded on
    // demand (the sign-up form) is a script of its own.
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    target: 'es2022',
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
});
