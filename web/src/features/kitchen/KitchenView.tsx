// The kueche area: its frame and its list from the service.
import { ChefHat } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { recipe } from './answers';
import type { CommandTarget } from '../../lib/shell/targets';

export type KitchenViewProps = { target: CommandTarget | null; onTargetConsumed: (found: boolean) => void };

export function KitchenView(props: KitchenViewProps) {
  const { t } = useTranslation();
  const targetId = props.target?.view === 'kueche' ? (props.target['recipeId'] ?? null) : null;
  return (
    <AreaListView
      area="kueche"
      Icon={ChefHat}
      title={t('shell.areas.kueche')}
      path="/api/kitchen/recipes"
      listKey="recipes"
      item={recipe}
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.category)}
      targetId={targetId}
      onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
    />
  );
}
