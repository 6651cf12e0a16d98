// Asked once on this device before anything else is shown.
import { useTranslation } from 'react-i18next';

export const AGE_CONFIRMED_KEY = 'orvel-age-confirmed-v1';

export function ageConfirmed(storage: Storage = window.localStorage): boolean {
  try {
    const record = JSON.parse(storage.getItem(AGE_CONFIRMED_KEY) ?? 'null') as unknown;
    return !!record && typeof record === 'object' && typeof (record as { confirmed_at?: unknown }).confirmed_at === 'string';
  } catch {
    return false;
  }
}

export function AgeGate({ onConfirmed }: { onConfirmed: () => void }) {
  const { t } = useTranslation();
  return (
    <main className="flex min-h-screen items-center justify-center bg-[hsl(var(--background))] p-6 text-[hsl(var(--foreground))]" data-testid="age-gate">
      <div className="flex max-w-md flex-col gap-4 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-6">
        <h1 className="text-xl font-semibold">{t('onboarding.age.title')}</h1>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('onboarding.age.body')}</p>
        <button
          type="button"
          className="self-end rounded-md bg-[hsl(var(--primary))] px-4 py-2 text-sm text-[hsl(var(--primary-foreground))]"
          onClick={() => {
            try {
              window.localStorage.setItem(AGE_CONFIRMED_KEY, JSON.stringify({ confirmed_at: new Date().toISOString() }));
            } catch {
              // Asked again next time.
            }
            onConfirmed();
          }}
        >
          {t('onboarding.age.confirm')}
        </button>
      </div>
    </main>
  );
}
