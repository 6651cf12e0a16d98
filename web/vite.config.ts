import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The desktop shell serves the built files from its own scheme; relative URLs keep them origin-free.
  base: './',
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  server: { port: 1420, strictPort: true },
  test: {
    globals: true,
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
  },
});
