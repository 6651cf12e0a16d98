// First steps of a new desktop user: the vault folder ("welcome"), then done.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { onboardingErrorText } from '../../lib/errors/errorCodes';
import { isDesktopShell } from '../../lib/desktop';
import { apiGet, apiPost } from '../../lib/service';
import { pickVaultFolder } from '../../lib/native/vaultFolder';

export const DEFAULT_VAULT_PATH = '~/Documents/Orvel-Vault';

export interface OnboardingFlowProps {
  restart: boolean;
  onDone: () => void;
}

type Step = 'welcome' | 'done';

export function OnboardingFlow({ restart, onDone }: OnboardingFlowProps) {
  const { t } = useTranslation();
  const settings = useQuery({ queryKey: ['settings', 'onboarding'], queryFn: () => apiGet<Record<string, unknown>>('/settings'), staleTime: Infinity });
  const [step, setStep] = useState<Step>('welcome');
  const [path, setPath] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stored = typeof settings.data?.vault_path === 'string' ? settings.data.vault_path.trim() : '';
  const value = path ?? (stored || DEFAULT_VAULT_PATH);
  const desktop = isDesktopShell();
  return (
    <main
      className="flex min-h-screen items-center justify-center bg-[hsl(var(--background))] p-6 text-[hsl(var(--foreground))]"
      data-testid="onboarding-flow"
      data-step={step}
    >
      <div className="flex w-full max-w-lg flex-col gap-4 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-6">
        {step === 'welcome' ? (
          <>
            <h1 className="text-xl font-semibold">{t(restart ? 'onboarding.welcome.titleAgain' : 'onboarding.welcome.title')}</h1>
            <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('onboarding.welcome.body')}</p>
            {settings.isPending ? (
              <p role="status" className="text-sm">
                {t('onboarding.welcome.loading')}
              </p>
            ) : null}
            <form
              className="flex flex-col gap-2"
              onSubmit={(event) => {
                event.preventDefault();
                setBusy(true);
                setError(null);
                apiPost<Record<string, unknown>>('/api/onboarding/vault', { path: value.trim() || DEFAULT_VAULT_PATH })
                  .then((answer) => {
                    if (typeof answer?.vault_path === 'string') setPath(answer.vault_path);
                    setStep('done');
                  })
                  .catch((failure) => setError(onboardingErrorText(t, failure, 'onboarding.welcome.error')))
                  .finally(() => setBusy(false));
              }}
            >
              <div className="flex items-end gap-2">
                <label className="flex flex-1 flex-col gap-1 text-sm">
                  <span>{t('onboarding.welcome.vaultLabel')}</span>
                  <input
                    className="rounded-md border border-[hsl(var(--input))] bg-[hsl(var(--background))] px-2 py-1"
                    value={value}
                    placeholder={DEFAULT_VAULT_PATH}
                    onChange={(event) => setPath(event.target.value)}
                  />
                </label>
                {desktop ? (
                  <button
                    type="button"
                    className="rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm"
                    onClick={() => void pickVaultFolder().then((folder) => folder !== null && setPath(folder))}
                  >
                    {t('onboarding.welcome.chooseFolder')}
                  </button>
                ) : null}
              </div>
              <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('onboarding.welcome.vaultHelp')}</p>
              {error ? (
                <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
                  {error}
                </p>
              ) : null}
              <button
                type="submit"
                disabled={busy}
                className="self-end rounded-md bg-[hsl(var(--primary))] px-4 py-2 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-50"
              >
                {busy ? t('onboarding.welcome.creating') : t('common.actions.continue')}
              </button>
            </form>
          </>
        ) : (
          <>
            <h1 className="text-xl font-semibold">{t('onboarding.done.title')}</h1>
            <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('onboarding.done.body')}</p>
            <button
              type="button"
              onClick={onDone}
              className="self-end rounded-md bg-[hsl(var(--primary))] px-4 py-2 text-sm text-[hsl(var(--primary-foreground))]"
            >
              {t('onboarding.done.finish')}
            </button>
          </>
        )}
      </div>
    </main>
  );
}
