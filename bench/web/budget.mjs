#!/usr/bin/env node
// Front-end budget: builds the front end into a scratch folder and measures what the page loads
// before anything else (the entry chunk and its static imports, gzip), what the shell adds right
// after sign-in, and whether a heavy library (diagrams, rich-text editor, WebGL background, the
// live-voice SDK, formulas) reached those chunks instead of waiting for its view.
//
//   node bench/web/budget.mjs            prints the figures; exit code 1 when over budget
//
// Budget: initial JavaScript at most 180 KB gzip. The texts come as one chunk per language, loaded
// beside the entry before the first render; their size is printed on its own.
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
  const initialBytes = size(initial);
  const shellBytes = size(afterSignIn);
  const heavyInitial = heavyIn(afterSignIn);
  console.log(`initial JavaScript: ${kb(initialBytes)} KB gzip (budget ${BUDGET_KB} KB) in ${initial.size} chunk(s)`);
  console.log(`with the shell after sign-in: ${kb(shellBytes)} KB gzip`);
  for (const locale of ['en', 'de']) {
    const textsKey = Object.keys(manifest).find((key) => key.endsWith(`app/texts/${locale}.ts`));
    if (!textsKey) continue;
    const own = new Set([...closure([textsKey])].filter((key) => !initial.has(key)));
    console.log(`texts in ${locale}, loaded beside the entry: ${kb(size(own))} KB gzip`);
  }
  console.log(`heavy libraries loaded before their view: ${heavyInitial.length ? heavyInitial.join(', ') : 'none'}`);
  const over = initialBytes > BUDGET_KB * 1024 || heavyInitial.length > 0;
  console.log(over ? 'budget: exceeded' : 'budget: kept');
  process.exitCode = over ? 1 : 0;
} finally {
  rmSync(out, { recursive: true, force: true });
}
