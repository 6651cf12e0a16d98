import { describe, expect, it } from 'vitest';
import { ServiceRequestError } from '../../../lib/service';
import { automationErrorCode, currentFamilyAbsent } from './automations';
import { importIdentifier, newDraftTemplate, readRevisionLine, setRevisionLine } from './userFile';

const failure = (status: number, body: unknown) => new ServiceRequestError('GET', '/x', status, body);

describe('service failures', () => {
  it.each<[string, unknown, string]>([
    ['a code in the detail', failure(409, { detail: { code: 'revision_conflict' } }), 'revision_conflict'],
    ['an unknown code in the detail is kept', failure(409, { detail: { code: 'something_new' } }), 'something_new'],
    ['a plain detail', failure(500, { detail: 'boom' }), 'generic'],
    ['no body', failure(502, undefined), 'generic'],
    ['a known code as the message', new Error('run_already_active'), 'run_already_active'],
    ['another message', new Error('network down'), 'generic'],
    ['nothing', null, 'generic'],
  ])('maps %s', (_name, error, code) => {
    expect(automationErrorCode(error)).toBe(code);
  });

  it.each<[string, unknown, boolean]>([
    ['404 Not Found', failure(404, { detail: 'Not Found' }), true],
    ['404 with another body', failure(404, { detail: { code: 'user_file_not_found' } }), false],
    ['404 without body', failure(404, undefined), false],
    ['500', failure(500, { detail: 'Not Found' }), false],
  ])('tells the current family absent on %s', (_name, error, absent) => {
    expect(currentFamilyAbsent(error)).toBe(absent);
  });
});

describe('user-file text', () => {
  const text = '---\nid: a\nrevision: 3\ntitle: "x"\n---\nPlease keep\nrevision: 3\nin the prompt\n';
  it('sets the revision line inside the front matter only', () => {
    expect(setRevisionLine(text, 4)).toBe('---\nid: a\nrevision: 4\ntitle: "x"\n---\nPlease keep\nrevision: 3\nin the prompt\n');
    expect(readRevisionLine(text)).toBe(3);
  });

  it.each([
    ['no revision line in the front matter', '---\nid: a\n---\nrevision: 3\n'],
    ['no front matter at all', 'revision: 3\n'],
    ['an unclosed front matter', '---\nrevision: 3\n'],
    ['a revision that is not a number', '---\nrevision: three\n---\n'],
  ])('refuses %s', (_name, stored) => {
    expect(setRevisionLine(stored, 2)).toBeNull();
    expect(readRevisionLine(stored)).toBeNull();
  });

  it('accepts blanks around the number and keeps CR LF line ends', () => {
    expect(setRevisionLine('---\r\nrevision:   7  \r\n---\r\nP\r\n', 8)).toBe('---\r\nrevision: 8\r\n---\r\nP\r\n');
  });

  it.each<[string, string | null]>([
    ['Morning-Brief.md', 'morning-brief'],
    ['weekly.MD', 'weekly'],
    ['plain', 'plain'],
    ['../escape.md', null],
    ['sub/dir.md', null],
    ['with space.md', null],
    ['dots.in.name.md', null],
    ['.md', null],
    [`${'a'.repeat(65)}.md`, null],
    [`${'a'.repeat(64)}.md`, 'a'.repeat(64)],
  ])('takes the identifier of an imported %s', (name, id) => {
    expect(importIdentifier(name)).toBe(id);
  });

  it('writes the new draft in the given zone with a revision line the editor can move', () => {
    const template = newDraftTemplate('11111111-2222-4333-8444-555555555555', 'alpha', 'Asia/Tokyo');
    expect(template).toContain('  timezone: "Asia/Tokyo"\n');
    expect(template).not.toContain('Europe/Madrid');
    expect(readRevisionLine(template)).toBe(1);
    expect(newDraftTemplate('x', 'alpha')).toContain(`  timezone: ${JSON.stringify(Intl.DateTimeFormat().resolvedOptions().timeZone)}`);
  });
});
