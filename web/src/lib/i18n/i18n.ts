// Localisation: both text tables, the start language, the language switch and what follows it.
import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import { isDesktopShell, nativeInvoke, nativeListen } from '../desktop';
import { isUiLocale, storedUiLocale, UI_LOCALE_STORAGE_KEY, type UiLocale } from './locales';

export type TextTable = Record<string, unknown>;
type Table = TextTable;
/** A language's tables, merged in order; later tables win. */
export type LocaleTexts = Partial<Record<UiLocale, TextTable[]>>;
export type TextLoader = (locale: UiLocale) => Promise<TextTable[]>;

/** Moves the media-library texts from the onboarding section into the shell section. */
export function relocateMediaLibrary(table: Table): Table {
  const onboarding = table.onboarding as Table | undefined;
  if (!onboarding || !('mediaLibrary' in onboarding)) return table;
  const { mediaLibrary, ...rest } = onboarding;
  return { ...table, onboarding: rest, shell: { ...((table.shell as Table | undefined) ?? {}), mediaLibrary } };
}

export const i18n = i18next.createInstance();

function isPlainTable(value: unknown): value is Table {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function mergeTables(base: Table, extra: Table): Table {
  const out: Table = { ...base };
  for (const [key, value] of Object.entries(extra)) {
    const current = out[key];
    out[key] = isPlainTable(current) && isPlainTable(value) ? mergeTables(current, value) : value;
  }
  return out;
}

function translation(tables: readonly TextTable[]): TextTable {
  return relocateMediaLibrary(tables.reduce<Table>((acc, table) => mergeTables(acc, table), {}));
}

let loadTexts: TextLoader | null = null;

/** Where a language not loaded yet comes from. */
export function loadTextsWith(load: TextLoader | null): void {
  loadTexts = load;
}

/** Starts with the languages given; `load` brings another one before the interface switches to it. */
export function initLocalisation(texts: LocaleTexts, load?: TextLoader): typeof i18n {
  if (i18n.isInitialized) return i18n;
  loadTextsWith(load ?? null);
  const language = storedUiLocale();
  const resources = Object.fromEntries(Object.entries(texts).map(([locale, tables]) => [locale, { translation: translation(tables) }]));
  i18n.use(initReactI18next).init({
    resources,
    lng: language,
    fallbackLng: 'en',
    supportedLngs: ['en', 'de'],
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
  });
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  return i18n;
}

const TRAY_KEYS = ['show', 'recordStart', 'recordStop', 'desktopModeOff', 'desktopModeWhenHidden', 'desktopModeAlways', 'quit'] as const;

export function trayLabels(locale: UiLocale): Record<(typeof TRAY_KEYS)[number], string> {
  const t = i18n.getFixedT(locale);
  return Object.fromEntries(TRAY_KEYS.map((key) => [key, t(`native.tray.${key}`)])) as Record<(typeof TRAY_KEYS)[number], string>;
}

async function ensureTexts(locale: UiLocale): Promise<void> {
  if (!loadTexts || i18n.hasResourceBundle(locale, 'translation')) return;
  try {
    i18n.addResourceBundle(locale, 'translation', translation(await loadTexts(locale)), true, true);
  } catch (error) {
    // English fills in what cannot be loaded.
    console.warn('[i18n] Texts could not be loaded:', locale, error);
  }
}

export async function switchUiLanguage(locale: UiLocale, remember = false): Promise<void> {
  await ensureTexts(locale);
  await i18n.changeLanguage(locale);
  document.documentElement.lang = locale;
  if (remember) {
    try {
      window.localStorage.setItem(UI_LOCALE_STORAGE_KEY, locale);
    } catch {
      // The choice is then only kept for this page.
    }
  }
  if (window.__QEL_SURFACE__ === 'desktop-companion' || !isDesktopShell()) return;
  try {
    await nativeInvoke('orvel_set_tray_labels', { locale, labels: trayLabels(locale) });
  } catch (error) {
    console.warn('[native-locale] Tray update failed:', error);
  }
}

/** The companion window follows the main window's language through a native event. */
export function onNativeUiLocaleChanged(callback: (locale: UiLocale) => void, enabled = true): () => void {
  if (!enabled || !isDesktopShell()) return () => {};
  return nativeListen('orvel://ui-locale-changed', (payload) => {
    if (isUiLocale(payload)) callback(payload);
  });
}
