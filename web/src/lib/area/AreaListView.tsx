// The least an area shows: its frame and the list of its items from the service, with the
// pending open-target looked up in that list.
import { useQuery } from '@tanstack/react-query';
import type { LucideIcon } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { apiGet } from '../service';
import { errorMessage } from '../errors/errorCodes';
import { cn } from '../ui/cn';
import { AreaHeader } from './AreaHeader';

export type ListItem = Record<string, unknown>;

export interface AreaListViewProps {
  area: string;
  Icon: LucideIcon;
  title: string;
  /** Service path and the key of the list in its answer. */
  path: string;
  query?: Record<string, string>;
  listKey: string;
  idOf: (item: ListItem) => string;
  titleOf: (item: ListItem) => string;
  detailOf?: (item: ListItem) => string | undefined;
  /** The item a pending target names, or null when the target is not for a list item. */
  targetId?: string | null;
  onTargetConsumed?: (found: boolean) => void;
  onOpenSettings?: () => void;
  actions?: ReactNode;
  children?: ReactNode;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

export function AreaListView(props: AreaListViewProps) {
  const { t } = useTranslation();
  const { area, path, query, listKey, idOf, titleOf, detailOf, targetId, onTargetConsumed } = props;
  const result = useQuery({
    queryKey: ['area-list', area, path, query ?? null],
    queryFn: () => apiGet<Record<string, unknown>>(path, query),
  });
  const items: ListItem[] = Array.isArray(result.data?.[listKey]) ? (result.data![listKey] as ListItem[]) : [];
  const selectedRef = useRef<HTMLLIElement | null>(null);

  // A pending target is answered once the list has settled.
  const answered = useRef<string | null>(null);
  useEffect(() => {
    if (!targetId || !onTargetConsumed || answered.current === targetId) return;
    if (result.isPending) return;
    answered.current = targetId;
    const found = result.isSuccess && items.some((item) => idOf(item) === targetId);
    onTargetConsumed(found);
    if (found) selectedRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [targetId, onTargetConsumed, result.isPending, result.isSuccess, items, idOf]);

  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid={`area-${area}`} aria-label={props.title}>
      <AreaHeader
        Icon={props.Icon}
        title={props.title}
        onReload={() => void result.refetch()}
        loading={result.isFetching}
        onSettings={props.onOpenSettings}
        actions={props.actions}
      />
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {props.children}
        {result.isPending ? (
          <p className="text-sm text-[hsl(var(--muted-foreground))]" role="status">
            {t('shell.areaList.loading')}
          </p>
        ) : result.isError ? (
          <p className="text-sm text-[hsl(var(--destructive))]" role="alert">
            {t('shell.areaList.error', { message: errorMessage(result.error, t('errors.generic')) })}
          </p>
        ) : items.length === 0 ? (
          <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.areaList.empty')}</p>
        ) : (
          <ul className="flex flex-col gap-2" data-testid={`area-${area}-list`}>
            {items.map((item, index) => {
              const id = idOf(item) || String(index);
              const selected = targetId != null && id === targetId;
              const detail = detailOf?.(item);
              return (
                <li
                  key={id}
                  ref={selected ? selectedRef : undefined}
                  aria-current={selected || undefined}
                  className={cn(
                    'rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--card))] px-3 py-2',
                    selected && 'ring-2 ring-[hsl(var(--ring))]',
                  )}
                >
                  <p className="text-sm font-medium text-[hsl(var(--card-foreground))]">{titleOf(item) || text(item.id)}</p>
                  {detail ? <p className="text-xs text-[hsl(var(--muted-foreground))]">{detail}</p> : null}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </section>
  );
}

export const itemText = text;
