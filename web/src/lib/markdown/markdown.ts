// The companion's lightweight Markdown: fences, tables, headings, lists, quotes, inline emphasis and
// formulas ($…$ inline, $$…$$ displayed). Links and raw HTML are deliberately not part of it: everything
// else stays plain text.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'math'; tex: string; display: boolean }
  | { kind: 'strong'; children: Inline[] }
  | { kind: 'em'; children: Inline[] }
  | { kind: 'strongEm'; children: Inline[] };

export type Block =
  | { kind: 'fence'; lang: string; code: string }
  | { kind: 'math'; tex: string }
  | { kind: 'table'; header: string[]; rows: string[][] }
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'quote'; lines: string[] }
  | { kind: 'paragraph'; text: string };

const FENCE_RE = /```[\s\S]*?```/;
const BOLD_RE = /\*\*[^*\n]+?\*\*/;
const EM_RE = /(^|[^*])\*(?!\s)[^*\n]+?\*(?!\*)/;
const CODE_RE = /`[^`\n]+`/;
// Every pattern stays within one line (blanks are [ \t], never \s across line ends), so a long run of
// blank lines or of look-alike lines is scanned once, not once per line.
const HEADING_RE = /^#{1,4}[ \t]+\S/m;
const LIST_RE = /^[ \t]*(?:[-*][ \t]+\S|\d+[.)][ \t]+\S)/m;
const QUOTE_RE = /^>/m;

// Formulas. A backslash always takes the next character with it, so an escaped \$ never opens or closes
// one. Inline: no space after the opening or before the closing dollar and no digit right after the
// closing one, so prices such as "$5 and $6" stay text. Displayed: $$…$$, also across lines.
const DISPLAY_MATH = String.raw`(?<!\\)\$\$((?:\\[\s\S]|[^$\\])+?)\$\$`;
const INLINE_MATH = String.raw`(?<![\\$])\$(?![\s$])((?:\\.|[^$\\\n])+?)(?<!\s)\$(?![\d$])`;
const MATH_RE = new RegExp(`${DISPLAY_MATH}|${INLINE_MATH}`);

/** Whether the text holds anything the renderer would format; otherwise it shows as plain text. */
export function needsMarkdown(text: string): boolean {
  const found = [FENCE_RE, BOLD_RE, EM_RE, CODE_RE, HEADING_RE, LIST_RE, QUOTE_RE].some((re) => re.test(text));
  return found || hasTable(text) || MATH_RE.test(text.replace(/`[^`\n]+`/g, ''));
}

/** A table row directly followed by a separator row. */
function hasTable(text: string): boolean {
  const lines = text.split('\n');
  for (let i = 0; i + 1 < lines.length; i += 1) if (isTableRow(lines[i]!) && isSeparator(lines[i + 1]!)) return true;
  return false;
}

const OPEN_FENCE = /^```([A-Za-z0-9_+-]*)\s*$/;
const CLOSE_FENCE = /^```$/;
const CLOSES_DISPLAY = /(?<!\\)\$\$$/;

const HAS_DISPLAY = /(?<!\\)\$\$/;

/** For each line, the index of the next line at or after it that matches, or the line count. */
function nextMatching(lines: string[], re: RegExp): number[] {
  const next = new Array<number>(lines.length + 1).fill(lines.length);
  for (let i = lines.length - 1; i >= 0; i -= 1) next[i] = re.test(lines[i]!.trim()) ? i : next[i + 1]!;
  return next;
}

/**
 * A displayed formula that starts a line with $$ and ends the first line that ends with $$, or null.
 * Looks ahead through precomputed tables so that many unclosed openings cost no rescans.
 */
function displayBlock(lines: string[], start: number, closing: number[], dollars: number[]): { tex: string; end: number } | null {
  const first = lines[start]!.trim();
  if (!first.startsWith('$$') || first.startsWith('$$$')) return null;
  if (first.length > 4 && CLOSES_DISPLAY.test(first)) {
    const tex = first.slice(2, -2).trim();
    return tex && !HAS_DISPLAY.test(tex) ? { tex, end: start } : null;
  }
  const end = closing[start + 1]!;
  if (end >= lines.length || HAS_DISPLAY.test(first.slice(2)) || dollars[start + 1]! < end) return null;
  const last = lines[end]!.trim().slice(0, -2);
  if (HAS_DISPLAY.test(last)) return null;
  const tex = [first.slice(2), ...lines.slice(start + 1, end).map((line) => line.trim()), last].join('\n').trim();
  return tex ? { tex, end } : null;
}

function splitRow(line: string): string[] {
  let row = line.trim();
  if (row.startsWith('|')) row = row.slice(1);
  if (row.endsWith('|')) row = row.slice(0, -1);
  return row.split('|').map((cell) => cell.trim());
}

// One character class for the whole separator row: two starred classes around a "-" would try every
// split of a long run of dashes.
function isSeparator(line: string): boolean {
  return /^[\s:|-]*$/.test(line) && line.includes('-');
}
function isTableRow(line: string): boolean {
  const row = line.trim();
  return row.length >= 2 && row.startsWith('|') && row.endsWith('|');
}
const BULLET = /^\s*[-*]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
const HEADING = /^(#{1,4})\s+(.*)$/;
const QUOTE = /^>\s?(.*)$/;

function textBlocks(lines: string[], out: Block[]) {
  let i = 0;
  let paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length) out.push({ kind: 'paragraph', text: paragraph.join('\n') });
    paragraph = [];
  };
  while (i < lines.length) {
    const line = lines[i]!;
    if (!line.trim()) {
      flush();
      i += 1;
      continue;
    }
    if (isTableRow(line) && i + 1 < lines.length && isSeparator(lines[i + 1]!)) {
      flush();
      const header = splitRow(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && isTableRow(lines[i]!)) rows.push(splitRow(lines[i++]!));
      out.push({ kind: 'table', header, rows });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      out.push({ kind: 'heading', level: heading[1]!.length, text: heading[2]!.trim() });
      i += 1;
      continue;
    }
    const ordered = NUMBERED.test(line);
    if (ordered || BULLET.test(line)) {
      flush();
      const re = ordered ? NUMBERED : BULLET;
      const items: string[] = [];
      while (i < lines.length && lines[i]!.trim()) {
        const m = re.exec(lines[i]!);
        if (m) items.push(m[1]!);
        else if (items.length && /^\s+\S/.test(lines[i]!)) items[items.length - 1] += `\n${lines[i]!.trim()}`;
        else break;
        i += 1;
      }
      out.push({ kind: 'list', ordered, items });
      continue;
    }
    if (QUOTE.test(line)) {
      flush();
      const quoted: string[] = [];
      while (i < lines.length && QUOTE.test(lines[i]!)) quoted.push(QUOTE.exec(lines[i++]!)![1]!);
      out.push({ kind: 'quote', lines: quoted });
      continue;
    }
    paragraph.push(line);
    i += 1;
  }
  flush();
}

/** Splits a companion text into blocks: code fences first, then the text between them. */
export function parseBlocks(text: string): Block[] {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const out: Block[] = [];
  let pending: string[] = [];
  const closing = nextMatching(lines, CLOSES_DISPLAY);
  const dollars = nextMatching(lines, HAS_DISPLAY);
  // Where the next closing fence is: an opening without one costs a look-up, not a scan to the end.
  const fences = nextMatching(lines, CLOSE_FENCE);
  let i = 0;
  while (i < lines.length) {
    const open = OPEN_FENCE.exec(lines[i]!.trim());
    if (open) {
      const end = fences[i + 1]!;
      if (end < lines.length) {
        textBlocks(pending, out);
        pending = [];
        out.push({ kind: 'fence', lang: open[1]!.toLowerCase(), code: lines.slice(i + 1, end).join('\n') });
        i = end + 1;
        continue;
      }
    }
    const display = displayBlock(lines, i, closing, dollars);
    if (display) {
      // A formula on lines of its own: its lines are not read as lists, tables or headings.
      textBlocks(pending, out);
      pending = [];
      out.push({ kind: 'math', tex: display.tex });
      i = display.end + 1;
      continue;
    }
    pending.push(lines[i]!);
    i += 1;
  }
  textBlocks(pending, out);
  return out;
}

// An escaped dollar is a dollar sign in the text.
const plain = (text: string): Inline => ({ kind: 'text', text: text.replace(/\\\$/g, '$') });

const INLINE_RE = new RegExp(
  ['`([^`\\n]+)`', DISPLAY_MATH, INLINE_MATH, String.raw`\*\*\*([^*\n]+?)\*\*\*|\*\*([^*\n]+?)\*\*|(?<!\*)\*(?![\s*])([^*\n]+?)\*(?!\*)`].join('|'),
  'g',
);

/** Inline code, formulas, then bold italic, bold and italic; nothing else is interpreted. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const re = new RegExp(INLINE_RE);
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(plain(text.slice(last, m.index)));
    if (m[1] !== undefined) out.push({ kind: 'code', text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: 'math', tex: m[2].trim(), display: true });
    else if (m[3] !== undefined) out.push({ kind: 'math', tex: m[3], display: false });
    else if (m[4] !== undefined) out.push({ kind: 'strongEm', children: parseInline(m[4]) });
    else if (m[5] !== undefined) out.push({ kind: 'strong', children: parseInline(m[5]) });
    else out.push({ kind: 'em', children: parseInline(m[6]!) });
    last = re.lastIndex;
  }
  if (last < text.length) out.push(plain(text.slice(last)));
  return out;
}

function indentWidth(prefix: string): number {
  let width = 0;
  for (const ch of prefix) width = ch === '\t' ? width + 4 - (width % 4) : width + 1;
  return width;
}

const ITEM = /^([ \t]*)([-*+]|\d+[.)])([ \t]+)/;
const FENCE_LINE = /^\s*(`{3,})/;

/**
 * Cuts a reply into paragraph bubbles at blank lines. A list item's indented continuation and a whole
 * code fence stay with their block, blank lines inside them included.
 */
export function splitParagraphs(text: string): string[] {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const parts: string[] = [];
  let current: string[] = [];
  let fence = 0;
  let itemColumn = -1;
  let blankRun: string[] = [];
  const flush = () => {
    while (current.length && !current[current.length - 1]!.trim()) current.pop();
    if (current.length) parts.push(current.join('\n'));
    current = [];
  };
  for (const line of lines) {
    if (fence) {
      current.push(line);
      const close = FENCE_LINE.exec(line);
      if (close && close[1]!.length >= fence && line.trim() === close[1]) fence = 0;
      continue;
    }
    if (!line.trim()) {
      blankRun.push(line);
      continue;
    }
    if (blankRun.length) {
      const lead = /^[ \t]*/.exec(line)![0];
      const continues = itemColumn >= 0 && indentWidth(lead) >= itemColumn;
      if (continues) for (const blank of blankRun) current.push(blank);
      else {
        flush();
        itemColumn = -1;
      }
      blankRun = [];
    }
    const open = FENCE_LINE.exec(line);
    if (open) fence = open[1]!.length;
    const item = ITEM.exec(line);
    if (item) itemColumn = indentWidth(item[1]!) + item[2]!.length + indentWidth(item[3]!);
    current.push(line);
  }
  flush();
  return parts;
}
