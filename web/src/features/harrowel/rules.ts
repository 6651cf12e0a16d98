// The debate area's rules: roster entries, bubbles built from socket events and details, speakers,
// export names, dates and the cost display shared with the research area.
import { localeOf, type Language } from '../runek/shared/display';

export const COLORS = ['blue', 'orange', 'emerald', 'purple', 'rose', 'amber', 'cyan', 'fuchsia'] as const;
export type AdvocateColor = (typeof COLORS)[number];

export interface Advocate {
  key: string;
  name: string;
  provider: string;
  model: string;
  persona: string;
  color: string;
}

export interface Bubble {
  id: number;
  agent: string;
  round: number;
  content: string;
  final: boolean;
  streaming: boolean;
}

export type StatusLine = { key: string } | { phase: string; round: number; totalRounds: number } | null;

export const CHAIR = 'qel';
export const FALLBACK_PROVIDER = 'openrouter';
export const FALLBACK_MODEL = 'deepseek/deepseek-v4-flash';

const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function newAdvocateKey(random: () => number = Math.random): string {
  let key = 'adv_';
  for (let i = 0; i < 6; i++) key += Math.floor(random() * 36).toString(36);
  return key;
}

/** The first colour nobody uses yet; once all are taken, they repeat by position. */
export function nextColor(roster: readonly Advocate[]): AdvocateColor {
  const used = new Set(roster.map((advocate) => advocate.color));
  return COLORS.find((color) => !used.has(color)) ?? COLORS[roster.length % COLORS.length]!;
}

export function colorOf(value: string): AdvocateColor {
  return (COLORS as readonly string[]).includes(value) ? (value as AdvocateColor) : 'blue';
}

export function readAdvocate(value: unknown): Advocate | null {
  if (!isRecord(value) || typeof value.key !== 'string' || !value.key) return null;
  return {
    key: value.key,
    name: text(value.name),
    provider: text(value.provider) || FALLBACK_PROVIDER,
    model: text(value.model),
    persona: text(value.persona),
    color: text(value.color) || 'blue',
  };
}

export function readRoster(value: unknown): Advocate[] {
  return Array.isArray(value) ? value.map(readAdvocate).filter((a): a is Advocate => a !== null) : [];
}

const DEFAULT_MODELS: Record<string, string> = {
  openrouter: 'deepseek/deepseek-v4-flash',
  arliai: 'Gemma-4-31B-it',
  featherless: 'TheDrummer/Big-Tiger-Gemma-4-31B-v1',
  hypereal: 'deepseek-v4-flash',
  venice: 'venice-uncensored',
  gemini: 'gemini-2.5-flash',
  ollama: 'gemma4:12b',
};

export interface CatalogueEntry {
  id: string;
  name: string;
}

/** The model a freshly picked provider starts with: by its driver, else the catalogue's first. */
export function defaultModel(driver: string, catalogue: { verified: CatalogueEntry[]; all: CatalogueEntry[] } | undefined): string {
  return DEFAULT_MODELS[driver] ?? catalogue?.verified[0]?.id ?? catalogue?.all[0]?.id ?? '';
}

// ---- bubbles ----

let bubbleSeq = 0;
const bubble = (agent: string, round: number, content: string, final: boolean, streaming: boolean): Bubble => ({
  id: ++bubbleSeq,
  agent,
  round,
  content,
  final,
  streaming,
});

function latestStreaming(bubbles: readonly Bubble[], agent: string, round: number): number {
  for (let i = bubbles.length - 1; i >= 0; i--) {
    const b = bubbles[i]!;
    if (b.streaming && b.agent === agent && b.round === round) return i;
  }
  return -1;
}

/** One message event applied to the bubbles; anything malformed leaves them as they are. */
export function applyMessageEvent(bubbles: readonly Bubble[], type: string, data: Record<string, unknown>): readonly Bubble[] {
  const agent = data.agent;
  const round = data.round;
  if (typeof agent !== 'string' || !agent || typeof round !== 'number' || !Number.isFinite(round)) return bubbles;
  if (type === 'harrowel_message_start') return [...bubbles, bubble(agent, round, '', false, true)];
  if (type === 'harrowel_token') {
    if (typeof data.delta !== 'string') return bubbles;
    const at = latestStreaming(bubbles, agent, round);
    if (at < 0) return [...bubbles, bubble(agent, round, data.delta, false, true)];
    const next = [...bubbles];
    next[at] = { ...next[at]!, content: next[at]!.content + data.delta };
    return next;
  }
  if (type === 'harrowel_message') {
    if (typeof data.content !== 'string') return bubbles;
    const complete = { agent, round, content: data.content, final: data.final === true, streaming: false };
    const at = latestStreaming(bubbles, agent, round);
    if (at < 0) return [...bubbles, { id: ++bubbleSeq, ...complete }];
    const next = [...bubbles];
    next[at] = { ...next[at]!, ...complete };
    return next;
  }
  return bubbles;
}

/** A stored debate as bubbles: every message in order, then each synthesis as the chair's verdict. */
export function detailBubbles(detail: { messages?: unknown; syntheses?: unknown }): Bubble[] {
  const out: Bubble[] = [];
  for (const m of Array.isArray(detail.messages) ? detail.messages : []) {
    if (isRecord(m)) out.push(bubble(text(m.agent), count(m.round_number), text(m.content), false, false));
  }
  for (const s of Array.isArray(detail.syntheses) ? detail.syntheses : []) {
    if (isRecord(s)) out.push(bubble(CHAIR, count(s.after_round), text(s.summary), true, false));
  }
  return out;
}

export type SpeakerTone = AdvocateColor | 'primary' | 'neutral';

export function speaker(agent: string, roster: readonly Advocate[], personaName: string, userName: string): { name: string; tone: SpeakerTone } {
  if (agent === CHAIR) return { name: personaName, tone: 'primary' };
  if (agent === 'user') return { name: userName, tone: 'neutral' };
  const advocate = roster.find((a) => a.key === agent);
  if (advocate) return { name: advocate.name, tone: colorOf(advocate.color) };
  return { name: agent.charAt(0).toUpperCase() + agent.slice(1), tone: 'neutral' };
}

// ---- export, dates, phases ----

/** "harrowel_" and the title, else the topic, with anything but ASCII word characters and "-" folded to "_". */
export function exportFileName(title: string | null | undefined, topic: string | null | undefined): string {
  const name = (title || topic || 'harrowel').replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 60);
  return `harrowel_${name}.md`;
}

/** A service time "YYYY-MM-DD HH:MM:SS" without zone, read as UTC; null when unreadable. */
export function parseServiceTime(value: unknown): Date | null {
  if (typeof value !== 'string' || !value.trim()) return null;
  const date = new Date(`${value.trim().replace(' ', 'T')}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDayMonth(value: unknown, language: Language): string {
  const date = parseServiceTime(value);
  return date ? new Intl.DateTimeFormat(localeOf(language), { day: 'numeric', month: 'short', timeZone: 'UTC' }).format(date) : '';
}

const PHASES = new Set(['opening', 'rebuttal', 'closing', 'synthesizing']);
export const phaseOf = (phase: unknown): string => (typeof phase === 'string' && PHASES.has(phase) ? phase : 'working');

/** The status line: a fixed text, the chair's synthesis, or the round with its phase. */
export function harrowelStatusText(t: (key: string, options?: Record<string, unknown>) => string, status: StatusLine, personaName: string, number: (n: number) => string): string {
  if (!status) return '';
  if ('key' in status) return t(status.key);
  const phase = t(`shell.harrowel.phases.${status.phase}`, { personaName });
  if (status.phase === 'synthesizing') return `${phase}…`;
  return t('shell.harrowel.status.round', { formattedRound: number(status.round), formattedTotalRounds: number(status.totalRounds), phase });
}

// ---- cost display ----

/** US dollars in the UI language: four decimals for small amounts other than 0, else two. */
export function formatCostUsd(value: number, language: Language): string {
  const digits = value !== 0 && Math.abs(value) < 10 ? 4 : 2;
  return new Intl.NumberFormat(localeOf(language), { style: 'currency', currency: 'USD', minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);
}

export interface CostParts {
  estimate: string | null;
  actual: string | null;
  difference: { text: string; tone: 'amber' | 'green' | 'plain' } | null;
}

const amount = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** What the cost display shows; null when there is nothing to show. A difference needs an estimate above 0. */
export function costParts(estimated: unknown, actual: unknown, language: Language): CostParts | null {
  const estimate = amount(estimated);
  const recorded = amount(actual);
  const hasEstimate = estimate !== null && estimate > 0;
  if (!hasEstimate && recorded === null) return null;
  let difference: CostParts['difference'] = null;
  if (hasEstimate && recorded !== null) {
    const ratio = (recorded - estimate) / estimate;
    const percent = ratio * 100;
    difference = {
      text: new Intl.NumberFormat(localeOf(language), { style: 'percent', maximumFractionDigits: 0, signDisplay: 'always' }).format(ratio),
      tone: percent > 15 ? 'amber' : percent < -15 ? 'green' : 'plain',
    };
  }
  return {
    estimate: hasEstimate ? formatCostUsd(estimate, language) : null,
    actual: recorded !== null ? formatCostUsd(recorded, language) : null,
    difference,
  };
}
