// What a backup would hold, or what a verified archive would bring back.
import { useTranslation } from 'react-i18next';
import type { BackupPreview } from './status';
import { categoryKey, exclusionKey, formatCount, formatDate, formatMegabytes, scopeClassKey } from './format';

function Row({ term, children, testId }: { term: string; children: React.ReactNode; testId?: string }) {
  return (
    <div className="flex flex-wrap gap-x-2" data-testid={testId}>
      <dt className="font-medium">{term}</dt>
      <dd className="text-[hsl(var(--muted-foreground))]">{children}</dd>
    </div>
  );
}

function joined(items: string[], key: (name: string) => string, t: (key: string) => string, none: string): string {
  return items.length === 0 ? none : items.map((item) => t(key(item))).join(', ');
}

export function PreviewDetails({ preview, kind }: { preview: BackupPreview; kind: 'backup' | 'restore' }) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const none = t('backup.none');
  const size = t('backup.size', {
    formattedBytes: formatMegabytes(preview.counts.bytes, language),
    formattedFiles: formatCount(preview.counts.files, language),
  });
  return (
    <dl className="flex flex-col gap-1 text-sm" data-testid={`backup-details-${kind}`}>
      <Row term={t('backup.scope')}>{joined(preview.scope, scopeClassKey, t, none)}</Row>
      <div data-testid="backup-size">{size}</div>
      {kind === 'restore' ? (
        <>
          <div>{t('backup.version', { appVersion: preview.app_version, formattedVersion: formatCount(preview.format_version, language) })}</div>
          {preview.created_at ? <div>{t('backup.archiveDate', { formattedDate: formatDate(preview.created_at, language) })}</div> : null}
          <div>{t('backup.managedVault', { path: preview.managed_vault || none })}</div>
          <Row term={t('backup.reconnect')}>{joined(preview.reconnect_categories ?? [], categoryKey, t, none)}</Row>
          <Row term={t('backup.models')}>{joined(preview.reacquire_categories, categoryKey, t, none)}</Row>
          <div className="font-medium text-[hsl(var(--destructive))]">{t('backup.replaceWarning')}</div>
        </>
      ) : (
        <>
          <div>{preview.vault_display ? t('backup.vault', { path: preview.vault_display }) : t('backup.noVault')}</div>
          {preview.estimated_bytes !== undefined && preview.required_free_bytes !== undefined ? (
            <div data-testid="backup-space">
              {preview.available_work_bytes !== undefined
                ? t('backup.space', {
                    formattedEstimate: formatMegabytes(preview.estimated_bytes, language),
                    formattedRequired: formatMegabytes(preview.required_free_bytes, language),
                    formattedAvailable: formatMegabytes(preview.available_work_bytes, language),
                  })
                : t('backup.spaceWithoutAvailable', {
                    formattedEstimate: formatMegabytes(preview.estimated_bytes, language),
                    formattedRequired: formatMegabytes(preview.required_free_bytes, language),
                  })}
            </div>
          ) : null}
        </>
      )}
      <Row term={t('backup.excluded')}>{joined(preview.exclusions, exclusionKey, t, none)}</Row>
      <div className="text-xs text-[hsl(var(--muted-foreground))]">{t('backup.limits')}</div>
    </dl>
  );
}
