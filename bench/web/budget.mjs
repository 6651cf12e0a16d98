#!/usr/bin/env node
// Front-end budget: builds the front end into a scratch folder and measures what the page loads
// before its first render (the entry chunk, its static imports and the start language's texts, gzip),
// what the shell adds right after sign-in, and whether a heavy library (diagrams, rich-text editor,
// WebGL background, the live-voice SDK, formulas) reached those chunks instead of waiting for its view.
//
//   node bench/web/budget.mjs            prints the figures; exit code 1 when over budget
//
// Budget: initial JavaScript at most 180 KB gzip for a start in each language; the larger counts.
// A start loads the texts of its language for the screens before sign-in (app/texts/<language>.ts)
// before the first render; everything else, English for a German start included, comes later.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const BUDGET_KB = 180;
const HEAVY = ['mermaid', '@tiptap', 'prosemirror', 'ogl', '@google/genai', 'cytoscape', 'katex', 'd3', 'dagre'];

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const out = mkdtempSync(join(tmpdir(), 'orvel-web-budget-'));
try {
  execFileSync('npx', ['vite', 'build', '--manifest', '--sourcemap', '--outDir', out, '--emptyOutDir', '--logLevel', 'error'], { cwd: web, stdio: 'inherit' });
  const manifest = JSON.parse(readFileSync(join(out, '.vite', 'manifest.json'), 'utf8'));

  const closure = (keys) => {
    const seen = new Set();
    const visit = (key) => {
      if (seen.has(key) || !manifest[key]) return;
      seen.add(key);
      for (const next of manifest[key].imports ?? []) visit(next);
    };
    keys.forEach(visit);
    return seen;
  };
  const entries = Object.keys(manifest).filter((key) => manifest[key].isEntry);
  const initial = closure(entries);
  const shellKey = Object.keys(manifest).find((key) => key.endsWith('app/shell/ShellRoot.tsx'));
  const afterSignIn = closure([...entries, ...(shellKey ? [shellKey] : [])]);

  const gz = (file) => gzipSync(readFileSync(join(out, file))).length;
  const size = (keys) => [...keys].filter((key) => manifest[key].file.endsWith('.js')).reduce((sum, key) => sum + gz(manifest[key].file), 0);
  const heavyIn = (keys) => {
    const found = new Set();
    for (const key of keys) {
      const map = join(out, `${manifest[key].file}.map`);
      if (!existsSync(map)) continue;
      for (const source of JSON.parse(readFileSync(map, 'utf8')).sources ?? []) {
        const m = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(source);
        if (!m) continue;
        const name = m[1];
        if (HEAVY.some((heavy) => name === heavy || name.startsWith(`${heavy}/`) || name.startsWith(`${heavy}-`))) found.add(name);
      }
    }
    return [...found].sort();
  };

  const kb = (bytes) => (bytes / 1024).toFixed(1);
  const textsOf = (locale) => Object.keys(manifest).find((key) => key.endsWith(`app/texts/${locale}.ts`));
  const starts = ['en', 'de'].map((locale) => {
    const texts = textsOf(locale);
    if (!texts) throw new Error(`no text chunk for ${locale} in the build`);
    const chunks = closure([...entries, texts]);
    return { locale, bytes: size(chunks), texts: size(new Set([...chunks].filter((key) => !initial.has(key)))), chunks: chunks.size };
  });
  const largest = Math.max(...starts.map((start) => start.bytes));
  const shellBytes = size(afterSignIn);
  const heavyInitial = heavyIn(afterSignIn);
  console.log(`entry chunks: ${kb(size(initial))} KB gzip in ${initial.size} chunk(s)`);
  for (const start of starts) {
    console.log(`initial JavaScript, start in ${start.locale}: ${kb(start.bytes)} KB gzip (texts ${kb(start.texts)} KB) in ${start.chunks} chunk(s)`);
  }
  console.log(`initial JavaScript, larger start: ${kb(largest)} KB gzip (budget ${BUDGET_KB} KB)`);
  console.log(`with the shell after sign-in: ${kb(shellBytes)} KB gzip`);
  console.log(`heavy libraries loaded before their view: ${heavyInitial.length ? heavyInitial.join(', ') : 'none'}`);
  const over = largest > BUDGET_KB * 1024 || heavyInitial.length > 0;
  console.log(over ? 'budget: exceeded' : 'budget: kept');
  process.exitCode = over ? 1 : 0;
} finally {
  rmSync(out, { recursive: true, force: true });
}
