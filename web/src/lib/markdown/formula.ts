// Typesetting a formula from outside text: the library's output, cleaned again, or nothing.
import DOMPurify from 'dompurify';

export interface FormulaLibrary {
  renderToString: (tex: string, options: Record<string, unknown>) => string;
}

// Formulas come from outside text: no links, classes, styles or HTML of their own, bounded sizes and
// macro expansion, and longer sources are not typeset at all.
export const FORMULA_MAX_LENGTH = 4000;
// The library's time grows with the square of the depth of nested groups: a few kilobytes of nested
// roots would hold the window for seconds. Real formulas stay far below this depth.
export const FORMULA_MAX_DEPTH = 20;
const FORMULA_OPTIONS = { trust: false, strict: 'error', throwOnError: false, maxSize: 20, maxExpand: 500, output: 'htmlAndMathml' };

function nestedTooDeep(tex: string): boolean {
  let depth = 0;
  for (const [token] of tex.matchAll(/\\.|[{}]/g)) {
    if (token === '{' && ++depth > FORMULA_MAX_DEPTH) return true;
    if (token === '}') depth = Math.max(0, depth - 1);
  }
  return false;
}

/** Typesets a formula and keeps only what drawing it needs; null when it cannot be typeset. */
export function renderFormula(library: FormulaLibrary, tex: string, display: boolean): string | null {
  if (tex.length > FORMULA_MAX_LENGTH || nestedTooDeep(tex)) return null;
  let html: string;
  try {
    html = library.renderToString(tex, { ...FORMULA_OPTIONS, displayMode: display, macros: {} });
  } catch {
    // Errors other than parse errors (such as too deep nesting) still end here.
    return null;
  }
  const clean = DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true, svg: true, mathMl: true },
    ADD_TAGS: ['semantics', 'annotation'],
    FORBID_TAGS: ['a', 'img', 'style', 'foreignObject', 'form', 'input', 'button', 'iframe'],
    FORBID_ATTR: ['href', 'xlink:href', 'src', 'action', 'formaction', 'id'],
  });
  // A formula the library refused shows as its source, not as the library's error markup.
  return /^<span class="katex(?:-display)?">/.test(clean) ? clean : null;
}
