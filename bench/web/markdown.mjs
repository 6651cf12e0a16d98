#!/usr/bin/env node
// Chat Markdown renderer: time against input size (10 KB to 1 MB) for ordinary replies and for hostile
// shapes (many unclosed fences, long runs of blank lines, look-alike table and list lines, dollar signs
// that may or may not open a formula). It runs
// the same steps a stored reply goes through when the thread draws it: cut into paragraph bubbles,
// decide per bubble whether it needs formatting, split the bubble into blocks and its text into
// inline parts.
//
//   node bench/web/markdown.mjs [path/to/markdown.ts]
//
// Prints one row per shape and size and the growth exponent per shape (the slope of log time over log
// size; 1 is linear, 2 quadratic). Exit code 1 when a shape grows clearly faster than linearly
// (exponent above 1.35).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { growthExponent } from './growth.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const source = resolve(process.argv[2] ?? join(web, 'src/lib/markdown/markdown.ts'));
const ts = createRequire(join(web, 'package.json'))('typescript');
const js = ts.transpileModule(readFileSync(source, 'utf8'), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
const { splitParagraphs, needsMarkdown, parseBlocks, parseInline } = await import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);

const ORDINARY_UNIT = [
  '## Plan for the week',
  '',
  'Here is what I would suggest, with **the important parts** in bold and *a few* asides.',
  '',
  '- Monday: finish the `report` draft',
  '- Tuesday: call the landlord',
  '  about the heating',
  '',
  '| day | task |',
  '|---|---|',
  '| Wed | gym |',
  '',
  '```python',
  'print("hello")',
  '```',
  '',
  '> A quote to close with.',
  '',
].join('\n');

// Each shape builds a text of about the given size.
const repeat = (unit) => (bytes) => unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes);
const SHAPES = {
  ordinary: repeat(`${ORDINARY_UNIT}\n`),
  'unclosed fences': (bytes) => Array.from({ length: Math.ceil(bytes / 20) }, (_, i) => `\`\`\`js${i % 7}\nconst a = ${i % 1000};\n`).join('').slice(0, bytes),
  // One fence left open keeps everything after it in one bubble; the run ends in a character that can
  // begin a list, a table or a heading.
  'blank run, then "-"': (bytes) => `\`\`\`\n${'\n'.repeat(bytes)}-`,
  'blank run, then "|"': (bytes) => `\`\`\`\n${' \n'.repeat(bytes / 2)}|x`,
  'blank runs in a list': repeat(`- item\n${'\n'.repeat(99)}`),
  'dash lines': repeat(`|${'-'.repeat(400)}x\n`),
  'table look-alikes': repeat(`| a | b\n|${' -'.repeat(60)} x\n`),
  'open emphasis': repeat(`${'*a '.repeat(100)}**b ${'$c '.repeat(50)}\n`),
  // Dollar signs that may open a formula and never close one, and formulas on lines of their own.
  'open dollars': repeat('$a '),
  'open display dollars': repeat('$$x '),
  'escaped dollars': repeat('\\$'),
  'display dollar lines': repeat('$$x\n'),
};

const build = (shape, bytes) => SHAPES[shape](bytes);

function render(text) {
  let nodes = 0;
  for (const paragraph of splitParagraphs(text)) {
    if (!needsMarkdown(paragraph)) continue;
    for (const block of parseBlocks(paragraph)) {
      const texts = block.kind === 'paragraph' ? [block.text] : block.kind === 'list' ? block.items : block.kind === 'quote' ? block.lines : block.kind === 'heading' ? [block.text] : [];
      for (const part of texts) nodes += parseInline(part).length;
      nodes += 1;
    }
  }
  return nodes;
}

function time(text) {
  // The fastest of a few runs: the least disturbed by the rest of the machine.
  let best = Infinity;
  const runs = text.length > 300_000 ? 3 : 5;
  for (let r = 0; r < runs; r += 1) {
    const start = process.hrtime.bigint();
    render(text);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return best;
}

const SIZES = [10_000, 30_000, 100_000, 300_000, 1_000_000];
let worst = 0;
console.log(`renderer: ${source}`);
console.log('shape                 size (KB)   time (ms)   µs/KB');
for (const shape of Object.keys(SHAPES)) {
  const points = [];
  for (const bytes of SIZES) {
    const text = build(shape, bytes);
    const ms = time(text);
    points.push([bytes, Math.max(ms, 0.05)]);
    console.log(`${shape.padEnd(22)}${String(bytes / 1000).padStart(9)}${ms.toFixed(2).padStart(12)}${((ms * 1000) / (bytes / 1000)).toFixed(1).padStart(8)}`);
  }
  // From 30 KB up: the smallest size is noise.
  const slope = growthExponent(points.slice(1));
  worst = Math.max(worst, slope);
  console.log(`${shape.padEnd(22)}growth exponent ${slope.toFixed(2)}`);
}
console.log(`worst growth exponent: ${worst.toFixed(2)} (1 = linear)`);
process.exit(worst > 1.35 ? 1 : 0);
