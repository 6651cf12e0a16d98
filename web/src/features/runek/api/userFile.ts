// The user-file text: its front matter, the revision line and the expert editor's starting texts.

const REVISION_LINE = /^revision:[ \t]*(\d+)[ \t]*$/;

/** The line range of the leading front matter ("---" … "---"), or null when the text has none. */
export function frontMatterRange(text: string): { start: number; end: number } | null {
  const lines = text.split('\n');
  if (lines[0]?.replace(/\r$/, '') !== '---') return null;
  for (let i = 1; i < lines.length; i += 1) {
    if (lines[i].replace(/\r$/, '') === '---') return { start: 1, end: i };
  }
  return null;
}

/** The revision written in the front matter, or null without a revision line there. */
export function readRevisionLine(text: string): number | null {
  const range = frontMatterRange(text);
  if (!range) return null;
  const lines = text.split('\n');
  for (let i = range.start; i < range.end; i += 1) {
    const match = REVISION_LINE.exec(lines[i].replace(/\r$/, ''));
    if (match) return Number(match[1]);
  }
  return null;
}

/**
 * Sets the first revision line of the front matter to the given number. The prompt below the front
 * matter is never touched, even where it holds a line that looks like one. Null without such a line.
 */
export function setRevisionLine(text: string, revision: number): string | null {
  const range = frontMatterRange(text);
  if (!range) return null;
  const lines = text.split('\n');
  for (let i = range.start; i < range.end; i += 1) {
    const line = lines[i];
    const cr = line.endsWith('\r') ? '\r' : '';
    if (REVISION_LINE.test(line.replace(/\r$/, ''))) {
      lines[i] = `revision: ${revision}${cr}`;
      return lines.join('\n');
    }
  }
  return null;
}

export const IMPORT_MAX_BYTES = 65_536;
const SAFE_IDENTIFIER = /^[a-z0-9-]{1,64}$/;

/**
 * The automation identifier an imported file brings: its name without ".md", lower-cased. The service
 * files it under that name, so only lower-case letters, digits and "-" (at most 64) are accepted.
 */
export function importIdentifier(fileName: string): string | null {
  const base = fileName.replace(/\.md$/i, '').toLowerCase();
  return isSafeIdentifier(base) ? base : null;
}

/** Whether an identifier may name a user file: lower-case letters, digits and "-", at most 64. */
export const isSafeIdentifier = (id: string) => SAFE_IDENTIFIER.test(id);

export function browserTimeZone(): string {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone || 'UTC';
  } catch {
    return 'UTC';
  }
}

/** The expert editor's new draft: an inactive page-only automation that writes to the Runek inbox. */
export function newDraftTemplate(id: string, edition: string, timeZone: string = browserTimeZone()): string {
  return [
    '---',
    'schema: qel.user-automation/v2',
    `id: ${id}`,
    'revision: 1',
    'title: "Neue Automation"',
    'enabled: false',
    `editions: [${edition}]`,
    'scope:',
    '  kind: user',
    '  target_binding_id: owner',
    'schedule:',
    '  kind: cron',
    '  expression: "0 18 * * 5"',
    `  timezone: ${JSON.stringify(timeZone)}`,
    '  catchup: skip',
    'delivery:',
    '  class: page_only',
    '  destination:',
    '    kind: runek_inbox',
    '  notify: false',
    '  quiet: persist',
    '  away: persist',
    'source:',
    '  kind: none',
    'generation:',
    '  model_role: little_assistance',
    'capabilities:',
    '  - generation.prompt',
    '  - delivery.runek_inbox',
    '---',
    'Beschreibe hier den begrenzten Auftrag.',
    '',
  ].join('\n');
}
