// The merrowan area: its frame and its list from the service.
import { Library } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaIntro } from '../../lib/shell/AreaIntroDialog';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { mediaItem } from './answers';
import type { CommandTarget } from '../../lib/shell/targets';

export type MerrowanV2Props = { target: CommandTarget | null; onTargetConsumed: (found: boolean) => void };

export function MerrowanV2(props: MerrowanV2Props) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'merrowan' ? (props.target['itemId'] ?? null) : null;
  // This area brings its own introduction, with the header's information button.
  return (
    <AreaIntro areaKey="merrowan" areaLabel={t('shell.areas.merrowan')}>
      <AreaListView
        area="merrowan"
        Icon={Library}
        title={t('shell.areas.merrowan')}
        path="/api/media/items"
        listKey="items"
        item={mediaItem}
        idOf={(item) => itemText(item.id)}
        titleOf={(item) => itemText(item.title)}
        detailOf={(item) => itemText(item.category)}
        targetId={targetId}
        onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
      />
    </AreaIntro>
  );
}
