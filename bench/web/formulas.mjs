#!/usr/bin/env node
// Formula typesetting in chat replies: time against the formula's size, for ordinary formulas and for
// hostile shapes (deep nesting, commands that would link or load, long runs of one symbol). It runs
// the step a formula goes through when a reply is drawn: the bundled library typesets it, and the
// markup is cleaned again. Sources longer than the renderer's limit, or nested deeper than its limit,
// are not typeset at all (their source is shown); the largest size here lies past the length limit.
//
//   node bench/web/formulas.mjs [path/to/formula.ts]
//
// Prints one row per shape and size and the growth exponent per shape up to the limit (the slope of
// log time over log size; 1 is linear, 2 quadratic). Exit code 1 when a shape grows clearly faster
// than linearly (exponent above 1.35).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { growthExponent } from './growth.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const source = resolve(process.argv[2] ?? join(web, 'src/lib/markdown/formula.ts'));
const require = createRequire(join(web, 'package.json'));

// The cleaner works on a document, as in the window.
const { JSDOM } = require('jsdom');
const dom = new JSDOM('<!doctype html><html><body></body></html>');
globalThis.window = dom.window;
globalThis.document = dom.window.document;

const ts = require('typescript');
const js = ts
  .transpileModule(readFileSync(source, 'utf8'), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } })
  .outputText.replace(/from ['"]dompurify['"]/, `from ${JSON.stringify(pathToFileURL(require.resolve('dompurify')).href)}`);
const scratch = mkdtempSync(join(tmpdir(), 'orvel-formula-bench-'));
writeFileSync(join(scratch, 'formula.mjs'), js);
const { renderFormula, FORMULA_MAX_LENGTH, FORMULA_MAX_DEPTH } = await import(pathToFileURL(join(scratch, 'formula.mjs')).href);
rmSync(scratch, { recursive: true, force: true });
const katex = require('katex');

// Each shape builds a formula of about the given size, of whole units so that it stays well-formed.
const repeat = (unit) => (chars) => unit.repeat(Math.max(1, Math.round(chars / unit.length)));
const nest = (open, close) => (chars) => {
  const depth = Math.floor((chars - 1) / (open.length + close.length));
  return `${open.repeat(depth)}x${close.repeat(depth)}`;
};
const SHAPES = {
  ordinary: repeat('\\frac{a_1}{b^2} + \\sqrt{x^2+1} - \\sum_{i=1}^{n} i \\cdot '),
  'one symbol': repeat('x'),
  'nested groups': nest('{', '}'),
  'nested roots': nest('\\sqrt{', '}'),
  'nested fractions': nest('\\frac{1}{', '}'),
  'nested roots side by side': repeat(`${'\\sqrt{'.repeat(FORMULA_MAX_DEPTH)}x${'}'.repeat(FORMULA_MAX_DEPTH)}+`),
  'links and pictures': repeat('\\href{javascript:alert(1)}{k}\\includegraphics{https://attacker.example/x.png}'),
  'styles and classes': repeat('\\htmlClass{evil}{x}\\htmlStyle{background:url(https://attacker.example/x)}{y}'),
  'macro definitions': repeat('\\def\\a{\\b\\b}\\def\\b{xx}\\a'),
};

function time(tex) {
  // The fastest of a few runs: the least disturbed by the rest of the machine.
  let best = Infinity;
  for (let r = 0; r < 5; r += 1) {
    const start = process.hrtime.bigint();
    for (const display of [false, true]) renderFormula(katex, tex, display);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return best;
}

const SIZES = [250, 500, 1000, 2000, FORMULA_MAX_LENGTH];
let worst = 0;
console.log(`renderer: ${source} (formulas up to ${FORMULA_MAX_LENGTH} characters are typeset)`);
console.log('shape                     size (chars)   time (ms)   µs/char   typeset');
for (const shape of Object.keys(SHAPES)) {
  // Warm the library up on this shape first, so that the first row measures typesetting alone.
  time(SHAPES[shape](SIZES[0]));
  const points = [];
  for (const chars of [...SIZES, FORMULA_MAX_LENGTH * 2]) {
    const tex = SHAPES[shape](chars);
    const ms = time(tex);
    const typeset = renderFormula(katex, tex, false) !== null;
    if (tex.length <= FORMULA_MAX_LENGTH) points.push([tex.length, Math.max(ms, 0.01)]);
    console.log(
      `${shape.padEnd(26)}${String(tex.length).padStart(12)}${ms.toFixed(2).padStart(12)}${((ms * 1000) / chars).toFixed(1).padStart(10)}   ${typeset ? 'yes' : 'no (source shown)'}`,
    );
  }
  // From the second size up: the smallest is noise.
  const slope = growthExponent(points.slice(1));
  worst = Math.max(worst, slope);
  console.log(`${shape.padEnd(26)}growth exponent ${slope.toFixed(2)}`);
}
console.log(`worst growth exponent: ${worst.toFixed(2)} (1 = linear)`);
process.exit(worst > 1.35 ? 1 : 0);
