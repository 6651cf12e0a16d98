import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { AppRoot } from './app/AppRoot';
import { WindowErrorBoundary } from './app/WindowErrorBoundary';
import { isDesktopCompanionSurface, isDesktopShell } from './lib/desktop';
import { loadTexts } from './app/featureTexts';
import { initLocalisation, type LocaleTexts } from './lib/i18n/i18n';
import { storedUiLocale } from './lib/i18n/locales';
import { routeForeignLinks } from './lib/service';

// Development option: accept ?surface=desktop-companion outside the shell.
const SURFACE_QUERY_OPTION = false;

async function dropOfflineCaches(): Promise<void> {
  try {
    const registrations = (await navigator.serviceWorker?.getRegistrations()) ?? [];
    await Promise.all(registrations.map((registration) => registration.unregister().catch(() => false)));
  } catch {
    // Nothing to clean up.
  }
  try {
    const keys = (await window.caches?.keys()) ?? [];
    await Promise.all(keys.map((key) => window.caches.delete(key).catch(() => false)));
  } catch {
    // Nothing to clean up.
  }
}

/** The start language's texts for the screens before sign-in; the areas' texts come with the shell. */
async function startTexts(): Promise<LocaleTexts> {
  const language = storedUiLocale();
  try {
    return { [language]: await loadTexts(language) };
  } catch (error) {
    console.error('[i18n] Texts could not be loaded:', error);
    return {};
  }
}

if (isDesktopShell()) {
  void dropOfflineCaches();
  routeForeignLinks();
}

const surface = isDesktopCompanionSurface(SURFACE_QUERY_OPTION);
if (surface) document.documentElement.setAttribute('data-qel-surface', 'desktop-companion');
else document.documentElement.removeAttribute('data-qel-surface');

const root = document.getElementById('root');
void startTexts().then((texts) => {
  initLocalisation(texts, loadTexts);
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <WindowErrorBoundary>
        <AppRoot surface={surface} />
      </WindowErrorBoundary>
    </StrictMode>,
  );
});
