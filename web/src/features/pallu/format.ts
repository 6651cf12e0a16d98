// Numbers and dates of the timeline in the interface language.
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';

export function localeOf(language: string | undefined): string {
  return language?.startsWith('de') ? 'de-DE' : 'en-GB';
}

export function useFormat() {
  const { i18n } = useTranslation();
  const locale = localeOf(i18n.language);
  return useMemo(() => {
    const numbers = new Intl.NumberFormat(locale);
    const day = new Intl.DateTimeFormat(locale, { day: '2-digit', month: 'long', year: 'numeric' });
    const month = new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' });
    return {
      number: (n: number) => numbers.format(n),
      date: (at: string) => day.format(new Date(at)),
      month: (at: string) => month.format(new Date(at)),
    };
  }, [locale]);
}
