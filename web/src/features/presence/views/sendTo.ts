// Taking a companion message elsewhere: the targets, their default titles and file names.
import { apiPost } from '../../../lib/service/client';
import type { AreaId } from '../../../lib/shell/areas';
import type { ChatMessage } from '../../../lib/chat/history';

export const TASK_TITLE_MAX = 500;
export const TITLE_MAX = 200;

export interface SendRequest {
  message: ChatMessage;
  title: string;
  fileName: string;
}

export interface SendResult {
  existed?: boolean;
  open?: () => void;
}

export interface SendTarget {
  id: 'note' | 'task' | 'journal' | 'vault' | 'seskar' | 'harrowel';
  kind: 'immediate' | 'forward';
  label: string;
  run: (request: SendRequest) => Promise<SendResult | void>;
}

/** A send failure whose text the dialog shows. */
export class PresenceSendError extends Error {
  constructor(readonly i18nKey: string) {
    super(i18nKey);
    this.name = 'PresenceSendError';
  }
}

const BLOCK_MARKERS = [/^>\s*/, /^#{1,6}(?:\s+|$)/, /^[-*+](?:\s+|$)/, /^\d+[.)](?:\s+|$)/];
const ENCLOSING = ['***', '___', '**', '__', '*', '_', '`'];

/** The title a message suggests: its first line without Markdown, or the default. */
export function defaultTitle(text: string, fallback: string, max: number): string {
  let title = (text.split(/\r?\n/).find((line) => line.trim()) ?? '').trim();
  for (let changed = true; changed;) {
    changed = false;
    for (const marker of BLOCK_MARKERS) {
      const m = marker.exec(title);
      if (m && m[0].length) {
        title = title.slice(m[0].length).trim();
        changed = true;
      }
    }
  }
  // A colon may sit inside or just after the emphasis ("**Plan:**", "**Plan**:").
  title = title.replace(/:$/, '').trim();
  for (let changed = true; changed;) {
    changed = false;
    for (const mark of ENCLOSING) {
      if (title.length > mark.length * 2 && title.startsWith(mark) && title.endsWith(mark)) {
        title = title.slice(mark.length, -mark.length).trim();
        changed = true;
        break;
      }
    }
  }
  title = title.replace(/:$/, '').trim();
  if (!title || /^https?:\/\/\S+$/i.test(title)) return fallback;
  const chars = Array.from(title);
  if (chars.length > max) {
    let cut = chars.slice(0, max).join('');
    const blank = cut.search(/\s\S*$/);
    if (blank > 0) cut = cut.slice(0, blank);
    title = cut.trim();
  }
  return title;
}

/** A document file name from a title: plain lower-case words joined by "-", at most 60 characters. */
export function fileNameFor(title: string): string {
  const base = title
    .normalize('NFKD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60)
    .replace(/-+$/, '');
  return `${base || 'presence'}.md`;
}

/** The dialog's preview: the first six lines, at most 400 characters. */
export function previewOf(text: string): string {
  const head = text.split(/\r?\n/).slice(0, 6).join('\n');
  const chars = Array.from(head);
  return chars.length > 400 ? `${chars.slice(0, 400).join('')}…` : head;
}

export function titleMaxFor(target: SendTarget['id']): number {
  return target === 'task' ? TASK_TITLE_MAX : TITLE_MAX;
}

function todayLocal(now = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

function withoutFirstLine(text: string): string {
  const lines = text.split(/\r?\n/);
  const first = lines.findIndex((line) => line.trim());
  return first < 0
    ? ''
    : lines
        .slice(first + 1)
        .join('\n')
        .trim();
}

/** Whether a task answer means the task is there: no error, or status "ok". */
export function taskAnswerOk(answer: unknown): boolean {
  if (!answer || typeof answer !== 'object') return true;
  const record = answer as { error?: unknown; status?: unknown };
  if (record.error) return false;
  return record.status === undefined || record.status === 'ok';
}

export interface SendTargetDeps {
  allowed: readonly AreaId[];
  t: (key: string) => string;
  navigateToView: (id: string) => Promise<boolean> | void;
  forwardToArea: (area: 'seskar' | 'harrowel', text: string) => void;
  createDocument: (document: { name: string; content: string }) => void;
}

const NOTES_SEARCH_KEY = 'qel-fenwrix-search';

function searchNotes(query: string) {
  try {
    sessionStorage.setItem(NOTES_SEARCH_KEY, query);
  } catch {
    // Storage may be unavailable; the event still reaches an open notes view.
  }
  window.dispatchEvent(new CustomEvent('qel:fenwrix-search', { detail: query }));
}

async function postOrThrow<T>(path: string, body: unknown, headers: Record<string, string> = {}): Promise<T> {
  try {
    return await apiPost<T>(path, body, headers);
  } catch {
    throw new PresenceSendError('shell.presence.sendTo.errors.generic');
  }
}

/** The targets the user's areas allow, in their fixed order. */
export function buildSendTargets(deps: SendTargetDeps): SendTarget[] {
  const { allowed, t } = deps;
  const has = (area: string) => allowed.includes(area as AreaId);
  const targets: SendTarget[] = [];
  if (has('notes')) {
    targets.push({
      id: 'note',
      kind: 'immediate',
      label: t('shell.presence.sendTo.targets.note'),
      run: async ({ message, title }) => {
        const answer = await postOrThrow<{ title?: string; existed?: boolean }>('/api/notes', {
          type: 'note',
          title,
          content: message.text,
          note_id: `presence-${message.dbId}`,
        });
        const found = answer?.title || title;
        return {
          existed: Boolean(answer?.existed),
          open: () => {
            searchNotes(found);
            void deps.navigateToView('notes');
          },
        };
      },
    });
    targets.push({
      id: 'task',
      kind: 'immediate',
      label: t('shell.presence.sendTo.targets.task'),
      run: async ({ message, title }) => {
        const description = withoutFirstLine(message.text);
        const answer = await postOrThrow<unknown>('/tasks', {
          content: title,
          priority: 'medium',
          list: 'active',
          ...(description ? { description } : {}),
          task_id: `presence${message.dbId}`,
        });
        if (!taskAnswerOk(answer)) throw new PresenceSendError('shell.presence.sendTo.errors.vault');
        const existed = Boolean(answer && typeof answer === 'object' && (answer as { existed?: boolean }).existed);
        return { existed, open: () => void deps.navigateToView('notes') };
      },
    });
  }
  if (has('journal')) {
    targets.push({
      id: 'journal',
      kind: 'immediate',
      label: t('shell.areas.journal'),
      run: async ({ message, title }) => {
        const answer = await postOrThrow<{ existed?: boolean }>(
          '/api/journal/entries',
          { entry_date: todayLocal(), template_id: 'free', title, body: message.text, body_format: 'markdown', source: 'chat' },
          { 'Idempotency-Key': `presence-journal-${message.dbId}` },
        );
        return { existed: Boolean(answer?.existed), open: () => void deps.navigateToView('journal') };
      },
    });
  }
  if (has('vault')) {
    targets.push({
      id: 'vault',
      kind: 'forward',
      label: t('shell.areas.vault'),
      run: async ({ message, fileName }) => deps.createDocument({ name: fileName, content: message.text }),
    });
  }
  if (has('seskar')) {
    targets.push({ id: 'seskar', kind: 'forward', label: t('shell.areas.seskar'), run: async ({ message }) => deps.forwardToArea('seskar', message.text) });
  }
  if (has('harrowel')) {
    targets.push({
      id: 'harrowel',
      kind: 'forward',
      label: t('shell.areas.harrowel'),
      run: async ({ message }) => deps.forwardToArea('harrowel', message.text),
    });
  }
  return targets;
}
