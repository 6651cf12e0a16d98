import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../lib/native/testing';
import { backupCreate, backupLocale, backupStatus, restoreApply, restorePrepare, restoreResume } from './backupBridge';
import { assertNoPendingDrafts } from './drafts';
import { backupErrorKey } from './errors';
import { formatMegabytes, writerCategory } from './format';
import { validateBackupStatus, type BackupStatus } from './status';
import { applyRestoredUiPreferences, collectUiPreferences, validateUiPreferences } from './uiPreferences';

const preview = {
  app_version: '0.4.0',
  build_revision: 'a'.repeat(40),
  format_version: 1,
  scope: ['databases', 'vault'],
  exclusions: ['models'],
  reacquire_categories: [],
  counts: { files: 12, bytes: 3_400_000 },
};

const base = {
  operation_id: 'op-1',
  kind: 'backup',
  phase: 'inventory',
  generation: 3,
  completed_files: 0,
  completed_bytes: 0,
  error_code: null,
  cipher_digest: null,
  preview: null,
  result: null,
  last_successful_backup: null,
};

const result = { completed_at: '2026-05-01T10:00:00+00:00', completed_files: 12, completed_bytes: 3_400_000, restore_outcome: null };
const prepared = {
  ...base,
  kind: 'restore',
  phase: 'prepared',
  cipher_digest: 'f'.repeat(64),
  preview: { ...preview, created_at: '2026-04-30T08:00:00Z', managed_vault: 'managed-vault', reconnect_categories: null },
};

describe('validateBackupStatus', () => {
  const accepted: Array<[string, unknown]> = [
    ['a fresh operation', base],
    [
      'a waiting backup with blockers',
      {
        ...base,
        phase: 'waiting',
        preview: {
          ...preview,
          vault_display: null,
          blockers: { native: { native_writers: 1, ulko_sessions: 0 }, backend_count: null, wait_confirmation_required: false, backend: null },
        },
      },
    ],
    ['a prepared restore whose worker sent no reconnect list', prepared],
    [
      'a finished backup with the receipt',
      {
        ...base,
        phase: 'complete',
        result,
        last_successful_backup: {
          operation_id: 'op-1',
          cipher_digest: 'a'.repeat(64),
          completed_at: result.completed_at,
          completed_files: 12,
          completed_bytes: 9,
        },
      },
    ],
  ];
  it.each(accepted)('accepts %s', (_name, value) => {
    expect(validateBackupStatus(value).operation_id).toBe('op-1');
  });

  const refused: Array<[string, unknown]> = [
    ['no object', null],
    ['an empty operation id', { ...base, operation_id: '' }],
    ['an unknown phase', { ...base, phase: 'sleeping' }],
    ['an unknown kind', { ...base, kind: 'sync' }],
    ['a fractional generation', { ...base, generation: 1.5 }],
    ['a counter that is not a number', { ...base, completed_files: '3' }],
    ['a numeric error code', { ...base, error_code: 7 }],
    ['complete without a result', { ...base, phase: 'complete' }],
    ['prepared without a managed vault', { ...prepared, preview: { ...prepared.preview, managed_vault: undefined } }],
    ['prepared without an archive date', { ...prepared, preview: { ...prepared.preview, created_at: undefined } }],
    ['prepared without a digest', { ...prepared, cipher_digest: null }],
    ['a preview of another format', { ...base, preview: { ...preview, format_version: 2 } }],
    ['a preview with 129 scope entries', { ...base, preview: { ...preview, scope: Array(129).fill('vault') } }],
    ['a scope entry over 4096 characters', { ...base, preview: { ...preview, scope: ['x'.repeat(4097)] } }],
    ['negative file counts', { ...base, preview: { ...preview, counts: { files: -1, bytes: 0 } } }],
    ['an unparsable archive date', { ...base, preview: { ...preview, created_at: 'yesterday' } }],
    [
      'a writer count that is not a whole number',
      {
        ...base,
        preview: {
          ...preview,
          blockers: { native: { native_writers: 0, ulko_sessions: 0 }, backend_count: null, wait_confirmation_required: false, backend: { chat: 0.5 } },
        },
      },
    ],
    ['an unknown restore outcome', { ...base, phase: 'complete', result: { ...result, restore_outcome: 'merged' } }],
    [
      'a receipt without an id',
      { ...base, last_successful_backup: { operation_id: '', cipher_digest: '', completed_at: result.completed_at, completed_files: 0, completed_bytes: 0 } },
    ],
  ];
  it.each(refused)('refuses %s as invalid_status', (_name, value) => {
    expect(() => validateBackupStatus(value)).toThrow('invalid_status');
  });
});

describe('interface preferences', () => {
  const recent = (entries: unknown[]) => JSON.stringify(entries);
  const entry = (target: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
    openedAt: '2026-05-01T10:00:00.000Z',
    target,
    title: 'A title',
    view: target.view,
    ...extra,
  });
  const valid = (values: Record<string, unknown>) => validateUiPreferences({ version: 1, values });

  const cases: Array<[string, Record<string, unknown>, boolean]> = [
    ['the known keys with allowed values', { 'qel.bookmarks.view-mode': 'list', runek_active_tab: 'wiki', 'qel_area_intro_seen:vault': '1' }, true],
    ['an unknown key', { 'qel-theme': 'hemera' }, false],
    ['a view mode other than grid or list', { 'qel.bookmarks.view-mode': 'table' }, false],
    ['an intro key of an area that has none', { 'qel_area_intro_seen:chat': '1' }, false],
    ['a value that is not text', { 'qel.presence.auto-scroll': true }, false],
    [
      'a recent list of a note and a chat message',
      {
        qel_command_recent: recent([
          entry({ kind: 'note', view: 'notes', noteId: 'n1' }),
          entry({ kind: 'chat', view: 'chat', sessionId: 's', messageId: '42' }),
        ]),
      },
      true,
    ],
    ['a recent entry with a missing field', { qel_command_recent: recent([entry({ kind: 'task', view: 'notes', taskId: 't' })]) }, false],
    ['a recent entry with an extra target field', { qel_command_recent: recent([entry({ kind: 'note', view: 'notes', noteId: 'n', x: 'y' })]) }, false],
    ['a recent entry in the wrong view', { qel_command_recent: recent([entry({ kind: 'note', view: 'vault', noteId: 'n' })]) }, false],
    ['an absolute document path', { qel_command_recent: recent([entry({ kind: 'document', view: 'vault', path: '/etc/passwd' })]) }, false],
    ['a path that climbs', { qel_command_recent: recent([entry({ kind: 'document', view: 'vault', path: 'a/../b' })]) }, false],
    ['a drive-like first segment', { qel_command_recent: recent([entry({ kind: 'meeting', view: 'ulko', path: 'c:/x' })]) }, false],
    ['a message id with a leading zero', { qel_command_recent: recent([entry({ kind: 'chat', view: 'chat', sessionId: 's', messageId: '042' })]) }, false],
    ['a title of 241 characters', { qel_command_recent: recent([entry({ kind: 'note', view: 'notes', noteId: 'n' }, { title: 'x'.repeat(241) })]) }, false],
    ['nine recent entries', { qel_command_recent: recent(Array(9).fill(entry({ kind: 'note', view: 'notes', noteId: 'n' }))) }, false],
    ['a recent list that is not JSON', { qel_command_recent: '[' }, false],
  ];
  it.each(cases)('%s', (_name, values, ok) => {
    if (ok) expect(valid(values).values).toEqual(values);
    else expect(() => valid(values)).toThrow('invalid_ui_preferences');
  });

  it('refuses a record with other keys or another version, and one over 8 KiB', () => {
    expect(() => validateUiPreferences({ version: 2, values: {} })).toThrow('invalid_ui_preferences');
    expect(() => validateUiPreferences({ version: 1, values: {}, extra: 1 })).toThrow('invalid_ui_preferences');
    expect(() => validateUiPreferences({ version: 1, values: [] })).toThrow('invalid_ui_preferences');
    // Within the list's own 6 KiB, but the escaped backslashes push the whole record past 8 KiB.
    const escaped = recent(Array(8).fill(entry({ kind: 'note', view: 'notes', noteId: 'n' }, { title: '\\'.repeat(240) })));
    expect(new TextEncoder().encode(escaped).length).toBeLessThanOrEqual(6144);
    expect(() => valid({ qel_command_recent: escaped })).toThrow('invalid_ui_preferences');
    const long = recent(Array(8).fill(entry({ kind: 'note', view: 'notes', noteId: 'n'.repeat(500) }, { title: 'x'.repeat(200) })));
    expect(() => valid({ qel_command_recent: long })).toThrow('invalid_ui_preferences');
  });

  beforeEach(() => window.localStorage.clear());

  it('collects only stored allowlisted keys and refuses an invalid stored value', () => {
    localStorage.setItem('qel.presence.auto-scroll', 'false');
    localStorage.setItem('qel-theme', 'hemera');
    expect(collectUiPreferences()).toEqual({ version: 1, values: { 'qel.presence.auto-scroll': 'false' } });
    localStorage.setItem('qel.bookmarks.view-mode', 'table');
    expect(() => collectUiPreferences()).toThrow('invalid_ui_preferences');
  });

  const restored = (id: string, ui_preferences: unknown): BackupStatus =>
    validateBackupStatus({
      ...base,
      operation_id: id,
      kind: 'restore',
      phase: 'complete',
      result: { ...result, restore_outcome: 'restored' },
      preview: { ...preview, ui_preferences },
    });

  it('applies a restored record once: its keys set, the other allowlisted keys removed, foreign keys kept', () => {
    localStorage.setItem('qel.presence.auto-scroll', 'true');
    localStorage.setItem('runek_active_tab', 'betrieb');
    localStorage.setItem('qel-theme', 'hemera');
    const status = restored('op-r', { version: 1, values: { runek_active_tab: 'wiki' } });
    expect(applyRestoredUiPreferences(status)).toBe(true);
    expect(localStorage.getItem('runek_active_tab')).toBe('wiki');
    expect(localStorage.getItem('qel.presence.auto-scroll')).toBeNull();
    expect(localStorage.getItem('qel-theme')).toBe('hemera');
    expect(localStorage.getItem('qel.backup.applied-operation')).toBe('op-r');
    localStorage.setItem('runek_active_tab', 'jetzt');
    expect(applyRestoredUiPreferences(status)).toBe(false);
    expect(localStorage.getItem('runek_active_tab')).toBe('jetzt');
  });

  it('changes nothing for an invalid record, a rollback or a backup', () => {
    localStorage.setItem('runek_active_tab', 'betrieb');
    expect(() => applyRestoredUiPreferences(restored('op-bad', { version: 1, values: { runek_active_tab: 'x' } }))).toThrow('invalid_ui_preferences');
    const rolledBack = { ...restored('op-rb', { version: 1, values: {} }), result: { ...result, restore_outcome: 'rolled_back' as const } };
    expect(applyRestoredUiPreferences(rolledBack)).toBe(false);
    expect(localStorage.getItem('runek_active_tab')).toBe('betrieb');
    expect(localStorage.getItem('qel.backup.applied-operation')).toBeNull();
  });
});

describe('assertNoPendingDrafts', () => {
  beforeEach(() => window.localStorage.clear());
  const draft = (doc: unknown, title = ' ') => JSON.stringify({ doc: typeof doc === 'string' ? doc : JSON.stringify(doc), title, savedAt: 1, revision: 1 });
  const para = (text?: string) => (text === undefined ? { type: 'paragraph' } : { type: 'paragraph', content: [{ type: 'text', text }] });

  const cases: Array<[string, string, string | null, boolean]> = [
    [
      'an empty paragraph and a blank title',
      'qel.journal.draft.2026-05-01',
      draft({ type: 'doc', content: [para(), { type: 'paragraph', content: [] }] }),
      true,
    ],
    ['one character of text', 'qel.journal.draft.x', draft({ type: 'doc', content: [para('a')] }), false],
    ['only a title', 'qel.yeltrane.document.draft.notes/a.md', draft({ type: 'doc', content: [para()] }, 'Plan'), false],
    ['a horizontal rule', 'qel.journal.draft.x', draft({ type: 'doc', content: [{ type: 'horizontalRule' }] }), false],
    ['a blank heading', 'qel.journal.draft.x', draft({ type: 'doc', content: [{ type: 'heading', content: [{ type: 'text', text: '  ' }] }] }), false],
    ['an unparsable draft', 'qel.journal.draft.x', '{', false],
    ['a document that is not a doc', 'qel.yeltrane.document.draft.x', draft({ type: 'paragraph', content: [] }), false],
    ['a draft without a revision', 'qel.journal.draft.x', JSON.stringify({ doc: '{"type":"doc","content":[]}', title: '', savedAt: 1 }), false],
    ['an unrelated key', 'qel.journal.entries', 'whatever', true],
  ];
  it.each(cases)('%s', (_name, key, value, passes) => {
    if (value !== null) localStorage.setItem(key, value);
    if (passes) expect(() => assertNoPendingDrafts()).not.toThrow();
    else expect(() => assertNoPendingDrafts()).toThrow('draft_pending');
  });
});

describe('backupErrorKey', () => {
  const cases: Array<[unknown, string | undefined, string]> = [
    [new Error('draft_pending'), undefined, 'draft_pending'],
    ['app_locked', undefined, 'app_locked'],
    ['operation_busy', 'backup', 'operation_busy'],
    ['passphrase_mismatch', undefined, 'passphrase'],
    ['empty_passphrase', undefined, 'passphrase'],
    ['archive_authentication_failed', 'restore', 'archive'],
    ['age_header_invalid', 'restore', 'archive'],
    ['invalid_passphrase', 'restore', 'archive'],
    ['schema_too_new', undefined, 'archive'],
    ['archive_limit', 'backup', 'generic'],
    ['backup_entry_unsupported', 'backup', 'backup_entry_unsupported'],
    ['backup_entry_limit', 'backup', 'backup_entry_limit'],
    ['worker_failed', 'restore', 'generic'],
    ['invalid_status', undefined, 'generic'],
    [{ code: 'cancelled' }, undefined, 'generic'],
  ];
  it.each(cases)('%j (%s) reads %s', (error, kind, key) => {
    expect(backupErrorKey(error, kind as 'backup' | 'restore' | undefined)).toBe(key);
  });
});

describe('shown categories and sizes', () => {
  it.each([
    ['chat:session', 'chat'],
    ['voice', 'recording'],
    ['ical-sync', 'calendar'],
    ['http', 'requests'],
    ['https', 'other'],
    ['vault-index', 'index'],
    ['thread', 'background'],
    ['topic-7', 'background'],
    ['scheduler', 'background'],
    ['import', 'import'],
    ['companion', 'companion'],
    ['recording', 'recording'],
    ['mail', 'other'],
  ])('a writer %s counts as %s', (key, category) => {
    expect(writerCategory(key)).toBe(category);
  });

  it('writes megabytes with at most two fraction digits in the UI language', () => {
    expect(formatMegabytes(1_234_567, 'en')).toBe('1.23');
    expect(formatMegabytes(1_234_567_000, 'de')).toBe('1.234,57');
  });
});

describe('the command wrappers', () => {
  let calls: Array<[string, Record<string, unknown>]>;
  let answers: Record<string, unknown>;
  beforeEach(() => {
    localStorage.clear();
    calls = [];
    answers = {};
    installFakeBridge({
      invoke: async (command, args) => {
        calls.push([command, args]);
        const answer = answers[command];
        if (answer instanceof Error) throw answer.message;
        return answer ?? null;
      },
    });
  });
  afterEach(() => {
    delete (window as { __ORVEL__?: unknown }).__ORVEL__;
  });

  it('refuse outside the shell with native_unavailable', async () => {
    delete (window as { __ORVEL__?: unknown }).__ORVEL__;
    await expect(backupStatus()).rejects.toThrow('native_unavailable');
  });

  it('ask for the status with or without an identifier and pass null through', async () => {
    expect(await backupStatus()).toBeNull();
    await backupStatus('op-1');
    expect(calls).toEqual([
      ['orvel_backup_status', {}],
      ['orvel_backup_status', { operationId: 'op-1' }],
    ]);
    answers.orvel_backup_status = { ...base, phase: 'nope' };
    await expect(backupStatus()).rejects.toThrow('invalid_status');
  });

  it('send create with the stored preferences, and refuse before any command while a draft is stored', async () => {
    localStorage.setItem('qel.bookmarks.view-mode', 'grid');
    expect(await backupCreate('pw', 'pw')).toBeNull();
    expect(calls).toEqual([
      ['orvel_backup_create', { passphrase: 'pw', confirmation: 'pw', uiPreferences: { version: 1, values: { 'qel.bookmarks.view-mode': 'grid' } } }],
    ]);
    localStorage.setItem(
      'qel.journal.draft.today',
      JSON.stringify({ doc: '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]}]}', title: '', savedAt: 1, revision: 1 }),
    );
    await expect(backupCreate('pw', 'pw')).rejects.toThrow('draft_pending');
    await expect(restorePrepare('pw')).rejects.toThrow('draft_pending');
    expect(calls).toHaveLength(1);
  });

  it('apply only a prepared status, with its digest, generation and the UI locale', async () => {
    const status = validateBackupStatus(prepared);
    answers.orvel_restore_apply = { ...prepared, phase: 'applying' };
    expect((await restoreApply(status, 'de-DE')).phase).toBe('applying');
    expect(calls.at(-1)).toEqual(['orvel_restore_apply', { operationId: 'op-1', cipherDigest: 'f'.repeat(64), generation: 3, locale: 'de' }]);
    await expect(restoreApply({ ...status, phase: 'applying' }, 'en')).rejects.toThrow('invalid_status');
    answers.orvel_restore_resume = new Error('app_lock_cancelled');
    await expect(restoreResume(status, 'en')).rejects.toThrow('app_lock_cancelled');
    expect(calls.at(-1)).toEqual(['orvel_restore_resume', { operationId: 'op-1', generation: 3, locale: 'en' }]);
    expect(backupLocale('en-GB')).toBe('en');
  });
});

describe('the texts', () => {
  it('exist in both languages with the same placeholders', async () => {
    const en = (await import('./texts/en.json')).default.backup;
    const de = (await import('./texts/de.json')).default.backup;
    const flat = (table: object, prefix = ''): Record<string, string> =>
      Object.assign(
        {},
        ...Object.entries(table).map(([key, value]) => (typeof value === 'string' ? { [prefix + key]: value } : flat(value as object, `${prefix}${key}.`))),
      );
    const placeholders = (text: string) => [...text.matchAll(/{{(\w+)}}/g)].map((m) => m[1]).sort();
    const english = flat(en);
    const german = flat(de);
    expect(Object.keys(german).sort()).toEqual(Object.keys(english).sort());
    // The 104 of the panel and the gate, and the two refusals of a backup no restore could put back.
    expect(Object.keys(english)).toHaveLength(106);
    for (const key of Object.keys(english)) expect([key, placeholders(german[key])]).toEqual([key, placeholders(english[key])]);
  });
});
