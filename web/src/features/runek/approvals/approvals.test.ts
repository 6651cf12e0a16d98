import { describe, expect, it } from 'vitest';
import { acceptFailure, candidateCase, gateReasonKey, quotedPart, type Candidate } from './approvals';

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
