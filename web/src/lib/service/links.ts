// Links that leave the application open in the system browser (inside the shell) or a new tab.
import { isDesktopShell, openWithSystem } from '../desktop';

const WEB_SCHEMES = ['http:', 'https:'];

export function normalizeExternalUrl(value: unknown, allowedSchemes: readonly string[] = WEB_SCHEMES): string | null {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value.trim());
    return allowedSchemes.includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

async function openNormalized(url: string): Promise<boolean> {
  if (isDesktopShell()) return openWithSystem(url);
  try {
    return window.open(url, '_blank', 'noopener,noreferrer') !== null;
  } catch {
    return false;
  }
}

export async function openExternalUrl(url: string): Promise<boolean> {
  const normalized = normalizeExternalUrl(url);
  return normalized ? openNormalized(normalized) : false;
}

export async function openMailto(url: string): Promise<boolean> {
  const normalized = normalizeExternalUrl(url, ['mailto:']);
  return normalized ? openNormalized(normalized) : false;
}

/** Installs the document click handler that sends links to other origins to the system browser. */
export function routeForeignLinks(): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    const link = target?.closest('a[href]');
    if (!(link instanceof HTMLAnchorElement)) return;
    const normalized = normalizeExternalUrl(link.href);
    if (!normalized || new URL(normalized).origin === window.location.origin) return;
    event.preventDefault();
    void openExternalUrl(normalized);
  };
  document.addEventListener('click', onClick);
  return () => document.removeEventListener('click', onClick);
}
