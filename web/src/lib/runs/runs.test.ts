import { describe, expect, it } from 'vitest';
import { costParts, formatCostUsd } from './cost';
import { RunEventGate } from './runEvents';

describe('the event gate', () => {
  const ev = (type: string, id: unknown) => ({ type, data: { run_id: id } });
  it('keeps the run events that came before the start answer and hands over only the started run', () => {
    const gate = new RunEventGate('seskar_', 'run_id');
    expect(gate.accept(ev('seskar_plan', 5))).toBe(false);
    gate.beginStart();
    expect(gate.accept(ev('seskar_plan', 7))).toBe(false);
    expect(gate.accept(ev('seskar_source', 8))).toBe(false);
    expect(gate.accept(ev('harrowel_status', 7))).toBe(false);
    expect(gate.follow(7).map((e) => e.type)).toEqual(['seskar_plan']);
    expect(gate.accept(ev('seskar_source', 7))).toBe(true);
    expect(gate.accept(ev('seskar_source', '7'))).toBe(true);
    expect(gate.accept(ev('seskar_source', 8))).toBe(false);
  });
  it('a failed start drops the kept events and goes back to the run followed before', () => {
    const gate = new RunEventGate('seskar_', 'run_id');
    gate.follow(3);
    gate.beginStart();
    gate.accept(ev('seskar_plan', 7));
    gate.abortStart();
    expect(gate.accept(ev('seskar_complete', 3))).toBe(true);
    expect(gate.follow(7)).toEqual([]);
  });
});

describe('cost', () => {
  it.each([
    [0.0123, 'en', 'US$0.0123'],
    [12.5, 'en', 'US$12.50'],
    [0, 'en', 'US$0.00'],
    [-0.5, 'en', '-US$0.5000'],
    [12.5, 'de', '12,50 $'],
  ] as const)('cost %s in %s shows %s', (value, language, text) => {
    expect(formatCostUsd(value, language).replace(/\u00a0/g, ' ')).toBe(text);
  });

  it.each([
    [0, null, null],
    [null, null, null],
    [0, 0.5, { estimate: null, actual: 'US$0.5000', difference: null }],
    [0.1, null, { estimate: 'US$0.1000', actual: null, difference: null }],
    [0.1, 0.12, { estimate: 'US$0.1000', actual: 'US$0.1200', difference: { text: '+20%', tone: 'amber' } }],
    [0.1, 0.08, { estimate: 'US$0.1000', actual: 'US$0.0800', difference: { text: '-20%', tone: 'green' } }],
    [0.1, 0.11, { estimate: 'US$0.1000', actual: 'US$0.1100', difference: { text: '+10%', tone: 'plain' } }],
    [-1, 0.2, { estimate: null, actual: 'US$0.2000', difference: null }],
  ])('estimate %s and actual %s', (estimated, actual, parts) => {
    expect(costParts(estimated, actual, 'en')).toEqual(parts);
  });
});
