// Putting a colour theme on the document: attributes, inline tokens of companion themes, the aurora
// hues, the window chrome colour, and the cross-fade between themes.
import { isDesktopShell } from '../desktop';
import { ALL_TOKENS, colorThemeById, companionThemeTokens, isColorThemeId } from './registry';

const AURORA = ['--aurora-h1', '--aurora-h2', '--aurora-sat', '--page-glow'];

const DARK_GLOW =
  'radial-gradient(ellipse 80% 50% at 20% 0%, hsl(var(--aurora-h1) 60% 12% / 0.55), transparent 60%), radial-gradient(ellipse 60% 40% at 100% 100%, hsl(var(--aurora-h2) 50% 10% / 0.4), transparent 60%)';
const LIGHT_GLOW =
  'radial-gradient(ellipse 80% 50% at 20% 0%, hsl(var(--aurora-h1) 52% 88% / 0.58), transparent 62%), radial-gradient(ellipse 60% 42% at 100% 100%, hsl(var(--aurora-h2) 56% 87% / 0.44), transparent 62%)';

let applied: string | null = null;
const listeners = new Set<(id: string) => void>();

export function tokenProperty(name: string): string {
  return `--${name.replace(/_/g, '-')}`;
}

function hueAndSaturation(value: string | undefined): { hue: number; sat: number } | null {
  const m = /^(\d{1,3}) (\d{1,3})% (\d{1,3})%$/.exec(value ?? '');
  return m ? { hue: Number(m[1]), sat: Number(m[2]) } : null;
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

export function currentColorTheme(): string | null {
  return applied;
}

export function onColorThemeChange(listener: (id: string) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function applyColorTheme(id: string, root: HTMLElement = document.documentElement): void {
  const theme = colorThemeById(id);
  if (!theme) return;
  for (const name of ALL_TOKENS) root.style.removeProperty(tokenProperty(name));
  for (const name of AURORA) root.style.removeProperty(name);
  const tokens = companionThemeTokens(id);
  if (tokens) {
    root.setAttribute('data-theme', theme.mode === 'dark' ? 'tartaros' : 'leuke');
    root.setAttribute('data-companion-theme', id);
    for (const [name, value] of Object.entries(tokens)) root.style.setProperty(tokenProperty(name), value);
    const primary = hueAndSaturation(tokens.primary);
    const h1 = primary?.hue ?? 220;
    const sat = primary?.sat ?? 20;
    const h2 = hueAndSaturation(tokens.gold)?.hue ?? h1;
    const auroraSat = theme.mode === 'dark' ? clamp(sat, 10, 80) : clamp(sat * 0.6, 8, 62);
    root.style.setProperty('--aurora-h1', String(h1));
    root.style.setProperty('--aurora-h2', String(h2));
    root.style.setProperty('--aurora-sat', `${Math.round(auroraSat)}%`);
    root.style.setProperty('--page-glow', theme.mode === 'dark' ? DARK_GLOW : LIGHT_GLOW);
  } else {
    root.removeAttribute('data-companion-theme');
    if (id === 'qel') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', id);
  }
  root.setAttribute('data-theme-mode', theme.mode ?? 'dark');
  root.ownerDocument.querySelector('meta[name="theme-color"]')?.setAttribute('content', theme.themeColor);
  const previous = applied;
  applied = id;
  if (previous !== id) for (const listener of [...listeners]) listener(id);
}

let fadeTimer: ReturnType<typeof setTimeout> | null = null;

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function crossFadeColorTheme(id: string): void {
  if (!isColorThemeId(id) || id === applied) return;
  const root = document.documentElement;
  if (prefersReducedMotion()) {
    applyColorTheme(id);
    return;
  }
  // Not inside the desktop shell: its web engine, drawing without compositing (machines without a GPU
  // and the test runs), ends the process in a view transition. The class cross-fade below looks alike.
  const withTransition = (document as Document & { startViewTransition?: (update: () => void) => unknown }).startViewTransition;
  if (typeof withTransition === 'function' && !isDesktopShell()) {
    withTransition.call(document, () => applyColorTheme(id));
    return;
  }
  root.classList.add('theme-xfade');
  applyColorTheme(id);
  if (fadeTimer !== null) clearTimeout(fadeTimer);
  fadeTimer = setTimeout(() => {
    fadeTimer = null;
    root.classList.remove('theme-xfade');
  }, 500);
}

export function persistColorTheme(id: string): void {
  const theme = colorThemeById(id);
  if (!theme) return;
  try {
    window.localStorage.setItem('qel-theme', id);
    window.localStorage.setItem('qel-theme-mode', theme.mode);
  } catch {
    // The theme then only lasts for this page.
  }
}

/** For tests: forget the applied theme. */
export function resetAppliedTheme(): void {
  applied = null;
}
