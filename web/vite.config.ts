import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import ts from 'typescript';
import { createHash, randomBytes } from 'node:crypto';

// Inlines the pre-paint theme function at the end of <body>, so it runs before the entry module paints.
function prePaintTheme(): Plugin {
  const file = new URL('./src/app/startup/prePaintTheme.ts', import.meta.url);
  return {
    name: 'orvel-pre-paint-theme',
    transformIndexHtml() {
      const source = ts
        .transpileModule(readFileSync(file, 'utf8'), {
          compilerOptions: { target: ts.ScriptTarget.ES2019, module: ts.ModuleKind.ESNext, removeComments: true },
        })
        .outputText.replace(/^export\s+/m, '');
      const script = `(function(){${source}\ntry{applyPrePaintTheme(document.documentElement,window.localStorage,new Date())}catch(e){}})();`;
      return [{ tag: 'script', children: script, injectTo: 'body' }];
    },
  };
}

// The application's version comes from the native build's one file.
const appVersion = readFileSync(new URL('../config/version.txt', import.meta.url), 'utf8').trim();

// Both windows load the same build and carry the same identifier; the companion window only shows while
// the two agree.
const webBuildId = `web-${createHash('sha256').update(appVersion).update(randomBytes(16)).digest('hex').slice(0, 16)}`;

export default defineConfig({
  plugins: [react(), tailwindcss(), prePaintTheme()],
  define: { __ORVEL_APP_VERSION__: JSON.stringify(appVersion), __ORVEL_WEB_BUILD_ID__: JSON.stringify(webBuildId) },
  // Root-absolute asset paths work under the shell's own scheme and keep working after a reload on a deep
  // route such as /app/travel/1 (relative paths would resolve below it).
  base: '/',
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  server: { port: 1420, strictPort: true },
  test: {
    globals: true,
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'eslint/**/*.test.js'],
    setupFiles: ['src/test-setup.ts'],
    // Tests that render the whole root wait on several lazy chunks; a loaded machine needs the room.
    testTimeout: 15_000,
  },
});
