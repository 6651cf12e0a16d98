// Part of an area that could not be loaded (the service failed, or answered out of shape): what went
// wrong and a retry, while the rest of the area stays usable.
import { useTranslation } from 'react-i18next';
import { errorMessage } from '../errors/errorCodes';

export function AreaLoadError({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div role="alert" data-testid="area-load-error" className="mb-3 flex flex-wrap items-center gap-2 text-sm text-[hsl(var(--destructive))]">
      <p>{t('shell.areaList.error', { message: errorMessage(error, t('errors.generic')) })}</p>
      <button type="button" className="rounded-md border border-[hsl(var(--border))] px-2 py-0.5 text-[hsl(var(--foreground))]" onClick={onRetry}>
        {t('shell.areaError.retry')}
      </button>
    </div>
  );
}
