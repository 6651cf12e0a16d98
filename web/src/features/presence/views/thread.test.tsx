import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../history';
import { visibleMessages } from '../PresenceChat';
import { isResting, cutSuggestion } from './HomeView';
import { eventsOfDay, orderTasks, weatherKey, type HomeTask } from './homeCards';
import { MessageBubble, statusNote } from './MessageBubble';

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
    render(<ol><MessageBubble message={reply} personaName="Lumen" animate /></ol>);
    expect(screen.getAllByTestId('bubble')).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(599));
    expect(screen.getAllByTestId('bubble')).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.getAllByTestId('bubble')).toHaveLength(2);
    act(() => void vi.advanceTimersByTime(600));
    expect(screen.getAllByTestId('bubble').map((b) => b.textContent)).toEqual(['Eins.', 'Zwei.', 'Drei.']);
  });

  it('shows a reply from the history at once', () => {
    render(<ol><MessageBubble message={reply} personaName="Lumen" /></ol>);
    expect(screen.getAllByTestId('bubble')).toHaveLength(3);
  });
});

describe('cards', () => {
  it.each([
    [0, 'clear'], [2, 'partlyCloudy'], [3, 'cloudy'], [48, 'fog'], [55, 'drizzle'], [65, 'rain'], [81, 'rain'],
    [75, 'snow'], [86, 'snow'], [96, 'thunderstorm'], [100, 'cloudy'], [10, 'cloudy'],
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
    const task = (id: string, due: string | null, priority: HomeTask['priority'], done = false): HomeTask => ({ id, content: id, done, priority, due_date: due, list: 'active' });
    const ordered = orderTasks(
      [task('later', '2026-04-01', 'high'), task('none', null, 'high'), task('week-low', '2026-03-04', 'low'), task('week-high', '2026-03-04', 'high'), task('today', '2026-03-01', 'low'), task('overdue', '2026-02-20', 'low'), task('done', '2026-02-01', 'high', true)],
      '2026-03-01',
    );
    expect(ordered.map((t) => t.id)).toEqual(['overdue', 'today', 'week-high', 'week-low', 'later', 'none']);
  });
});
