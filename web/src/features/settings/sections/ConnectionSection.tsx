// The address of the local service for a page outside the desktop shell.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { setBackendUrl } from '../../../lib/service';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';

function storedBackendUrl(): string {
  try {
    return window.localStorage.getItem('qel_backend_url') ?? '';
  } catch {
    return '';
  }
}

export function ConnectionSection() {
  const { t } = useTranslation();
  const [value, setValue] = useState(storedBackendUrl);
  const [saved, setSaved] = useState(false);
  return (
    <SettingsPanel title={t('settings.sections.connection')} help={t('settings.connection.help')}>
      <form
        className="flex flex-wrap items-center gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          setBackendUrl(value);
          setValue(storedBackendUrl());
          setSaved(true);
        }}
      >
        <label className="flex flex-1 items-center gap-2 text-sm">
          <span>{t('settings.connection.label')}</span>
          <input
            className="min-w-48 flex-1 rounded-md border border-[hsl(var(--input))] bg-[hsl(var(--background))] px-2 py-1"
            value={value}
            placeholder="http://127.0.0.1:8000"
            onChange={(event) => {
              setValue(event.target.value);
              setSaved(false);
            }}
          />
        </label>
        <button type="submit" className="rounded-md bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))]">
          {t('common.actions.save')}
        </button>
      </form>
      {saved ? (
        <p role="status" className="text-sm text-[hsl(var(--muted-foreground))]">
          {t('settings.connection.saved')}
        </p>
      ) : null}
    </SettingsPanel>
  );
}
