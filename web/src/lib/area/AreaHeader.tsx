// The common header of an area: icon or back button, title, and the area's buttons on the right.
import { ArrowLeft, Info, RefreshCw, Settings, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useAreaIntroHandle } from '../shell/areaIntro';
import { cn } from '../ui/cn';

export interface AreaHeaderProps {
  Icon?: LucideIcon;
  title: string;
  subtitle?: string;
  back?: { onClick: () => void; title?: string };
  primary?: { onClick: () => void; disabled?: boolean; title?: string; Icon?: LucideIcon; label: string };
  onSettings?: () => void;
  settingsTitle?: string;
  onReload?: () => void;
  loading?: boolean;
  reloadTitle?: string;
  onInfo?: () => void;
  infoTitle?: string;
  actions?: ReactNode;
  stackActionsOnMobile?: boolean;
}

const ICON_BUTTON =
  'inline-flex h-9 w-9 items-center justify-center rounded-md text-[hsl(var(--muted-foreground))] hover:bg-[hsl(var(--accent))] hover:text-[hsl(var(--foreground))] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-[hsl(var(--ring))]';

export function AreaHeader(props: AreaHeaderProps) {
  const { t } = useTranslation();
  const intro = useAreaIntroHandle();
  const { Icon, title, subtitle, back, primary, onSettings, onReload, loading, actions } = props;
  const onInfo = props.onInfo ?? intro?.show;
  const infoTitle = props.onInfo ? props.infoTitle : (props.infoTitle ?? intro?.title);
  const backTitle = back?.title ?? t('shell.viewHeader.back');
  const PrimaryIcon = primary?.Icon;
  return (
    <header
      className={cn(
        'flex items-center gap-3 border-b border-[hsl(var(--border))] px-4 py-3',
        props.stackActionsOnMobile && 'max-sm:flex-col max-sm:items-stretch',
      )}
      data-testid="area-header"
    >
      <div className="flex min-w-0 flex-1 items-center gap-3">
        {back ? (
          <button type="button" className={ICON_BUTTON} onClick={back.onClick} title={backTitle} aria-label={backTitle}>
            <ArrowLeft className="h-4 w-4" aria-hidden />
          </button>
        ) : Icon ? (
          <span className="inline-flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-[hsl(var(--primary)/0.15)] text-[hsl(var(--primary))]">
            <Icon className="h-5 w-5" aria-hidden />
          </span>
        ) : null}
        <div className="min-w-0">
          <h1 className="truncate text-lg font-semibold text-[hsl(var(--foreground))]">{title}</h1>
          {subtitle ? (
            <p className="truncate text-xs uppercase tracking-wide text-[hsl(var(--muted-foreground))] [font-variant:small-caps]">{subtitle}</p>
          ) : null}
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        {actions}
        {primary ? (
          <button
            type="button"
            onClick={primary.onClick}
            disabled={primary.disabled}
            title={primary.title}
            className="inline-flex h-9 items-center gap-2 rounded-md bg-[hsl(var(--primary))] px-3 text-sm font-medium text-[hsl(var(--primary-foreground))] hover:opacity-90 disabled:opacity-50"
          >
            {PrimaryIcon ? <PrimaryIcon className="h-4 w-4" aria-hidden /> : null}
            {primary.label}
          </button>
        ) : null}
        {onSettings ? (
          <button
            type="button"
            className={ICON_BUTTON}
            onClick={onSettings}
            title={props.settingsTitle ?? t('shell.viewHeader.settings')}
            aria-label={props.settingsTitle ?? t('shell.viewHeader.settings')}
          >
            <Settings className="h-4 w-4" aria-hidden />
          </button>
        ) : null}
        {onReload ? (
          <button
            type="button"
            className={ICON_BUTTON}
            onClick={onReload}
            title={props.reloadTitle ?? t('shell.viewHeader.reload')}
            aria-label={props.reloadTitle ?? t('shell.viewHeader.reload')}
            aria-busy={loading || undefined}
          >
            <RefreshCw className={cn('h-4 w-4', loading && 'animate-spin')} aria-hidden />
          </button>
        ) : null}
        {onInfo ? (
          <button
            type="button"
            className={ICON_BUTTON}
            onClick={onInfo}
            title={infoTitle ?? t('shell.viewHeader.info')}
            aria-label={infoTitle ?? t('shell.viewHeader.info')}
          >
            <Info className="h-4 w-4" aria-hidden />
          </button>
        ) : null}
      </div>
    </header>
  );
}
