import { describe, expect, it } from 'vitest';
import { RunEventGate } from './runEvents';
import { applyMessageEvent, costParts, harrowelStatusText, phaseOf, detailBubbles, exportFileName, formatCostUsd, formatDayMonth, nextColor, speaker, type Advocate, type Bubble } from './rules';

const adv = (key: string, color: string, name = key): Advocate => ({ key, name, provider: 'openrouter', model: 'm', persona: '', color });
const apply = (events: [string, Record<string, unknown>][]) => events.reduce<readonly Bubble[]>((b, [type, data]) => applyMessageEvent(b, type, data), []);
const shape = (bubbles: readonly Bubble[]) => bubbles.map(({ agent, round, content, final, streaming }) => ({ agent, round, content, final, streaming }));

describe('live bubbles', () => {
  it('a token before its start still opens a streaming bubble, and the message replaces the right one', () => {
    const bubbles = apply([
      ['harrowel_token', { agent: 'a', round: 1, delta: 'Hel' }],
      ['harrowel_message_start', { agent: 'b', round: 1 }],
      ['harrowel_token', { agent: 'b', round: 1, delta: 'No' }],
      ['harrowel_token', { agent: 'a', round: 1, delta: 'lo' }],
      ['harrowel_message', { agent: 'a', round: 1, content: 'Hello.', final: false }],
      ['harrowel_message', { agent: 'qel', round: 1, content: 'Verdict', final: true }],
    ]);
    expect(shape(bubbles)).toEqual([
      { agent: 'a', round: 1, content: 'Hello.', final: false, streaming: false },
      { agent: 'b', round: 1, content: 'No', final: false, streaming: true },
      { agent: 'qel', round: 1, content: 'Verdict', final: true, streaming: false },
    ]);
  });

  it('ignores malformed events', () => {
    for (const data of [{ agent: 1, round: 1, delta: 'x' }, { agent: 'a', round: '1', delta: 'x' }, { agent: 'a', round: 1 }, { agent: '', round: 1, delta: 'x' }]) {
      expect(apply([['harrowel_token', data]])).toEqual([]);
    }
  });

  it('a stored debate shows its messages, then each synthesis as the chair verdict', () => {
    const bubbles = detailBubbles({ messages: [{ agent: 'a', round_number: 1, content: 'x' }], syntheses: [{ after_round: 1, summary: 's' }] });
    expect(shape(bubbles)).toEqual([
      { agent: 'a', round: 1, content: 'x', final: false, streaming: false },
      { agent: 'qel', round: 1, content: 's', final: true, streaming: false },
    ]);
  });
});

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

describe('display rules', () => {
  it.each([
    ['Äpfel & Birnen', '', 'harrowel__pfel_Birnen.md'],
    ['', 'Topic only?', 'harrowel_Topic_only_.md'],
    ['', '', 'harrowel_harrowel.md'],
    ['a'.repeat(80), '', `harrowel_${'a'.repeat(60)}.md`],
    ['../../etc/passwd', '', 'harrowel__etc_passwd.md'],
  ])('exports %j as %s', (title, topic, name) => {
    expect(exportFileName(title, topic)).toBe(name);
  });

  it('colours: the first unused, then by position once all are taken', () => {
    expect(nextColor([adv('a', 'blue'), adv('b', 'orange')])).toBe('emerald');
    const all = ['blue', 'orange', 'emerald', 'purple', 'rose', 'amber', 'cyan', 'fuchsia'].map((c, i) => adv(`k${i}`, c));
    expect(nextColor([...all, adv('x', 'blue')])).toBe('orange');
  });

  it('speakers: chair, user, advocate (unknown colour as blue) and others', () => {
    const roster = [adv('adv_1', 'pink', 'Ada')];
    expect(speaker('qel', roster, 'Lumen', 'Sam')).toEqual({ name: 'Lumen', tone: 'primary' });
    expect(speaker('user', roster, 'Lumen', 'Sam')).toEqual({ name: 'Sam', tone: 'neutral' });
    expect(speaker('adv_1', roster, 'Lumen', 'Sam')).toEqual({ name: 'Ada', tone: 'blue' });
    expect(speaker('moderator', roster, 'Lumen', 'Sam')).toEqual({ name: 'Moderator', tone: 'neutral' });
  });

  it('reads service times as UTC', () => {
    expect(formatDayMonth('2026-03-01 18:30:00', 'en')).toBe('1 Mar');
    expect(formatDayMonth('2026-03-01 23:30:00', 'de')).toBe('1. März');
    expect(formatDayMonth('not a date', 'en')).toBe('');
  });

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

describe('status line', () => {
  const t = (key: string, options?: Record<string, unknown>) => (options ? `${key}${JSON.stringify(options)}` : key);
  it.each([
    [{ key: 'shell.harrowel.status.spoken' }, 'shell.harrowel.status.spoken'],
    [{ phase: phaseOf('synthesizing'), round: 3, totalRounds: 3 }, 'shell.harrowel.phases.synthesizing{"personaName":"Lumen"}…'],
    [
      { phase: phaseOf('juggling'), round: 1, totalRounds: 3 },
      'shell.harrowel.status.round{"formattedRound":"1","formattedTotalRounds":"3","phase":"shell.harrowel.phases.working{\\"personaName\\":\\"Lumen\\"}"}',
    ],
    [null, ''],
  ] as const)('%j', (status, text) => {
    expect(harrowelStatusText(t, status, 'Lumen', String)).toBe(text);
  });
});
