// Localisation: both text tables, the start language, the language switch and what follows it.
import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import { isDesktopShell, nativeInvoke, nativeListen } from '../desktop';
import { isUiLocale, storedUiLocale, UI_LOCALE_STORAGE_KEY, UI_LOCALES, type UiLocale } from './locales';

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
/** Languages whose start texts are in place, and those on their way. */
let startTexts = new Map<UiLocale, Promise<void>>();
/** Texts loaded later with their views, per loader the languages they hold or are loading. */
const laterTexts = new Map<TextLoader, Map<UiLocale, Promise<void>>>();

/** Where a language not loaded yet comes from. */
export function loadTextsWith(load: TextLoader | null): void {
  loadTexts = load;
  startTexts = new Map();
  if (i18n.isInitialized) for (const locale of UI_LOCALES) if (i18n.hasResourceBundle(locale, 'translation')) startTexts.set(locale, Promise.resolve());
}

function ensurePart(held: Map<UiLocale, Promise<void>>, load: TextLoader, locale: UiLocale): Promise<void> {
  const known = held.get(locale);
  if (known) return known;
  const pending = load(locale).then(
    (tables) => {
      i18n.addResourceBundle(locale, 'translation', translation(tables), true, true);
    },
    (error: unknown) => {
      held.delete(locale);
      // English fills in what cannot be loaded.
      console.warn('[i18n] Texts could not be loaded:', locale, error);
    },
  );
  held.set(locale, pending);
  return pending;
}

function ensureTexts(locale: UiLocale): Promise<void> {
  return loadTexts ? ensurePart(startTexts, loadTexts, locale) : Promise.resolve();
}

/** Loads a later part of the texts in the current language and in English, which fills any gap; a later language switch brings it along. */
export async function loadLaterTexts(load: TextLoader): Promise<void> {
  if (!loadTexts) return;
  let held = laterTexts.get(load);
  if (!held) laterTexts.set(load, (held = new Map()));
  const current = isUiLocale(i18n.language) ? i18n.language : 'en';
  await Promise.all([ensureTexts('en'), ...[...new Set<UiLocale>([current, 'en'])].map((locale) => ensurePart(held, load, locale))]);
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
  for (const locale of Object.keys(texts)) if (isUiLocale(locale)) startTexts.set(locale, Promise.resolve());
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  // Every table holds every key in both languages, so English only has to be there for a later switch.
  if (language !== 'en') void ensureTexts('en');
  return i18n;
}

const TRAY_KEYS = ['show', 'recordStart', 'recordStop', 'desktopModeOff', 'desktopModeWhenHidden', 'desktopModeAlways', 'quit'] as const;

export function trayLabels(locale: UiLocale): Record<(typeof TRAY_KEYS)[number], string> {
  const t = i18n.getFixedT(locale);
  return Object.fromEntries(TRAY_KEYS.map((key) => [key, t(`native.tray.${key}`)])) as Record<(typeof TRAY_KEYS)[number], string>;
}

export async function switchUiLanguage(locale: UiLocale, remember = false): Promise<void> {
  await ensureTexts(locale);
  await Promise.all([...laterTexts].map(([load, held]) => ensurePart(held, load, locale)));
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
