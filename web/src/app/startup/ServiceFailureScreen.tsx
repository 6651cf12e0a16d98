import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { restartLocalService } from './localService';

export function ServiceFailureScreen() {
  const { t } = useTranslation();
  const [restarting, setRestarting] = useState(false);
  const productName = t('app.productName');

  const retry = async () => {
    setRestarting(true);
    await restartLocalService();
    window.location.reload();
  };

  return (
    <main className="qel-always-dark flex min-h-screen items-center justify-center bg-bg p-8 text-fg" data-testid="service-failure-screen">
      <div className="flex max-w-md flex-col gap-4">
        <p className="text-xs tracking-widest text-muted [font-variant:small-caps]">{productName}</p>
        <h1 className="text-2xl font-semibold">{t('app.sidecar.title')}</h1>
        <p className="text-sm text-muted">{t('app.sidecar.body', { productName })}</p>
        <button
          type="button"
          className="self-start rounded-md bg-accent px-4 py-2 text-sm font-medium text-white disabled:opacity-60"
          disabled={restarting}
          onClick={() => void retry()}
        >
          {restarting ? t('app.sidecar.restarting') : t('app.sidecar.retry')}
        </button>
      </div>
    </main>
  );
}
