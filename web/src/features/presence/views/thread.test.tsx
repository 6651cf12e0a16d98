import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../../../lib/chat/history';
import { visibleMessages } from '../PresenceChat';
import { isResting, cutSuggestion } from './HomeView';
import { eventsOfDay, orderTasks, weatherKey, type HomeTask } from './homeCards';
import { MessageBubble, formatDuration, statusNote } from './MessageBubble';
import { createWarmUp, WARM_INTERVAL_MS } from './warmUp';

vi.mock('react-i18next', () => ({ useTranslation: () => ({ t: (key: string) => key, i18n: { language: 'en' } }) }));

const NOW = Date.parse('2026-03-01T12:00:00Z');
const message = (over: Partial<ChatMessage>): ChatMessage => ({
  id: 'm1',
  author: 'qel',
  time: '12:00',
  timestamp: new Date(NOW).toISOString(),
  origin: 'interactive',
  text: 'Hallo',
  mood: 'warm',
  reactions: [],
  ...over,
});

describe('resting', () => {
  it.each([
    ['no messages', [], true],
    ['exactly four hours', [message({ timestamp: new Date(NOW - 4 * 3600_000).toISOString() })], false],
    ['four hours and a minute', [message({ timestamp: new Date(NOW - 4 * 3600_000 - 60_000).toISOString() })], true],
  ])('%s → %s', (_name, messages, expected) => {
    expect(isResting(messages as ChatMessage[], NOW)).toBe(expected);
  });

  it('hides system, schedule and drill notes from the thread', () => {
    const shown = visibleMessages([
      message({ id: 'a' }),
      message({ id: 'b', contextTag: 'SYSTEM' }),
      message({ id: 'c', contextTag: 'schedule' }),
      message({ id: 'd', contextTag: 'SPANISH' }),
      message({ id: '__streaming__' }),
      message({ id: 'e', contextTag: 'FAVORITES' }),
    ]);
    expect(shown.map((m) => m.id)).toEqual(['a', 'e']);
  });

  it('cuts suggestions to 84 characters', () => {
    expect(Array.from(cutSuggestion('x'.repeat(100)))).toHaveLength(84);
    expect(cutSuggestion('x'.repeat(100)).endsWith('…')).toBe(true);
    expect(cutSuggestion('kurz')).toBe('kurz');
  });
});

describe('status notes', () => {
  it.each([
    [{ status: 'interrupted', text: 'The reply was interrupted.' }, null],
    [{ status: 'interrupted', text: 'Die Antwort wurde unterbrochen.' }, null],
    [{ status: 'interrupted', text: 'Halb…' }, 'interrupted'],
    [{ status: 'incomplete' }, 'incomplete'],
    [{ voiceTurnStatus: 'interrupted', status: 'incomplete' }, 'interrupted'],
    [{ status: 'completed' }, null],
  ])('%j → %s', (over, expected) => {
    expect(statusNote(message(over as Partial<ChatMessage>))).toBe(expected);
  });
});

describe('paragraph bubbles', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const reply = message({ text: 'Eins.\n\nZwei.\n\nDrei.' });

  it('shows a new reply one bubble every 600 ms', () => {
    render(
      <ol>
        <MessageBubble message={reply} personaName="Lumen" animate />
      </ol>,
    );
    expect(screen.getAllByTestId('bubble')).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(599));
    expect(screen.getAllByTestId('bubble')).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.getAllByTestId('bubble')).toHaveLength(2);
    act(() => void vi.advanceTimersByTime(600));
    expect(screen.getAllByTestId('bubble').map((b) => b.textContent)).toEqual(['Eins.', 'Zwei.', 'Drei.']);
  });

  it('shows a reply from the history at once', () => {
    render(
      <ol>
        <MessageBubble message={reply} personaName="Lumen" />
      </ol>,
    );
    expect(screen.getAllByTestId('bubble')).toHaveLength(3);
  });
});

describe('cards', () => {
  it.each([
    [0, 'clear'],
    [2, 'partlyCloudy'],
    [3, 'cloudy'],
    [48, 'fog'],
    [55, 'drizzle'],
    [65, 'rain'],
    [81, 'rain'],
    [75, 'snow'],
    [86, 'snow'],
    [96, 'thunderstorm'],
    [100, 'cloudy'],
    [10, 'cloudy'],
  ])('weather code %i → %s', (code, key) => {
    expect(weatherKey(code)).toBe(key);
  });

  it('counts all-day events on every day they cover, end exclusive', () => {
    const events = [
      { uid: 'a', start: '2026-03-01', end: '2026-03-03', all_day: true, summary: 'Trip' },
      { uid: 'b', start: '2026-03-02T09:00:00', end: '2026-03-02T10:00:00', all_day: false, summary: 'Call' },
    ];
    expect(eventsOfDay(events, '2026-03-02').map((e) => e.uid)).toEqual(['a', 'b']);
    expect(eventsOfDay(events, '2026-03-03').map((e) => e.uid)).toEqual([]);
  });

  it('orders open tasks overdue, today, this week, later; then by date and priority', () => {
    const task = (id: string, due: string | null, priority: HomeTask['priority'], done = false): HomeTask => ({
      id,
      content: id,
      done,
      priority,
      due_date: due,
      list: 'active',
    });
    const ordered = orderTasks(
      [
        task('later', '2026-04-01', 'high'),
        task('none', null, 'high'),
        task('week-low', '2026-03-04', 'low'),
        task('week-high', '2026-03-04', 'high'),
        task('today', '2026-03-01', 'low'),
        task('overdue', '2026-02-20', 'low'),
        task('done', '2026-02-01', 'high', true),
      ],
      '2026-03-01',
    );
    expect(ordered.map((t) => t.id)).toEqual(['overdue', 'today', 'week-high', 'week-low', 'later', 'none']);
  });
});

describe('reactions', () => {
  it('shows a reaction that is no longer offered as a chip, and a chip takes the reaction back', () => {
    const react = vi.fn();
    render(
      <ol>
        <MessageBubble message={message({ dbId: 4, reactions: ['😐', '❤️'] })} personaName="Lumen" onReact={react} />
      </ol>,
    );
    const chips = screen.getByTestId('reaction-chips');
    expect(chips.textContent).toBe('😐❤️');
    expect(screen.getByTestId('reaction-bar').textContent).not.toContain('😐');
    act(() => (chips.querySelector('button') as HTMLButtonElement).click());
    expect(react).toHaveBeenCalledWith('😐');
  });

  it('cannot be changed where no one may react (the archive)', () => {
    render(
      <ol>
        <MessageBubble message={message({ dbId: 4, reactions: ['❤️'], reactionsPending: true })} personaName="Lumen" />
      </ol>,
    );
    expect(screen.getByTestId('reaction-chips').getAttribute('aria-busy')).toBe('true');
    expect(screen.getByTestId('reaction-chips').querySelector('button')).toBeNull();
    expect(screen.queryByTestId('reaction-bar')).toBeNull();
  });
});

describe('voice notes and warm-up', () => {
  it.each([
    [0, '0:00'],
    [3.4, '0:03'],
    [59.6, '1:00'],
    [125, '2:05'],
    [Number.NaN, '0:00'],
  ])('%s s reads %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it('asks the service to warm the local model at most once a minute', () => {
    let now = 1_000;
    const post = vi.fn(async () => ({}));
    const warm = createWarmUp(post, () => now);
    expect(warm()).toBe(true);
    now += WARM_INTERVAL_MS - 1;
    expect(warm()).toBe(false);
    now += 1;
    expect(warm()).toBe(true);
    expect(post).toHaveBeenCalledTimes(2);
  });
});
