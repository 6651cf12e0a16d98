// The debate area's rules: roster entries, bubbles built from socket events and details, speakers,
// export names, dates and the cost display shared with the research area.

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

const PHASES = new Set(['opening', 'rebuttal', 'closing', 'synthesizing']);
export const phaseOf = (phase: unknown): string => (typeof phase === 'string' && PHASES.has(phase) ? phase : 'working');

/** The status line: a fixed text, the chair's synthesis, or the round with its phase. */
export function harrowelStatusText(
  t: (key: string, options?: Record<string, unknown>) => string,
  status: StatusLine,
  personaName: string,
  number: (n: number) => string,
): string {
  if (!status) return '';
  if ('key' in status) return t(status.key);
  const phase = t(`shell.harrowel.phases.${status.phase}`, { personaName });
  if (status.phase === 'synthesizing') return `${phase}…`;
  return t('shell.harrowel.status.round', { formattedRound: number(status.round), formattedTotalRounds: number(status.totalRounds), phase });
}
