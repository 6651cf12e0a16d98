// A routine's schedule as one line of text in the interface language.
import { localeOf, type Language } from '../format/format';
import type { UserFileDefinition } from './definition';
import { parseCron } from './routineDocument';

const K = 'shell.inbox.routines';
/** Monday first, Sunday last. */
export const WEEK_ORDER = [1, 2, 3, 4, 5, 6, 0];

/** The schedule of a routine as one line. */
export function scheduleLine(t: (key: string, options?: Record<string, unknown>) => string, definition: UserFileDefinition, language: Language): string {
  const schedule = definition.schedule;
  if (schedule?.kind === 'once') {
    const [date, time] = (schedule.at ?? '').split('T');
    const [y, m, d] = (date ?? '').split('-').map(Number);
    const [hh, mm] = (time ?? '').split(':').map(Number);
    const local = new Date(y, (m ?? 1) - 1, d, hh, mm);
    const text = Number.isNaN(local.getTime())
      ? (schedule.at ?? '')
      : new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'medium', timeStyle: 'short' }).format(local);
    return t(`${K}.schedule.once`, { formattedDateTime: text });
  }
  const parsed = parseCron(schedule?.expression ?? '');
  if (!parsed) return t(`${K}.schedule.custom`, { expression: schedule?.expression ?? '' });
  const [hh, mm] = parsed.time.split(':').map(Number);
  const formattedTime = new Intl.DateTimeFormat(localeOf(language), { hour: '2-digit', minute: '2-digit' }).format(new Date(2024, 0, 1, hh, mm));
  if (parsed.kind === 'daily') return t(`${K}.schedule.daily`, { formattedTime });
  // 2024-01-07 was a Sunday: day n of the week is 7 + n.
  const dayName = (day: number) => new Intl.DateTimeFormat(localeOf(language), { weekday: 'short' }).format(new Date(2024, 0, 7 + day));
  const formattedDays = WEEK_ORDER.filter((day) => parsed.days.includes(day))
    .map(dayName)
    .join(', ');
  return t(`${K}.schedule.weekdays`, { formattedDays, formattedTime });
}
