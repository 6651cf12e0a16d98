import { describe, expect, it } from 'vitest';
import { applyMessageEvent, harrowelStatusText, phaseOf, detailBubbles, exportFileName, nextColor, speaker, type Advocate, type Bubble } from './rules';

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
    for (const data of [
      { agent: 1, round: 1, delta: 'x' },
      { agent: 'a', round: '1', delta: 'x' },
      { agent: 'a', round: 1 },
      { agent: '', round: 1, delta: 'x' },
    ]) {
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
