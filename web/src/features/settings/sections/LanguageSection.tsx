// Interface language: saved with the user's settings, then switched and remembered in this page.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorMessage } from '../../../lib/errors/errorCodes';
import { switchUiLanguage } from '../../../lib/i18n/i18n';
import type { UiLocale } from '../../../lib/i18n/locales';
import { useShellContext } from '../../../lib/shell/context';
import { patchSettings } from '../settingsApi';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';

export function LanguageSection() {
  const { t } = useTranslation();
  const { language, updateUser } = useShellContext();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async (locale: UiLocale) => {
    setSaving(true);
    setError(null);
    try {
      await patchSettings({ ui_locale: locale });
      await switchUiLanguage(locale, true);
      updateUser({ ui_locale: locale });
    } catch (failure) {
      setError(errorMessage(failure, t('errors.generic')));
    } finally {
      setSaving(false);
    }
  };
  return (
    <SettingsPanel title={t('settings.sections.language')} help={t('settings.language.help')}>
      <label className="flex items-center gap-3 text-sm">
        <span>{t('settings.language.label')}</span>
        <select
          className="rounded-md border border-[hsl(var(--input))] bg-[hsl(var(--background))] px-2 py-1"
          value={language}
          disabled={saving}
          onChange={(event) => void choose(event.target.value === 'de' ? 'de' : 'en')}
        >
          <option value="de">Deutsch</option>
          <option value="en">English</option>
        </select>
      </label>
      {error ? (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {error}
        </p>
      ) : null}
    </SettingsPanel>
  );
}
