// Turning a pasted or chosen text into single facts for the memory import, and the checks on them.
import { isDesktopShell } from '../../lib/desktop';
import { nativeBridge } from '../../lib/native/bridge';
import type { ImportErrorCode } from '../../lib/memory-import/errors';

export const MAX_TEXT_BYTES = 262144;
export const MAX_FACTS = 100;
export const MAX_FACT_CHARS = 1000;
export const MAX_LABEL_CHARS = 120;
export const CATEGORIES = ['identity', 'style', 'bond', 'moments', 'preferences'] as const;

export interface MemoryImportFile {
  name: string;
  text: string;
}

export interface DraftItem {
  client_id: string;
  content: string;
  category: string;
  position: number;
  selected: boolean;
}

const utf8 = new TextEncoder();
const chars = (text: string) => [...text].length;

/** Splits a text into facts: one per list item or blank-line-separated paragraph. */
export function splitImportText(text: string): DraftItem[] | ImportErrorCode {
  if (utf8.encode(text).length > MAX_TEXT_BYTES) return 'input_too_large';
  const lines = text
    .replace(/^\uFEFF/, '')
    .replace(/\r\n?/g, '\n')
    .split('\n');
  const facts: { content: string; position: number }[] = [];
  let paragraph: { lines: string[]; position: number } | null = null;
  let kind: 'list' | 'paragraph' | null = null;
  const close = () => {
    if (paragraph) facts.push({ content: paragraph.lines.join('\n'), position: paragraph.position });
    paragraph = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const position = i + 1;
    if (line.trim() === '') {
      close();
      continue;
    }
    if (/^#{1,6}\s/.test(line)) {
      close();
      continue;
    }
    if (/^\s*(```|~~~|\|)/.test(line) || /^\s*[-:]+\s*\|/.test(line) || /^\s+\S/.test(line) || /^\s*>/.test(line) || /\|.*\|/.test(line)) return 'structure';
    const item = /^(?:[-+*]|\d+[.)])\s+(\S.*)$/.exec(line);
    const lineKind = item ? 'list' : 'paragraph';
    if (kind && kind !== lineKind) return 'structure';
    kind = lineKind;
    if (item) {
      facts.push({ content: item[1], position });
    } else if (paragraph) {
      (paragraph as { lines: string[] }).lines.push(line);
    } else {
      paragraph = { lines: [line], position };
    }
  }
  close();
  if (facts.some((f) => chars(f.content) > MAX_FACT_CHARS)) return 'too_long';
  if (facts.length > MAX_FACTS) return 'too_many';
  if (facts.length === 0) return 'empty';
  return facts
    .sort((a, b) => a.position - b.position)
    .map((f) => ({ client_id: String(f.position), content: f.content, category: '', position: f.position, selected: true }));
}

const SECRET_PATTERNS: RegExp[] = [
  /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/,
  /\bsk-(?:proj-|ant-)?[A-Za-z0-9_-]{20,}/,
  /\bgh[pousr]_[A-Za-z0-9]{30,}/,
  /\bgithub_pat_[A-Za-z0-9_]{40,}/,
  /\bglpat-[A-Za-z0-9_-]{20,}/,
  /\bAKIA[0-9A-Z]{16}\b/,
  /\bAIza[0-9A-Za-z_-]{35}/,
  /\bxox[abprs]-[A-Za-z0-9-]{10,}/,
  /\bhf_[A-Za-z0-9]{30,}/,
  /^\s*(?:password|passwort|passwd|api[ _-]?key|access[ _-]?token|secret|token)\s*[:=]\s*\S/im,
];

export function looksLikeSecret(text: string): boolean {
  return SECRET_PATTERNS.some((pattern) => pattern.test(text));
}

function realDate(year: number, month: number, day: number): boolean {
  const d = new Date(Date.UTC(year, month - 1, day));
  return d.getUTCFullYear() === year && d.getUTCMonth() === month - 1 && d.getUTCDate() === day;
}

export function hasRelativeDate(text: string): boolean {
  for (const m of text.matchAll(/(\d{4})-(\d{2})-(\d{2})/g)) if (realDate(+m[1], +m[2], +m[3])) return false;
  for (const m of text.matchAll(/(\d{2})\.(\d{2})\.(\d{4})/g)) if (realDate(+m[3], +m[2], +m[1])) return false;
  const lower = text.toLowerCase();
  if (/(?<![\p{L}\p{N}_])(?:übermorgen|vorgestern|morgen|gestern|heute|tomorrow|yesterday|today|tonight)/u.test(lower)) return true;
  if (/(?<![\p{L}\p{N}_])(?:nächste|letzte|diese)[nmrs]?\s+(?:woche|monat|jahr)/u.test(lower)) return true;
  if (/(?<![\p{L}\p{N}_])(?:next|last|this)\s+(?:week|month|year)/u.test(lower)) return true;
  return /(?<![\p{L}\p{N}_])in\s+\d+\s+(?:tagen|tage|tag|wochen|woche|monaten|monat|days|day|weeks|week|months|month)(?![\p{L}])/u.test(lower);
}

export function importItemProblem(item: Pick<DraftItem, 'content' | 'category'>): ImportErrorCode | null {
  if (looksLikeSecret(item.content)) return 'secret_detected';
  if (item.content.trim() === '') return 'empty';
  if (chars(item.content) > MAX_FACT_CHARS) return 'too_long';
  if (!(CATEGORIES as readonly string[]).includes(item.category)) return 'category';
  if (hasRelativeDate(item.content)) return 'relative_date';
  return null;
}

export function labelInvalid(label: string): boolean {
  return looksLikeSecret(label) || label.trim() === '' || chars(label) > MAX_LABEL_CHARS || /[/\\\n\r\0]/.test(label) || /^\p{L}:/u.test(label);
}

/** The label a chosen file gives: its name without any folder part. */
export function labelFromFileName(name: string): string {
  return name.replace(/^.*[/\\]/, '');
}

/** The browser's twin of the native reader, with the same limits and codes. */
export async function readBrowserImportFile(file: File): Promise<MemoryImportFile> {
  if (!/\.(txt|md)$/i.test(file.name)) throw new Error('memory_import_unsupported_type');
  if (file.size > MAX_TEXT_BYTES) throw new Error('memory_import_too_large');
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch {
    throw new Error('memory_import_read_failed');
  }
  if (bytes.length > MAX_TEXT_BYTES) throw new Error('memory_import_too_large');
  if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) bytes = bytes.subarray(3);
  try {
    return { name: file.name, text: new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes) };
  } catch {
    throw new Error('memory_import_invalid_utf8');
  }
}

/** The natively read file, or null when the panel was cancelled; native codes pass through as errors. */
export async function pickMemoryImportFile(): Promise<MemoryImportFile | null> {
  const bridge = nativeBridge();
  if (!isDesktopShell() || !bridge) throw new Error('native_import_unavailable');
  try {
    return (await bridge.invoke('orvel_pick_memory_import', {})) as MemoryImportFile | null;
  } catch (error) {
    throw new Error(typeof error === 'string' ? error : 'memory_import_read_failed', { cause: error });
  }
}
