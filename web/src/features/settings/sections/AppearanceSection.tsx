// Colour themes and the appearance schedule, with the errors the appearance reports.
import { useTranslation } from 'react-i18next';
import { useOptionalAppearance } from '../../../lib/themes/appearanceContext';
import { colorThemeSubtitle } from '../../../lib/themes/registry';
import { cn } from '../../../lib/ui/cn';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';

const KNOWN_ERRORS = new Set(['appearance_schedule_invalid', 'companion_unavailable', 'companion_busy']);

export function AppearanceSection() {
  const { t } = useTranslation();
  const appearance = useOptionalAppearance();
  if (!appearance) return <SettingsPanel title={t('settings.sections.appearance')} />;
  const { error, colorThemes, activeSelection, schedule, activeSlotId, activeMarkerTime } = appearance;
  const errorText = error ? (KNOWN_ERRORS.has(error) ? t(`settings.personal.appearance.errors.${error}`) : error) : null;
  return (
    <SettingsPanel title={t('settings.sections.appearance')} help={t('settings.personal.appearance.help')}>
      {errorText ? (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]" data-testid="appearance-error">
          {errorText}
        </p>
      ) : null}
      <p className="text-xs text-[hsl(var(--muted-foreground))]" data-testid="appearance-active">
        {schedule.version === 1
          ? t(`settings.personal.appearance.slots.${activeSlotId ?? 'night'}`)
          : activeMarkerTime
            ? t('settings.personal.appearance.markerActive', { time: activeMarkerTime })
            : t('settings.personal.appearance.manual')}
      </p>
      <div role="radiogroup" aria-label={t('settings.personal.appearance.colorTheme')} className="grid grid-cols-1 gap-2 sm:grid-cols-2">
        {colorThemes.map((theme) => {
          const active = theme.id === activeSelection.color_theme_id;
          return (
            <button
              key={theme.id}
              type="button"
              role="radio"
              aria-checked={active}
              data-theme-choice={theme.id}
              onClick={() => void appearance.setActiveColorTheme(theme.id).catch(() => {})}
              onMouseEnter={() => appearance.previewColorTheme(theme.id)}
              onMouseLeave={() => appearance.previewColorTheme(null)}
              className={cn('flex items-center gap-3 rounded-lg border border-[hsl(var(--border))] p-2 text-left', active && 'ring-2 ring-[hsl(var(--ring))]')}
            >
              <span className="flex shrink-0 overflow-hidden rounded-md" aria-hidden>
                {theme.swatch.map((colour) => (
                  <span key={colour} className="h-8 w-3" style={{ background: colour }} />
                ))}
              </span>
              <span className="min-w-0">
                <span className="block text-sm font-medium">{theme.name}</span>
                <span className="block truncate text-xs text-[hsl(var(--muted-foreground))]">{colorThemeSubtitle(theme, t)}</span>
              </span>
            </button>
          );
        })}
      </div>
    </SettingsPanel>
  );
}
