// The learning area: its frame and its list from the service.
import { GraduationCap } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { course } from './answers';
import { AreaListView, itemText } from '../../lib/area/AreaListView';

export type LearningProps = Record<string, never>;

export function Learning(_props: LearningProps) {
  const { t } = useTranslation();
  return (
    <AreaListView
      area="learning"
      Icon={GraduationCap}
      title={t('shell.areas.learning')}
      path="/api/learning/courses"
      listKey="courses"
      item={course}
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.progress)}
    />
  );
}
