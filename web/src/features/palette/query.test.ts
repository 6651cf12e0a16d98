import { describe, expect, it } from 'vitest';
import { parseQuery } from './query';

const all = ['notes', 'journal', 'ulko', 'seskar', 'harrowel', 'vault', 'bookmarks', 'kueche', 'merrowan', 'travel', 'chat'];

describe('query parsing', () => {
  it.each([
    ['notiz: einkauf', all, 'notes', 'einkauf'],
    ['  NOTES:einkauf ', all, 'notes', 'einkauf'],
    ['Aufgaben: Steuer', all, 'tasks', 'Steuer'],
    ['dok: vertrag', all, 'documents', 'vertrag'],
    ['chat: hallo', all, 'chats', 'hallo'],
    ['notiz: einkauf', ['journal'], null, 'notiz: einkauf'],
    ['tasks: x', ['journal'], null, 'tasks: x'],
    ['unknown: word', all, null, 'unknown: word'],
    ['two words: x', all, null, 'two words: x'],
    ['notes', all, null, 'notes'],
    [' plain text ', all, null, 'plain text'],
    ['reise:', all, 'travel', ''],
  ] as const)('%j', (text, allowed, scope, query) => {
    const parsed = parseQuery(text, allowed);
    expect(parsed.scope).toBe(scope);
    expect(parsed.query).toBe(query);
  });
});
