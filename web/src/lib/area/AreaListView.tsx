// The least an area shows: its frame and the list of its items from the service, with the
// pending open-target looked up in that list.
import { useQuery } from '@tanstack/react-query';
import type { LucideIcon } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { apiGet } from '../service';
import { AnswerShapeError, type Check, isRecord, obj, optList, shaped } from '../service/answerShape';
import { parseProviderFailure } from '../errors/errorCodes';
import { ProviderFailureNotice } from '../errors/ProviderFailureNotice';
import { cn } from '../ui/cn';
import { AreaHeader } from './AreaHeader';
import { AreaLoadError } from './AreaLoadError';

export type ListItem = Record<string, unknown>;

export interface AreaListViewProps {
  area: string;
  Icon: LucideIcon;
  title: string;
  /** Service path and the key of the list in its answer. */
  path: string;
  query?: Record<string, string>;
  listKey: string;
  /** Checks each item of the list; an answer out of shape shows the area's load error. */
  item?: Check<ListItem>;
  idOf: (item: ListItem) => string;
  titleOf: (item: ListItem) => string;
  detailOf?: (item: ListItem) => string | undefined;
  /** The item a pending target names, or null when the target is not for a list item. */
  targetId?: string | null;
  onTargetConsumed?: (found: boolean) => void;
  onOpenSettings?: () => void;
  /** Makes the items choosable. */
  onSelect?: (id: string) => void;
  /** Shows only the items whose title holds this text (any case). */
  filter?: string;
  actions?: ReactNode;
  children?: ReactNode;
}

/** How often a failed load is tried again by itself: a provider failure or an answer out of shape
 * would only fail the same way again; anything else gets one more try. */
export function retryLoad(count: number, error: unknown): boolean {
  return count < 1 && !(error instanceof AnswerShapeError) && !parseProviderFailure(error);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

export function AreaListView(props: AreaListViewProps) {
  const { t } = useTranslation();
  const { area, path, query, listKey, idOf, titleOf, detailOf, targetId, onTargetConsumed } = props;
  const check = props.item;
  const result = useQuery({
    queryKey: ['area-list', area, path, query ?? null],
    queryFn: (): Promise<Record<string, unknown>> =>
      check ? apiGet(path, query).then(shaped(obj({ [listKey]: optList(check) }), `GET ${path}`)) : apiGet<Record<string, unknown>>(path, query),
    retry: retryLoad,
  });
  const listed = result.data?.[listKey];
  // Without a check, what is not an item is left out rather than drawn.
  const all: ListItem[] = useMemo(() => (Array.isArray(listed) ? listed.filter(isRecord) : []), [listed]);
  const needle = props.filter?.trim().toLowerCase() ?? '';
  const items = needle ? all.filter((item) => titleOf(item).toLowerCase().includes(needle)) : all;
  const selectedRef = useRef<HTMLLIElement | null>(null);

  // A pending target is answered once the list has settled.
  const answered = useRef<string | null>(null);
  // The item a target opened stays marked after the shell has dropped the target.
  const [selected, setSelected] = useState<string | null>(null);
  useEffect(() => {
    if (!targetId || !onTargetConsumed || answered.current === targetId) return;
    if (result.isPending) return;
    answered.current = targetId;
    const found = result.isSuccess && all.some((item) => idOf(item) === targetId);
    if (found) setSelected(targetId);
    onTargetConsumed(found);
  }, [targetId, onTargetConsumed, result.isPending, result.isSuccess, all, idOf]);

  useEffect(() => {
    if (selected) selectedRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);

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
        ) : result.isError && parseProviderFailure(result.error) ? (
          <ProviderFailureNotice failure={parseProviderFailure(result.error)!} onRetry={() => void result.refetch()} />
        ) : result.isError ? (
          <AreaLoadError error={result.error} onRetry={() => void result.refetch()} />
        ) : items.length === 0 ? (
          <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('shell.areaList.empty')}</p>
        ) : (
          <ul className="flex flex-col gap-2" data-testid={`area-${area}-list`}>
            {items.map((item, index) => {
              const id = idOf(item) || String(index);
              const isSelected = id === (targetId ?? selected);
              const detail = detailOf?.(item);
              return (
                <li
                  key={id}
                  ref={isSelected ? selectedRef : undefined}
                  aria-current={isSelected || undefined}
                  className={cn(
                    'rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--card))] px-3 py-2',
                    isSelected && 'ring-2 ring-[hsl(var(--ring))]',
                  )}
                >
                  {props.onSelect ? (
                    <button
                      type="button"
                      className="text-left text-sm font-medium text-[hsl(var(--card-foreground))] hover:underline"
                      onClick={() => props.onSelect?.(id)}
                    >
                      {titleOf(item) || text(item.id)}
                    </button>
                  ) : (
                    <p className="text-sm font-medium text-[hsl(var(--card-foreground))]">{titleOf(item) || text(item.id)}</p>
                  )}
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
