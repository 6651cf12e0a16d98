// Times from the service as the interface language writes them.
import { formattingLocale } from './locales';

const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * A service time in the interface language's locale: a bare date as a date, anything else as a date
 * with its time (seconds only when asked). A time without a zone is read as local time; text that is
 * no time is shown as it is.
 */
export function timeText(value: string, language: unknown, options: { seconds?: boolean } = {}): string {
  const locale = formattingLocale(language);
  const day = DATE_ONLY.exec(value);
  if (day) return new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(new Date(+day[1], +day[2] - 1, +day[3]));
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(value)) return value;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: options.seconds ? 'medium' : 'short' }).format(date);
}
