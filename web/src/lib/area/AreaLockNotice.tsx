// The panel an area shows when the current model setup locks it.
import { useTranslation } from 'react-i18next';
import type { AreaStatus } from './modelStatus';
import { ModelNotice } from './ModelNotice';

const ROLE_REASONS = new Set(['needs_key', 'needs_provider']);

export function AreaLockNotice({ area, availability, onChangeModel }: { area: string; availability: AreaStatus | undefined; onChangeModel?: () => void }) {
  const { t } = useTranslation();
  if (availability?.state !== 'locked') return null;
  const reason = availability.reason ?? '';
  const byRole = ROLE_REASONS.has(reason);
  return (
    <div data-testid="area-lock-notice">
      <ModelNotice
        variant="locked"
        size="panel"
        title={byRole ? t(`shell.roleUnavailable.${reason}.title`) : t('shell.modelNotice.locked.areaTitle', { area: t(`shell.areas.${area}`) })}
        description={
          byRole ? t(`shell.roleUnavailable.${reason}.body`) : `${t(`shell.modelNotice.locked.areaReason.${area}`)} ${t('shell.modelNotice.locked.areaFooter')}`
        }
        actionLabel={onChangeModel ? t('shell.modelNotice.actions.changeModel') : undefined}
        onAction={onChangeModel}
      />
    </div>
  );
}
