// The settings area: a list of sections beside the chosen one; a target opens its section. The app
// hands in the sections, since their content comes from every part of the application.
import { Settings } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { useShellContext } from '../../lib/shell/context';
import type { SettingsTarget } from '../../lib/shell/targets';
import { cn } from '../../lib/ui/cn';
import type { SettingsSectionEntry } from '../../lib/settings/sections';

export interface SettingsPageProps {
  target: SettingsTarget | null;
  onNavigate: (id: string) => Promise<boolean>;
  sections: readonly SettingsSectionEntry[];
  /** The shell's command bridge is present and this is the main window. */
  native: boolean;
}

export function SettingsPage({ target, onNavigate, sections: all, native }: SettingsPageProps) {
  const { t } = useTranslation();
  const { user } = useShellContext();
  const sections = useMemo(() => {
    const context = { user, native };
    return all.filter((section) => !section.visible || section.visible(context));
  }, [all, native, user]);
  const requested = target && sections.some((section) => section.id === target.section) ? target.section : null;
  const [chosen, setChosen] = useState<string>(requested ?? sections[0]?.id ?? 'profile');
  useEffect(() => {
    if (requested) setChosen(requested);
  }, [requested, target]);
  const current = sections.find((section) => section.id === chosen) ?? sections[0];
  const Section = current?.Component;
  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="settings-page" aria-label={t('shell.areas.settings')}>
      <AreaHeader Icon={Settings} title={t('shell.areas.settings')} />
      <div className="flex min-h-0 flex-1 max-md:flex-col">
        <nav aria-label={t('settings.sectionsLabel')} className="shrink-0 overflow-y-auto border-[hsl(var(--border))] p-2 md:w-56 md:border-r max-md:border-b">
          <ul className="flex gap-1 md:flex-col max-md:overflow-x-auto">
            {sections.map((section) => (
              <li key={section.id}>
                <button
                  type="button"
                  data-section={section.id}
                  aria-current={section.id === current?.id ? 'true' : undefined}
                  onClick={() => setChosen(section.id)}
                  className={cn(
                    'w-full whitespace-nowrap rounded-md px-3 py-1.5 text-left text-sm hover:bg-[hsl(var(--accent))]',
                    section.id === current?.id && 'bg-[hsl(var(--accent))] font-semibold',
                  )}
                >
                  {t(section.labelKey)}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="min-h-0 flex-1 overflow-y-auto p-4" data-testid={`settings-section-${current?.id ?? ''}`}>
          {Section ? <Section target={target} onNavigate={onNavigate} /> : null}
        </div>
      </div>
    </section>
  );
}
