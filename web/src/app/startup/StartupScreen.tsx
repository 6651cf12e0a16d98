import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

const PHRASE_COUNT = 10;
const PHRASE_INTERVAL_MS = 6_000;

function reducedMotionQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
}

/** Advances every 6 s while the page is visible and the user allows motion. */
function usePhraseIndex(): number {
  const [index, setIndex] = useState(0);
  useEffect(() => {
    const motion = reducedMotionQuery();
    let timer: ReturnType<typeof setInterval> | null = null;
    const evaluate = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (document.visibilityState === 'hidden' || motion?.matches) return;
      timer = setInterval(() => setIndex((i) => (i + 1) % PHRASE_COUNT), PHRASE_INTERVAL_MS);
    };
    evaluate();
    document.addEventListener('visibilitychange', evaluate);
    motion?.addEventListener('change', evaluate);
    return () => {
      if (timer !== null) clearInterval(timer);
      document.removeEventListener('visibilitychange', evaluate);
      motion?.removeEventListener('change', evaluate);
    };
  }, []);
  return index;
}

export function StartupScreen() {
  const { t } = useTranslation();
  const index = usePhraseIndex();
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-6 bg-bg p-8 text-fg" data-testid="startup-screen">
      <div className="flex gap-2" aria-hidden="true">
        {[0, 1, 2].map((dot) => (
          <span key={dot} className="qel-pulse h-2.5 w-2.5 animate-pulse rounded-full bg-accent" style={{ animationDelay: `${dot * 200}ms` }} />
        ))}
      </div>
      <p role="status" className="text-lg font-medium">
        {t('app.startup.title')}
      </p>
      <p key={index} className="qel-phrase text-sm text-muted" data-testid="startup-phrase">
        {t(`app.startup.phrases.${index}`)}
      </p>
    </main>
  );
}
