import { describe, expect, it } from 'vitest';
import { acceptFailure, candidateCase, gateReasonKey, notRevertibleReason, quotedPart, revertErrorCode, type Candidate } from './approvals';
import { APPLIES_WHEN_LIMIT, learningFailureKey, LearningRequestError, STATEMENT_LIMIT, validEdit } from './reactionLearnings';

describe('gate reasons', () => {
  it.each([
    ['Widerspricht „Lebt in Kiel“', 'contradiction'],
    ['  Ende vorgeschlagen für X', 'endProposed'],
    ['Korrektur ohne Konfliktziel', 'correctionWithoutTarget'],
    ['identity/critical fact', 'protected'],
    ['BOND', 'bond'],
    ['Kategorie moments', 'category'],
    ['confidence 0.4', 'lowConfidence'],
    ['something new', 'other'],
    [null, 'other'],
  ])('%j -> %s', (reason, key) => {
    expect(gateReasonKey(reason)).toBe(key);
  });

  it.each([
    [{ id: 'a', gate_reason: 'Widerspricht „Lebt in „Kiel“ seit 2020“' }, 'Lebt in „Kiel“ seit 2020'],
    [{ id: 'a', gate_reason: 'Widerspricht „Lebt in Kiel“', conflict_memory_id: 'm1' }, null],
    [{ id: 'a', gate_reason: 'bond „x“' }, null],
    [{ id: 'a', gate_reason: 'Widerspricht ohne Zitat' }, null],
  ])('quoted part of %j', (candidate, part) => {
    expect(quotedPart(candidate)).toBe(part);
  });
});

describe('candidate buttons', () => {
  it.each([
    [{ source_kind: 'import', import_check_stale: true, ends: 1 }, 'recheck'],
    [{ source_kind: 'chat', import_check_stale: true, ends: 1 }, 'end'],
    [{ conflict_memory_id: 'm1' }, 'conflict'],
    [{ conflict_memory: { content: 'x' } }, 'conflict'],
    [{}, 'plain'],
  ])('%j -> %s', (over, kind) => {
    expect(candidateCase({ id: 'c', ...over })).toBe(kind);
  });
});

describe('refused accepts', () => {
  const imported: Candidate = { id: 'c', source_kind: 'import' };
  const ending: Candidate = { id: 'c', ends: 1 };
  it.each([
    [imported, 'provider_changed', { key: 'memoryImport.providerChanged', reload: true, importText: true }],
    [imported, 'memory_changed', { key: 'memoryImport.errors.memory_changed', reload: true, importText: true }],
    [{ id: 'c' }, 'source_stale', { key: 'shell.runek.confirm.errors.sourceStale', reload: true, importText: false }],
    [{ id: 'c' }, 'conflict_decision_required', { key: 'shell.runek.confirm.errors.conflictDecisionRequired', reload: false, importText: false }],
    [ending, 'end_target_missing', { key: 'shell.runek.confirm.errors.endTargetMissing', reload: true, importText: false }],
    [ending, 'boom', { key: 'shell.runek.confirm.errors.endAccept', reload: false, importText: false }],
    [{ id: 'c' }, null, { key: 'shell.runek.confirm.errors.promotionAccept', reload: false, importText: false }],
  ])('%j with %s', (candidate, error, result) => {
    expect(acceptFailure(candidate, error)).toEqual(result);
  });
});

describe('undoing an automatic correction', () => {
  it.each([
    [{ ok: false, error: 'changed_since' }, undefined, 'changed_since'],
    [{ ok: false }, undefined, 'revert_failed'],
    [{ ok: false, error: 'storage_on_fire' }, undefined, 'revert_failed'],
    [null, 404, 'not_found'],
    [null, 500, 'revert_failed'],
    [null, undefined, 'revert_failed'],
  ])('%j with status %s -> %s', (answer, status, code) => {
    expect(revertErrorCode(answer, status)).toBe(code);
  });

  it.each([
    [{ id: 'a', kind: 'end', old_memory: { content: 'x', status: 'expired' } }, 'changed'],
    [{ id: 'b', kind: 'end', old_memory: { content: ' ', status: 'expired' } }, 'forgotten'],
    [{ id: 'c', kind: 'replace', old_memory: { content: 'x' }, new_memory: { content: 'y', status: 'forgotten' } }, 'forgotten'],
    [{ id: 'd', kind: 'replace', old_memory: { content: 'x' }, new_memory: { content: 'y' } }, 'changed'],
    [{ id: 'e', kind: 'replace', old_memory: null, new_memory: { content: 'y' } }, 'forgotten'],
  ])('a correction that cannot be undone: %j -> %s', (correction, reason) => {
    expect(notRevertibleReason(correction)).toBe(reason);
  });
});

describe('style suggestions', () => {
  it('counts characters, not UTF-16 units, and refuses blank or long texts', () => {
    const emoji = '🐦';
    expect(validEdit(emoji.repeat(STATEMENT_LIMIT), emoji.repeat(APPLIES_WHEN_LIMIT))).toEqual({
      statement: emoji.repeat(STATEMENT_LIMIT),
      applies_when: emoji.repeat(APPLIES_WHEN_LIMIT),
    });
    expect(validEdit(emoji.repeat(STATEMENT_LIMIT + 1), 'x')).toBeNull();
    expect(validEdit('x', 'y'.repeat(APPLIES_WHEN_LIMIT + 1))).toBeNull();
    expect(validEdit('  ', 'y')).toBeNull();
    expect(validEdit('x', '\n')).toBeNull();
    expect(validEdit('  keep it short ', ' mornings ')).toEqual({ statement: 'keep it short', applies_when: 'mornings' });
  });

  it.each([
    [new LearningRequestError('/p', 409, 'limit_reached'), 'limit'],
    [new LearningRequestError('/p', 409, 'revision_conflict'), 'stale'],
    [new LearningRequestError('/p', 409, undefined), 'stale'],
    [new LearningRequestError('/p', 500, 'limit_reached'), 'error'],
    [new Error('offline'), 'error'],
  ])('a failure %s -> %s', (error, key) => {
    expect(learningFailureKey(error)).toBe(key);
  });
});
