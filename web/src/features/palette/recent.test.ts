import { beforeEach, describe, expect, it } from 'vitest';
import {
  commandTargetKey,
  isCommandTarget,
  readRecentCommands,
  recordRecentCommand,
  removeRecentChats,
  removeRecentCommand,
  RECENT_KEY,
  RECENT_MAX_BYTES,
  TITLE_MAX,
  type CommandTarget,
} from './recent';

const note = (id: string): CommandTarget => ({ kind: 'note', view: 'notes', noteId: id });

describe('command targets', () => {
  it.each([
    ['note', note('n1'), true],
    ['task', { kind: 'task', view: 'notes', taskId: 't', list: 'l' }, true],
    ['journal with empty template', { kind: 'journal', view: 'journal', entryId: 'e', entryDate: '2026-01-02', templateId: '' }, true],
    ['journal with empty date', { kind: 'journal', view: 'journal', entryId: 'e', entryDate: '', templateId: '' }, false],
    ['wrong view', { kind: 'note', view: 'journal', noteId: 'n' }, false],
    ['unknown kind', { kind: 'spell', view: 'notes', noteId: 'n' }, false],
    ['inherited kind name', { kind: 'toString', view: 'notes' }, false],
    ['empty field', note(''), false],
    ['number field', { kind: 'note', view: 'notes', noteId: 5 }, false],
    ['chat with message', { kind: 'chat', view: 'chat', sessionId: 's', messageId: '42' }, true],
    ['chat with leading zero', { kind: 'chat', view: 'chat', sessionId: 's', messageId: '007' }, false],
    ['chat beyond safe integers', { kind: 'chat', view: 'chat', sessionId: 's', messageId: '9007199254740993' }, false],
    ['array', [], false],
  ])('%s', (_label, value, valid) => {
    expect(isCommandTarget(value)).toBe(valid);
  });

  it('keys leave out dates, templates and categories', () => {
    expect(commandTargetKey({ kind: 'journal', view: 'journal', entryId: 'e', entryDate: '2026-01-02', templateId: 'x' })).toBe('journal:e');
    expect(commandTargetKey({ kind: 'media', view: 'merrowan', itemId: 'i', category: 'film' })).toBe('media:i');
    expect(commandTargetKey({ kind: 'travelPage', view: 'travel', tripId: 't', pageId: 'p' })).toBe('travelPage:t:p');
  });
});

describe('recent list', () => {
  beforeEach(() => localStorage.clear());

  it('keeps one entry per item, newest first, at most eight', () => {
    for (let i = 1; i <= 9; i++) recordRecentCommand(note(`n${i}`), `Note ${i}`);
    recordRecentCommand(note('n5'), 'Note 5 again');
    const list = readRecentCommands();
    expect(list.map((e) => e.target.noteId)).toEqual(['n5', 'n9', 'n8', 'n7', 'n6', 'n4', 'n3', 'n2']);
    expect(list[0].title).toBe('Note 5 again');
    expect(removeRecentCommand(note('n9')).map((e) => e.target.noteId)).not.toContain('n9');
  });

  it.each([
    ['not an array', '{"a":1}', 0],
    ['broken JSON', '[', 0],
    ['view differs from the target', JSON.stringify([{ target: note('a'), title: 'A', view: 'journal', openedAt: 'x' }]), 0],
    ['valid and invalid mixed', JSON.stringify([{ target: note('a'), title: 'A', view: 'notes', openedAt: 'x' }, { title: 'B' }]), 1],
  ])('reading %s', (_label, stored, count) => {
    localStorage.setItem(RECENT_KEY, stored);
    expect(readRecentCommands()).toHaveLength(count);
  });

  it('records nothing a backup of the preferences would refuse', () => {
    const long = 'ü'.repeat(300);
    recordRecentCommand(note('n1'), long);
    expect([...readRecentCommands()[0].title].length).toBe(TITLE_MAX);

    for (const target of [
      { kind: 'document', view: 'vault', path: '/etc/passwd' },
      { kind: 'document', view: 'vault', path: 'a/../b' },
      { kind: 'document', view: 'vault', path: 'c:/x' },
      { kind: 'meeting', view: 'ulko', path: 'a\\b' },
      note('x'.repeat(513)),
      { kind: 'note', view: 'notes', noteId: 'n', extra: 'x' },
    ] as CommandTarget[]) {
      recordRecentCommand(target, 'T');
      expect(readRecentCommands().map((e) => commandTargetKey(e.target))).not.toContain(commandTargetKey(target));
    }
    recordRecentCommand({ kind: 'document', view: 'vault', path: 'Projekte/plan.md' }, 'Plan');
    expect(readRecentCommands()[0].target.path).toBe('Projekte/plan.md');

    // Eight entries with long titles and values stay within the byte limit, the oldest giving way.
    for (let i = 0; i < 8; i++) recordRecentCommand(note(`${i}`.padEnd(500, 'ä')), 'ö'.repeat(240));
    const stored = localStorage.getItem(RECENT_KEY) ?? '';
    expect(new TextEncoder().encode(stored).length).toBeLessThanOrEqual(RECENT_MAX_BYTES);
    expect(readRecentCommands()[0].target.noteId.startsWith('7')).toBe(true);
  });

  it('drops recent chats on a change of companion', () => {
    recordRecentCommand({ kind: 'chat', view: 'chat', sessionId: 's' }, 'Chat');
    recordRecentCommand(note('n'), 'Note');
    expect(removeRecentChats().map((e) => e.target.kind)).toEqual(['note']);
  });
});
