// The Ulko area's place in the shell: its frame until the capture panel and documents move in.
import { Mic } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaHeader } from '../../lib/area/AreaHeader';
import type { NavigationGuard } from '../../lib/shell/navigation';
import type { CommandTarget } from '../../lib/shell/targets';

export interface UlkoViewProps {
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
  onNavigationGuardChange: (guard: NavigationGuard | null) => void;
}

export function UlkoView(_props: UlkoViewProps) {
  const { t } = useTranslation();
  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="area-ulko" aria-label={t('shell.areas.ulko')}>
      <AreaHeader Icon={Mic} title={t('shell.areas.ulko')} />
    </section>
  );
}
