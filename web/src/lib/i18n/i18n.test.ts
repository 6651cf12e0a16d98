import { i18n, loadLaterTexts, loadTextsWith, onNativeUiLocaleChanged, relocateMediaLibrary, switchUiLanguage } from './i18n';
import { formattingLocale, isChatLanguage, storedUiLocale } from './locales';
import de from './tables/de.json';
import en from './tables/en.json';
import { installFakeBridge } from '../native/testing';

function keys(table: object, prefix = ''): string[] {
  return Object.entries(table).flatMap(([key, value]) => (value && typeof value === 'object' ? keys(value, `${prefix}${key}.`) : [`${prefix}${key}`]));
}

afterEach(async () => {
  delete window.__ORVEL__;
  delete window.__QEL_SURFACE__;
  window.localStorage.clear();
  await i18n.changeLanguage('en');
});

it('has the same keys in both tables', () => {
  expect(keys(de).sort()).toEqual(keys(en).sort());
});

it.each([
  ['fr', 'en'],
  ['de', 'de'],
  [null, 'en'],
])('a stored locale %s starts the interface in %s', (stored, expected) => {
  if (stored) window.localStorage.setItem('qel.ui_locale', stored);
  expect(storedUiLocale()).toBe(expected);
});

it('falls back to German only when told not to use English', () => {
  expect(storedUiLocale(false)).toBe('de');
});

it('loads a language the page did not start with before it switches to it', async () => {
  const german = i18n.getResourceBundle('de', 'translation');
  i18n.removeResourceBundle('de', 'translation');
  const load = vi.fn(async () => [{ test: { greeting: 'Hallo' } }, { test: { farewell: 'Tschüss' } }]);
  loadTextsWith(load);
  try {
    await switchUiLanguage('de');
    expect(load).toHaveBeenCalledWith('de');
    expect([i18n.t('test.greeting'), i18n.t('test.farewell')]).toEqual(['Hallo', 'Tschüss']);
    await switchUiLanguage('en');
    await switchUiLanguage('de');
    expect(load).toHaveBeenCalledTimes(1);
  } finally {
    loadTextsWith(null);
    i18n.removeResourceBundle('de', 'translation');
    i18n.addResourceBundle('de', 'translation', german);
  }
});

it('loads a later part in the current language and English, and brings it along on a switch', async () => {
  const start = vi.fn(async () => []);
  const later = vi.fn(async (locale: string) => [{ test: { later: `later ${locale}` } }]);
  loadTextsWith(start);
  try {
    await loadLaterTexts(later);
    expect(later.mock.calls.map(([locale]) => locale)).toEqual(['en']);
    await switchUiLanguage('de');
    expect(later.mock.calls.map(([locale]) => locale)).toEqual(['en', 'de']);
    expect(i18n.t('test.later')).toBe('later de');
    await loadLaterTexts(later);
    expect(later).toHaveBeenCalledTimes(2);
    expect(start).not.toHaveBeenCalled();
  } finally {
    loadTextsWith(null);
  }
});

it('falls back to the English text for a key missing in German', () => {
  i18n.addResource('en', 'translation', 'test.onlyEnglish', 'Only in English');
  expect(i18n.getFixedT('de')('test.onlyEnglish')).toBe('Only in English');
});

it('inserts values without escaping them', () => {
  expect(i18n.getFixedT('en')('app.orvelUpdate.title', { version: '<1.2.0>' })).toBe('Orvel <1.2.0> is out.');
});

it('moves the media-library texts from onboarding into the shell section', () => {
  const moved = relocateMediaLibrary({ onboarding: { welcome: 'w', mediaLibrary: { title: 'm' } }, shell: { areas: {} } });
  expect(moved).toEqual({ onboarding: { welcome: 'w' }, shell: { areas: {}, mediaLibrary: { title: 'm' } } });
});

it.each([
  ['de', 'de-DE'],
  ['en', 'en-GB'],
  ['fr', 'en-GB'],
])('formats %s as %s', (locale, expected) => {
  expect(formattingLocale(locale)).toBe(expected);
});

it('knows the chat languages', () => {
  expect(isChatLanguage('pt-PT')).toBe(true);
  expect(isChatLanguage('pt')).toBe(false);
});

describe('switching the language', () => {
  it('sets the page language and remembers it only when asked', async () => {
    await switchUiLanguage('de');
    expect(document.documentElement.lang).toBe('de');
    expect(i18n.language).toBe('de');
    expect(window.localStorage.getItem('qel.ui_locale')).toBeNull();
    await switchUiLanguage('de', true);
    expect(window.localStorage.getItem('qel.ui_locale')).toBe('de');
  });

  it('sends the tray labels of the new language inside the shell', async () => {
    const invoke = vi.fn(async () => null);
    installFakeBridge({ invoke });
    await switchUiLanguage('de');
    expect(invoke).toHaveBeenCalledWith('orvel_set_tray_labels', {
      locale: 'de',
      labels: {
        show: 'Orvel zeigen',
        recordStart: 'Aufnahme starten',
        recordStop: 'Aufnahme stoppen',
        desktopModeOff: 'Desktop-Chibi: Aus',
        desktopModeWhenHidden: 'Desktop-Chibi: Wenn Hauptfenster verborgen',
        desktopModeAlways: 'Desktop-Chibi: Immer sichtbar',
        quit: 'Beenden',
      },
    });
  });

  it('sends nothing from the companion window and survives a failing tray update', async () => {
    const invoke = vi.fn(async () => {
      throw new Error('refused');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeBridge({ invoke });
    window.__QEL_SURFACE__ = 'desktop-companion';
    await switchUiLanguage('de');
    expect(invoke).not.toHaveBeenCalled();
    delete window.__QEL_SURFACE__;
    await switchUiLanguage('en');
    expect(warn).toHaveBeenCalledWith('[native-locale] Tray update failed:', expect.any(Error));
    warn.mockRestore();
  });
});

it('follows the native locale event with valid payloads only', async () => {
  let handler: (message: { event: string; payload: unknown }) => void = () => {};
  const unlisten = vi.fn();
  installFakeBridge({
    invoke: async () => null,
    listen: (_event, cb) => {
      handler = cb;
      return unlisten;
    },
  });
  const seen = vi.fn();
  const stop = onNativeUiLocaleChanged(seen);
  await new Promise((resolve) => setTimeout(resolve, 0));
  handler({ event: 'orvel://ui-locale-changed', payload: 'fr' });
  handler({ event: 'orvel://ui-locale-changed', payload: 'de' });
  expect(seen).toHaveBeenCalledTimes(1);
  expect(seen).toHaveBeenCalledWith('de');
  stop();
  expect(unlisten).toHaveBeenCalled();
  expect(onNativeUiLocaleChanged(seen, false)).toBeTypeOf('function');
});
