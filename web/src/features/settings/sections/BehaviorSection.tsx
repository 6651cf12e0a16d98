// Behaviour: the way to the reaction-learning suggestions in the administration area.
import { useTranslation } from 'react-i18next';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';
import type { SettingsSectionProps } from '../../../lib/settings/sections';

export function BehaviorSection({ onNavigate }: SettingsSectionProps) {
  const { t } = useTranslation();
  return (
    <SettingsPanel title={t('settings.sections.behavior')} help={t('settings.personal.behavior.help')}>
      <div>
        <button
          type="button"
          className="rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm"
          onClick={() => {
            try {
              window.localStorage.setItem('runek_active_tab', 'freigaben');
            } catch {
              // The tab then opens on its default.
            }
            window.dispatchEvent(new CustomEvent('qel:runek-section', { detail: 'reaction-learnings' }));
            void onNavigate('runek');
          }}
        >
          {t('settings.personal.behavior.reactionLearningView')}
        </button>
      </div>
    </SettingsPanel>
  );
}
