// Areas are shell state; only bookmarks and travel have addresses of their own.
import { matchPath } from 'react-router';

/** Paths of the areas that have their own address; every other area lives at "/app". */
export const AREA_ROUTES: Record<string, string> = {
  '/app/bookmarks': 'bookmarks',
  '/app/travel': 'travel',
  '/app/travel/:tripId': 'travel',
  '/app/travel/:tripId/new': 'travel',
  '/app/travel/:tripId/pages/:pageId': 'travel',
};

export const APP_PATH = '/app';

export function viewForPath(pathname: string): string | null {
  for (const [path, view] of Object.entries(AREA_ROUTES)) {
    if (matchPath({ path, end: true, caseSensitive: true }, pathname)) return view;
  }
  return null;
}

export function pathForView(id: string): string {
  for (const [path, view] of Object.entries(AREA_ROUTES)) if (view === id) return path;
  return APP_PATH;
}

export function resolveView<T extends string>(pathname: string, allowed: readonly T[], fallback: T): T {
  const view = viewForPath(pathname);
  return view !== null && (allowed as readonly string[]).includes(view) ? (view as T) : fallback;
}

export function isAppPath(pathname: string): boolean {
  return pathname === APP_PATH || viewForPath(pathname) !== null;
}

export { travelPaths } from '../lib/shell/paths';
