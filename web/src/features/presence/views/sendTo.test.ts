import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../../../lib/chat/history';
import { buildSendTargets, defaultTitle, fileNameFor, previewOf, taskAnswerOk } from './sendTo';

const FALLBACK = 'Von Lumen';

describe('default title', () => {
  const long = `${'wort '.repeat(59)}abcdefghij`; // 305 characters, blanks every five
  it.each([
    ['## **Plan**:\nDetails', 200, 'Plan'],
    ['\n\n  > - 1. ***Tief*** \n', 200, 'Tief'],
    ['### `npm ci`', 200, 'npm ci'],
    ['https://example.com/page', 200, FALLBACK],
    ['   \n  ', 200, FALLBACK],
    ['#', 200, FALLBACK],
    ['#hashtag bleibt', 200, '#hashtag bleibt'],
    ['2) _Liste_:', 200, 'Liste'],
    ['Schluss:::', 200, 'Schluss:'],
    [long, 200, 'wort '.repeat(40).trim()],
    [long, 500, long],
    ['x'.repeat(250), 200, 'x'.repeat(200)],
  ])('%j (max %i) → %j', (text, max, expected) => {
    expect(defaultTitle(text, FALLBACK, max)).toBe(expected);
  });

  it('counts characters, not code units', () => {
    const title = defaultTitle(`${'😀'.repeat(199)} danach`, FALLBACK, 200);
    expect(Array.from(title)).toHaveLength(199);
  });
});

describe('file name', () => {
  it.each([
    ['Plan für Übermorgen', 'plan-fur-ubermorgen.md'],
    ['!!! ??? ...', 'presence.md'],
    ['Ｆｕｌｌｗｉｄｔｈ ＡＢＣ', 'fullwidth-abc.md'],
    ['a'.repeat(59) + ' bcd', `${'a'.repeat(59)}.md`],
    ['Crème brûlée — Rezept', 'creme-brulee-rezept.md'],
  ])('%j → %j', (title, expected) => {
    expect(fileNameFor(title)).toBe(expected);
  });
});

describe('preview', () => {
  it('keeps six lines and at most 400 characters', () => {
    expect(previewOf('1\n2\n3\n4\n5\n6\n7')).toBe('1\n2\n3\n4\n5\n6');
    expect(previewOf('y'.repeat(401))).toBe(`${'y'.repeat(400)}…`);
    expect(previewOf('y'.repeat(400))).toBe('y'.repeat(400));
  });
});

describe('task answers', () => {
  it.each([
    [{}, true],
    [{ status: 'ok' }, true],
    [null, true],
    [{ error: 'vault_unavailable' }, false],
    [{ status: 'failed' }, false],
  ])('%j → %s', (answer, ok) => {
    expect(taskAnswerOk(answer)).toBe(ok);
  });
});

describe('targets', () => {
  afterEach(() => vi.unstubAllGlobals());
  const deps = (allowed: string[]) => ({
    allowed: allowed as never,
    t: (key: string) => key,
    navigateToView: vi.fn(),
    forwardToArea: vi.fn(),
    createDocument: vi.fn(),
  });

  it('offers only the allowed areas, in their fixed order', () => {
    expect(buildSendTargets(deps(['harrowel', 'vault', 'journal', 'notes', 'seskar'])).map((t) => [t.id, t.kind])).toEqual([
      ['note', 'immediate'],
      ['task', 'immediate'],
      ['journal', 'immediate'],
      ['vault', 'forward'],
      ['seskar', 'forward'],
      ['harrowel', 'forward'],
    ]);
    expect(buildSendTargets(deps(['chat']))).toEqual([]);
  });

  it('makes a task from the title and the rest of the message, keyed by the message', async () => {
    const calls: Array<{ url: string; body: unknown }> = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        calls.push({ url: String(url), body: JSON.parse(String(init.body)) });
        return new Response(JSON.stringify({ error: 'vault_unavailable' }), { status: 200, headers: { 'content-type': 'application/json' } });
      }),
    );
    const task = buildSendTargets(deps(['notes'])).find((t) => t.id === 'task')!;
    const message = { id: 'db-7', dbId: 7, text: '\n# Plan\n\n  Schritt eins  \n' } as ChatMessage;
    await expect(task.run({ message, title: 'Plan', fileName: '' })).rejects.toMatchObject({ i18nKey: 'shell.presence.sendTo.errors.vault' });
    expect(calls[0]!.url).toMatch(/\/tasks$/);
    expect(calls[0]!.body).toEqual({ content: 'Plan', priority: 'medium', list: 'active', description: 'Schritt eins', task_id: 'presence7' });
  });
});
