// UI and chat languages, and the stored UI language.

export const UI_LOCALES = ['en', 'de'] as const;
export type UiLocale = (typeof UI_LOCALES)[number];

export const CHAT_LANGUAGES = ['auto', 'en', 'de', 'es', 'fr', 'it', 'nl', 'pl', 'pt-PT'] as const;
export type ChatLanguage = (typeof CHAT_LANGUAGES)[number];

export const UI_LOCALE_STORAGE_KEY = 'qel.ui_locale';

export function isUiLocale(value: unknown): value is UiLocale {
  return value === 'en' || value === 'de';
}

export function isChatLanguage(value: unknown): value is ChatLanguage {
  return typeof value === 'string' && (CHAT_LANGUAGES as readonly string[]).includes(value);
}

export function formattingLocale(locale: unknown): 'en-GB' | 'de-DE' {
  return locale === 'de' ? 'de-DE' : 'en-GB';
}

export function storedUiLocale(fallbackToEnglish = true): UiLocale {
  try {
    const stored = window.localStorage.getItem(UI_LOCALE_STORAGE_KEY);
    if (isUiLocale(stored)) return stored;
  } catch {
    // Unreadable storage: use the fallback.
  }
  return fallbackToEnglish ? 'en' : 'de';
}
