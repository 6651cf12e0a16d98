import { describe, expect, it } from 'vitest';
import { ServiceRequestError } from '../../lib/service/client';
import { importErrorCode } from '../../lib/memory-import/errors';
import { hasRelativeDate, importItemProblem, labelFromFileName, labelInvalid, looksLikeSecret, readBrowserImportFile, splitImportText } from './importText';

const facts = (text: string) => {
  const out = splitImportText(text);
  return typeof out === 'string' ? out : out.map((f) => [f.position, f.content]);
};

describe('splitting a text into facts', () => {
  it.each([
    [
      'heading and three list items',
      '# Über mich\n- Ich trinke Tee.\n* Ich mag Katzen.\n1. Ich wohne in Kiel.',
      [
        [2, 'Ich trinke Tee.'],
        [3, 'Ich mag Katzen.'],
        [4, 'Ich wohne in Kiel.'],
      ],
    ],
    [
      'two paragraphs',
      'Erster Absatz\nzweite Zeile\n\nZweiter Absatz',
      [
        [1, 'Erster Absatz\nzweite Zeile'],
        [4, 'Zweiter Absatz'],
      ],
    ],
    [
      'CR LF, lone CR and a BOM',
      '\uFEFF- a\r\n- b\r- c',
      [
        [1, 'a'],
        [2, 'b'],
        [3, 'c'],
      ],
    ],
    ['paragraph then list item', 'Text\n\n- item', 'structure'],
    ['list then paragraph', '- item\nText', 'structure'],
    ['indented line', '- a\n  - b', 'structure'],
    ['quotation', '> said', 'structure'],
    ['code fence', '```\nx\n```', 'structure'],
    ['tilde fence', '~~~', 'structure'],
    ['table row', 'a | b | c', 'structure'],
    ['table separator', '---|---', 'structure'],
    ['nothing but headings', '# A\n\n## B\n', 'empty'],
    ['empty', '', 'empty'],
    ['101 items', Array.from({ length: 101 }, (_, i) => `- fact ${i}`).join('\n'), 'too_many'],
    ['fact of 1,001 characters', `- ${'ä'.repeat(1001)}`, 'too_long'],
    ['fact of 1,000 characters', `- ${'ä'.repeat(1000)}`, [[1, 'ä'.repeat(1000)]]],
    ['over 256 KiB', 'a'.repeat(262145), 'input_too_large'],
  ])('%s', (_label, text, expected) => {
    expect(facts(text)).toEqual(expected);
  });

  it('makes selected draft items keyed by line', () => {
    expect(splitImportText('\n- x')).toEqual([{ client_id: '2', content: 'x', category: '', position: 2, selected: true }]);
  });
});

describe('checks on single facts', () => {
  it.each([
    ['Meine neue Stelle beginnt morgen.', true],
    ['My new job starts tomorrow.', true],
    ['Die neue Stelle beginnt morgen, am 2025-09-01.', false],
    ['Wir fliegen am 01.09.2025 und heute packen wir.', false],
    ['Impossible date 2025-02-30 and today', true],
    ['Nächste Woche ist Urlaub.', true],
    ['nächsten Monat', true],
    ['last year', true],
    ['in 3 Tagen', true],
    ['in 2 weeks', true],
    ['Sorgenmorgen', false],
    ['x_heute', false],
    ['2today', false],
    ['Ich mag heutige Musik', false],
    ['Guten Morgen sagen', true],
  ])('relative date in %j: %s', (text, expected) => {
    expect(hasRelativeDate(text)).toBe(expected);
  });

  it.each([
    ['password: hunter2', true],
    ['  API_KEY = abc', true],
    ['Access-Token: x', true],
    ['-----BEGIN OPENSSH PRIVATE KEY-----', true],
    ['key sk-proj-abcdefghijklmnopqrstuvwxyz012345', true],
    ['ghp_0123456789abcdefghijklmnopqrstuvwxyz', true],
    ['I forgot my password at work', false],
    ['token ring network', false],
  ])('secret in %j: %s', (text, expected) => {
    expect(looksLikeSecret(text)).toBe(expected);
  });

  it.each([
    [{ content: 'passwort: x', category: '' }, 'secret_detected'],
    [{ content: '  ', category: 'identity' }, 'empty'],
    [{ content: 'x'.repeat(1001), category: 'identity' }, 'too_long'],
    [{ content: 'Ich mag Tee', category: '' }, 'category'],
    [{ content: 'Ich mag Tee', category: 'food' }, 'category'],
    [{ content: 'Morgen kommt Besuch', category: 'moments' }, 'relative_date'],
    [{ content: 'Ich mag Tee', category: 'preferences' }, null],
  ])('problem of %j', (item, expected) => {
    expect(importItemProblem(item)).toBe(expected);
  });

  it.each([
    ['Notizen.md', false],
    ['', true],
    ['   ', true],
    ['a/b', true],
    ['a\\b', true],
    ['C:notes', true],
    ['x'.repeat(121), true],
    ['x'.repeat(120), false],
    ['token: abc', true],
  ])('label %j invalid: %s', (label, invalid) => {
    expect(labelInvalid(label)).toBe(invalid);
  });

  it('takes the label from the file name alone', () => {
    expect(labelFromFileName('/home/u/Docs/a.md')).toBe('a.md');
    expect(labelFromFileName('C:\\x\\b.txt')).toBe('b.txt');
  });
});

describe('codes', () => {
  it.each([
    [new ServiceRequestError('POST', '/api/memory-import/check', 409, { detail: { code: 'memory_changed' } }), 'memory_changed'],
    [new ServiceRequestError('POST', '/api/memory-import/check', 409, { detail: { code: 'weird' } }), 'check_failed'],
    [new ServiceRequestError('POST', '/api/memory-import/check', 500, { detail: 'x' }), 'check_failed'],
    [new Error('memory_import_too_large'), 'memory_import_too_large'],
    [new TypeError('Failed to fetch'), 'check_failed'],
    ['whatever', 'check_failed'],
  ])('%#', (error, code) => {
    expect(importErrorCode(error)).toBe(code);
  });

  it.each([
    ['a.MD', new Uint8Array([0xef, 0xbb, 0xbf, 0x68, 0x69]), { name: 'a.MD', text: 'hi' }],
    ['a.pdf', new Uint8Array([0x68]), 'memory_import_unsupported_type'],
    ['a.txt', new Uint8Array([0x4d, 0xfc]), 'memory_import_invalid_utf8'],
    ['a.txt', new Uint8Array(262145), 'memory_import_too_large'],
    ['a.txt', new Uint8Array(262144), 'ok'],
  ])('browser file %s', async (name, bytes, expected) => {
    const read = readBrowserImportFile(new File([bytes], name)).then(
      (file) => (expected === 'ok' ? 'ok' : file),
      (error: Error) => error.message,
    );
    expect(await read).toEqual(expected);
  });
});
