import { applyPrePaintTheme } from './prePaintTheme';

function paint(stored: Record<string, string>, now = new Date(2026, 11, 16, 12, 0)) {
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-theme-mode');
  document.head.innerHTML = '<meta name="theme-color" content="#0a0e1a">';
  window.localStorage.clear();
  for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  applyPrePaintTheme(document.documentElement, window.localStorage, now);
  return {
    theme: document.documentElement.getAttribute('data-theme'),
    mode: document.documentElement.getAttribute('data-theme-mode'),
    color: document.querySelector('meta[name="theme-color"]')?.getAttribute('content'),
  };
}

const schedule = (version: number) =>
  JSON.stringify({
    version,
    slots: {
      weekday_day: { color_theme_id: 'hemera' },
      weekend_day: { color_theme_id: 'styx' },
      night: { color_theme_id: 'acheron' },
    },
  });

it.each([
  ['light', 'leuke', 'light', '#f6f7f9'],
  ['dark', 'tartaros', 'dark', '#0a0b0d'],
  ['', 'tartaros', 'dark', '#0a0b0d'],
])('an unknown stored theme with mode "%s" paints %s', (mode, theme, paintedMode, color) => {
  expect(paint({ 'qel-theme': 'companion-rose', 'qel-theme-mode': mode })).toEqual({ theme, mode: paintedMode, color });
});

it('the default palette sets mode and colour but no data-theme', () => {
  expect(paint({ 'qel-theme': 'qel' })).toEqual({ theme: null, mode: 'dark', color: '#0a0e1a' });
});

it('nothing stored keeps the built-in default', () => {
  expect(paint({})).toEqual({ theme: null, mode: null, color: '#0a0e1a' });
});

it.each([
  [new Date(2026, 11, 16, 7, 59), 'acheron'], // Wednesday morning: night
  [new Date(2026, 11, 20, 8, 0), 'styx'], // Sunday 08:00: weekend day
  [new Date(2026, 11, 14, 20, 0), 'acheron'], // Monday 20:00: night
  [new Date(2026, 11, 14, 12, 0), 'hemera'], // Monday noon: weekday
])('the version 1 schedule at %s paints %s', (now, theme) => {
  expect(paint({ 'qel-theme': 'dorune', 'qel-appearance-schedule-v1': schedule(1) }, now).theme).toBe(theme);
});

it('a version 2 schedule is ignored in favour of the stored theme', () => {
  expect(paint({ 'qel-theme': 'dorune', 'qel-appearance-schedule-v1': schedule(2) }).theme).toBe('dorune');
});

it('a broken schedule keeps the stored theme', () => {
  expect(paint({ 'qel-theme': 'styx', 'qel-appearance-schedule-v1': '{not json' }).theme).toBe('styx');
});
