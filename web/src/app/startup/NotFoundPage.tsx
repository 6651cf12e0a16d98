import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useLocation } from 'react-router';

export function NotFoundPage() {
  const { t } = useTranslation();
  const location = useLocation();
  useEffect(() => {
    console.error('404 Error: User attempted to access non-existent route:', location.pathname);
  }, [location.pathname]);
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-3 bg-bg p-8 text-fg" data-testid="not-found-page">
      <h1 className="text-4xl font-bold">404</h1>
      <p className="text-muted">{t('app.notFound.title')}</p>
      <Link to="/" className="text-accent underline">
        {t('app.notFound.home')}
      </Link>
    </main>
  );
}
