// The news area: today's edition, the earlier days, adding a feed by address and the setting that
// lets the companion read along each morning.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Newspaper } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText, retryLoad } from '../../lib/area/AreaListView';
import { AreaLoadError } from '../../lib/area/AreaLoadError';
import { errorMessage } from '../../lib/errors/errorCodes';
import { apiGet, apiPatch, apiPost } from '../../lib/service';
import { shaped } from '../../lib/service/answerShape';
import type { SettingsTarget } from '../../lib/shell/targets';
import { newsCard, newsDays, readAlongSetting } from './answers';

export type QuarridelProps = { onOpenSettings?: (target: SettingsTarget) => void };

export function Quarridel(props: QuarridelProps) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const days = useQuery({
    queryKey: ['quarridel', 'days'],
    queryFn: () => apiGet('/api/quarridel/days').then(shaped(newsDays, 'GET /api/quarridel/days')),
    retry: retryLoad,
  });
  // Below the settings record's key, so that a change of the settings anywhere reloads it.
  const settings = useQuery({
    queryKey: ['settings', 'quarridel-read-along'],
    queryFn: () => apiGet('/settings').then(shaped(readAlongSetting, 'GET /settings')),
    retry: retryLoad,
  });
  const [url, setUrl] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const readAlong = settings.data?.quarridel_read_along === true;
  return (
    <AreaListView
      area="quarridel"
      Icon={Newspaper}
      title={t('shell.areas.quarridel')}
      path="/api/quarridel/today"
      listKey="cards"
      item={newsCard}
      idOf={(item) => itemText(item.id)}
      titleOf={(item) => itemText(item.title)}
      detailOf={(item) => itemText(item.source)}
      onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'profile' }) : undefined}
    >
      <form
        className="mb-3 flex flex-wrap items-center gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          setMessage(null);
          apiPost('/api/quarridel/feeds', { url: url.trim() })
            .then(() => {
              setUrl('');
              setMessage(t('shell.news.feedAdded'));
              return queryClient.invalidateQueries({ queryKey: ['area-list', 'quarridel'] });
            })
            .catch((failure) => setMessage(errorMessage(failure, t('errors.generic'))));
        }}
      >
        <input
          className="min-w-48 flex-1 rounded-md border border-[hsl(var(--input))] bg-[hsl(var(--background))] px-2 py-1 text-sm"
          aria-label={t('shell.news.feedUrl')}
          placeholder="https://"
          value={url}
          onChange={(event) => setUrl(event.target.value)}
        />
        <button type="submit" disabled={!url.trim()} className="rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm disabled:opacity-50">
          {t('shell.news.addFeed')}
        </button>
        {message ? (
          <p role="status" className="w-full text-xs text-[hsl(var(--muted-foreground))]">
            {message}
          </p>
        ) : null}
      </form>
      <label className="mb-3 flex items-center gap-2 text-sm">
        <input
          type="checkbox"
          checked={readAlong}
          disabled={!settings.isSuccess}
          onChange={(event) =>
            void apiPatch('/settings', { quarridel_read_along: event.target.checked })
              .then(() => queryClient.invalidateQueries({ queryKey: ['settings'] }))
              .catch((failure) => setMessage(errorMessage(failure, t('errors.generic'))))
          }
        />
        {t('shell.news.readAlong')}
      </label>
      {settings.isError ? <AreaLoadError error={settings.error} onRetry={() => void settings.refetch()} /> : null}
      {days.isError ? <AreaLoadError error={days.error} onRetry={() => void days.refetch()} /> : null}
      {days.data?.days.length ? (
        <p className="mb-3 text-xs text-[hsl(var(--muted-foreground))]">
          {t('shell.news.days')}: {days.data.days.join(' · ')}
        </p>
      ) : null}
    </AreaListView>
  );
}
