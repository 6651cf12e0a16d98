// Display rules shared by every tab of the administration area.
import type { TFunction } from 'i18next';
import { localeOf, type Language } from '../../../lib/format/format';

const STEPS: [number, Intl.RelativeTimeFormatUnit, number][] = [
  [60, 'second', 1],
  [3_600, 'minute', 60],
  [86_400, 'hour', 3_600],
  [604_800, 'day', 86_400],
  [2_592_000, 'week', 604_800],
];

/** "5 min. ago" style text; an unparsable time is shown as it is, an empty one as nothing. */
export function relativeTime(value: string | null | undefined, language: Language, now: number = Date.now()): string {
  if (!value) return '';
  const time = Date.parse(value);
  if (Number.isNaN(time)) return value;
  const seconds = Math.round((time - now) / 1000);
  const format = new Intl.RelativeTimeFormat(localeOf(language), { style: 'short', numeric: 'auto' });
  const magnitude = Math.abs(seconds);
  if (magnitude < 60) return format.format(0, 'second');
  for (const [limit, unit, size] of STEPS) {
    if (magnitude < limit) return format.format(Math.round(seconds / size), unit);
  }
  return format.format(Math.round(seconds / 2_592_000), 'month');
}

export const formatUsd = (value: number, language: Language) =>
  new Intl.NumberFormat(localeOf(language), { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(value);

/** Markdown reduced to one line of plain text. */
export function plainGist(markdown: string | null | undefined): string {
  if (!markdown) return '';
  const lines = markdown.split(/\r?\n/).map((raw) => {
    let line = raw.trim();
    if (/^(```|~~~)/.test(line)) return '';
    if (/^([-*_])(\s*\1){2,}$/.test(line)) return '';
    if (/^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?$/.test(line)) return '';
    if (line.startsWith('|') || (line.includes('|') && /\|.*\|/.test(line))) {
      line = line
        .replace(/^\|/, '')
        .replace(/\|$/, '')
        .split('|')
        .map((cell) => cell.trim())
        .filter(Boolean)
        .join(' · ');
    }
    line = line
      .replace(/^#{1,6}\s+/, '')
      .replace(/^(>\s?)+/, '')
      .replace(/^[-*+]\s+\[[ xX]\]\s+/, '')
      .replace(/^[-*+]\s+/, '')
      .replace(/^\d+[.)]\s+/, '');
    return line
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[\[([^\]|]+)\|([^\]]+)\]\]/g, '$2')
      .replace(/\[\[([^\]]+)\]\]/g, '$1')
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/`([^`]*)`/g, '$1')
      .replace(/(\*\*|__)(.+?)\1/g, '$2')
      .replace(/(\*|_)(.+?)\1/g, '$2');
  });
  return lines.join(' ').replace(/\s+/g, ' ').trim();
}

const AREA_LABELS: Record<string, string> = {
  seskar: 'seskar',
  harrowel: 'harrowel',
  ulko: 'ulko',
  yeltrane: 'travel',
  fenwrix: 'notes',
  journal: 'journal',
  drovane: 'mail',
  quarridel: 'news',
  betrieb: 'operations',
};

/** The label of an area key sent by the service; an unknown key is shown as itself. */
export function areaLabel(t: TFunction, key: string): string {
  const label = AREA_LABELS[key];
  return label ? t(`shell.runek.meta.areas.${label}`) : key;
}

export function knownArea(key: string): boolean {
  return key in AREA_LABELS;
}

const VIEW_AREAS: Record<string, string> = { seskar: 'seskar', harrowel: 'harrowel', yeltrane: 'travel', mail: 'mail', ulko: 'ulko' };

/** The area a work item's view target opens, or null. */
export function viewTargetArea(target: { kind?: string; view?: string } | null | undefined): string | null {
  if (!target || target.kind !== 'view' || !target.view) return null;
  return VIEW_AREAS[target.view] ?? null;
}

const LEGACY_JOBS: Record<string, string> = {
  'qel-smalltalk-memory-extract': 'memory_lifecycle_extract',
  'qel-memory-dreaming': 'memory_lifecycle_dream',
  'qel-memory-decay': 'memory_lifecycle_decay',
  'qel-reflection-weekly': 'reflection_weekly',
  qel_reflection: 'runtime_reflection_cron',
  'qel-morning-briefing': 'briefing_morning',
  'qel-quarridel-daily': 'quarridel_daily',
  'qel-openers-refill': 'presence_openers_refill',
};

function translated(t: TFunction, key: string): string {
  const text = t(key, { defaultValue: '' });
  return typeof text === 'string' && text !== '' && text !== key ? text : '';
}

/** The name of a background job, through its older identifier where it has one. */
export function jobLabel(t: TFunction, id: string): string {
  const mapped = LEGACY_JOBS[id] ?? id;
  return (
    translated(t, `shell.runek.operations.sources.${id}`) ||
    translated(t, `automations.steps.${mapped}`) ||
    translated(t, `automations.${mapped}.title`) ||
    t('shell.runek.operations.sources.unknownJob')
  );
}

/** A status code of the service as text: its translation, else the code with blanks. */
export function statusText(t: TFunction, code: string | null | undefined): string {
  if (!code) return '';
  return translated(t, `shell.runek.operations.statuses.${code}`) || code.replace(/_/g, ' ');
}

const MEMORY_CATEGORIES = new Set(['identity', 'style', 'preferences', 'bond', 'moments', 'other']);
const IMPORTANCE = new Set(['low', 'medium', 'high', 'critical']);

export const memoryCategoryLabel = (t: TFunction, value: string) => (MEMORY_CATEGORIES.has(value) ? t(`shell.runek.meta.memoryCategories.${value}`) : value);

export const importanceLabel = (t: TFunction, value: string) => (IMPORTANCE.has(value) ? t(`shell.runek.meta.importance.${value}`) : value);
