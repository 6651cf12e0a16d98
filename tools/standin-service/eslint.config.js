// Lints the stand-in service: plain Node modules.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import globals from 'globals';

export default defineConfig({ linterOptions: { reportUnusedDisableDirectives: 'error' } }, js.configs.recommended, {
  files: ['**/*.{js,mjs}'],
  languageOptions: { globals: { ...globals.node } },
  rules: {
    // A leading underscore marks what is left unused on purpose.
    'no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true, caughtErrors: 'none' }],
  },
});
