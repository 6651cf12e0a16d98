// The task quick-add form: "#tag" words, "!priority" and "@due" words, the rest is the content.

const pad = (n: number) => String(n).padStart(2, '0');
/** A day as YYYY-MM-DD in local time. */
export const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

export interface QuickTask {
  content: string;
  priority: 'high' | 'medium' | 'low';
  tags: string[];
  due_date?: string;
}

const PRIORITIES: Record<string, QuickTask['priority']> = {
  h: 'high',
  hoch: 'high',
  high: 'high',
  m: 'medium',
  mittel: 'medium',
  medium: 'medium',
  n: 'low',
  l: 'low',
  niedrig: 'low',
  low: 'low',
};
const DAY_OFFSETS: Record<string, number> = { heute: 0, today: 0, morgen: 1, tomorrow: 1, übermorgen: 2 };

function dueDate(word: string, today: Date): string | null {
  const lower = word.toLowerCase();
  if (lower in DAY_OFFSETS) return localDate(new Date(today.getFullYear(), today.getMonth(), today.getDate() + DAY_OFFSETS[lower]!));
  const iso = /^(\d{4})-(\d{2})-(\d{2})$/.exec(word);
  const german = /^(\d{1,2})\.(\d{1,2})\.(\d{4})?$/.exec(word);
  const [y, m, d] = iso
    ? [Number(iso[1]), Number(iso[2]), Number(iso[3])]
    : german
      ? [Number(german[3] ?? today.getFullYear()), Number(german[2]), Number(german[1])]
      : [0, 0, 0];
  if (!y) return null;
  const date = new Date(y, m - 1, d);
  return date.getMonth() === m - 1 && date.getDate() === d ? localDate(date) : null;
}

export function parseQuickAdd(text: string, today = new Date()): QuickTask {
  const words = text.trim().split(/\s+/).filter(Boolean);
  const rest: string[] = [];
  const tags: string[] = [];
  let priority: QuickTask['priority'] = 'medium';
  let due: string | undefined;
  for (const word of words) {
    if (word.startsWith('#') && word.length > 1) {
      const tag = word.slice(1).replace(/[,.;]$/, '');
      if (tag && !tags.includes(tag)) tags.push(tag);
      continue;
    }
    if (word.startsWith('!') && PRIORITIES[word.slice(1).toLowerCase()]) {
      priority = PRIORITIES[word.slice(1).toLowerCase()]!;
      continue;
    }
    if (word.startsWith('@')) {
      const date = dueDate(word.slice(1), today);
      if (date) {
        due = date;
        continue;
      }
    }
    rest.push(word);
  }
  return { content: rest.join(' '), priority, tags, ...(due ? { due_date: due } : {}) };
}
