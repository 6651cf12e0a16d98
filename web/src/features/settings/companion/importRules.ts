// The rules of the companion section that need no screen: which error text a failure gets, the
// preview's status line, the size text and the reading of the list and of native answers.
import { detailCode } from '../../../lib/errors/errorCodes';

export const IMPORT_ERROR_CODES = [
  'unsupported_file_type',
  'package_too_large',
  'invalid_archive',
  'invalid_manifest',
  'unsupported_schema',
  'incompatible_app_version',
  'unknown_publisher',
  'signature_invalid',
  'file_hash_mismatch',
  'unsupported_content',
  'asset_contract_invalid',
  'companion_id_conflict',
  'package_version_conflict',
  'storage_unavailable',
  'install_failed',
  'companion_busy',
] as const;
export type ImportErrorCode = (typeof IMPORT_ERROR_CODES)[number];

const isImportCode = (value: unknown): value is ImportErrorCode => (IMPORT_ERROR_CODES as readonly unknown[]).includes(value);

const PACKAGE_CODES: Record<string, ImportErrorCode> = {
  package_invalid_extension: 'unsupported_file_type',
  package_archive_limit: 'package_too_large',
  package_invalid_archive: 'invalid_archive',
  package_unsafe_path: 'invalid_archive',
  package_duplicate_path: 'invalid_archive',
  package_invalid_manifest: 'invalid_manifest',
  package_invalid_metadata: 'invalid_manifest',
  package_invalid_theme: 'asset_contract_invalid',
  package_invalid_image: 'asset_contract_invalid',
  package_invalid_inventory: 'asset_contract_invalid',
  package_incompatible_app_version: 'incompatible_app_version',
  package_unknown_publisher: 'unknown_publisher',
  package_invalid_signature: 'signature_invalid',
  package_hash_mismatch: 'file_hash_mismatch',
  package_invalid_content: 'unsupported_content',
  package_unsupported_entry: 'unsupported_content',
};

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  try {
    return String(failure);
  } catch {
    return '';
  }
}

/** The screen's error code for a failure of the import commands, a switch or a service request. */
export function companionImportErrorCode(failure: unknown): ImportErrorCode {
  const text = failureText(failure).trim().toLowerCase();
  if (isImportCode(text)) return text;
  const mapped = PACKAGE_CODES[text];
  if (mapped) return mapped;
  if (text.includes('extension')) return 'unsupported_file_type';
  if (text.includes('signature')) return 'signature_invalid';
  const service = detailCode(failure);
  if (isImportCode(service)) return service;
  return 'install_failed';
}

export interface CompanionEntry {
  id: string;
  name: string;
  available: boolean;
  version: string;
  source: 'bundled' | 'imported';
  tagline?: string;
  voiceSample?: string;
  themeCount: number;
  portrait?: string;
  /** Its installation in the user's store is damaged. */
  damaged?: boolean;
}

const text = (value: unknown): string | undefined => (typeof value === 'string' && value.trim() ? value : undefined);

/** One list entry as the screen uses it; entries without an identifier or a name are left out. */
export function companionEntry(raw: unknown): CompanionEntry | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const record = raw as Record<string, unknown>;
  const id = text(record.id);
  const name = text(record.name);
  if (!id || !name) return null;
  const samples = Array.isArray(record.voice_samples) ? record.voice_samples : [];
  return {
    id,
    name,
    available: record.status === 'available',
    version: typeof record.version === 'string' ? record.version : '',
    source: record.source === 'bundled' ? 'bundled' : 'imported',
    tagline: text(record.tagline),
    voiceSample: text(samples[0]),
    themeCount: Array.isArray(record.themes) ? record.themes.length : 0,
    portrait: text(record.presentation_asset),
  };
}

export function companionEntries(answer: unknown): CompanionEntry[] {
  const list = answer && typeof answer === 'object' ? (answer as { companions?: unknown }).companions : undefined;
  if (!Array.isArray(list)) return [];
  return list.map(companionEntry).filter((entry): entry is CompanionEntry => entry !== null);
}

export interface CompanionPreview {
  handle: string;
  packageId?: string;
  companionId: string;
  version: string;
  archiveBytes: number;
  upgradeFromVersion: string | null;
  publisherName: string;
  name: string;
  themes: string[];
  locales: Record<string, { tagline?: string; voiceSamples?: string[] }>;
  cardDataUrl?: string;
}

export interface InstalledCompanion {
  companionId: string;
  version: string;
  alreadyInstalled: boolean;
}

const CARD_PREFIX = 'data:image/webp;base64,';

/** A preview from the pick command, or null when the answer is not one. */
export function readPreview(value: unknown): CompanionPreview | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const handle = text(raw.handle);
  const companionId = text(raw.companionId);
  const version = text(raw.version);
  if (!handle || !companionId || !version) return null;
  const locales: CompanionPreview['locales'] = {};
  if (raw.locales && typeof raw.locales === 'object' && !Array.isArray(raw.locales)) {
    for (const [tag, entry] of Object.entries(raw.locales as Record<string, unknown>)) {
      if (!entry || typeof entry !== 'object') continue;
      const tagline = (entry as { tagline?: unknown }).tagline;
      locales[tag] = { tagline: typeof tagline === 'string' ? tagline : undefined };
    }
  }
  const card = typeof raw.cardDataUrl === 'string' && raw.cardDataUrl.startsWith(CARD_PREFIX) ? raw.cardDataUrl : undefined;
  return {
    handle,
    packageId: text(raw.packageId),
    companionId,
    version,
    archiveBytes: typeof raw.archiveBytes === 'number' && Number.isFinite(raw.archiveBytes) && raw.archiveBytes >= 0 ? raw.archiveBytes : 0,
    upgradeFromVersion: text(raw.upgradeFromVersion) ?? null,
    publisherName: typeof raw.publisherName === 'string' ? raw.publisherName : '',
    name: typeof raw.name === 'string' ? raw.name : '',
    themes: Array.isArray(raw.themes) ? raw.themes.filter((theme): theme is string => typeof theme === 'string') : [],
    locales,
    cardDataUrl: card,
  };
}

export function readInstalled(value: unknown): InstalledCompanion | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const companionId = text(raw.companionId);
  if (!companionId || typeof raw.version !== 'string') return null;
  return { companionId, version: raw.version, alreadyInstalled: raw.alreadyInstalled === true };
}

export type PreviewStatus =
  | { key: 'statusRepair' }
  | { key: 'statusUpdate'; fromVersion: string }
  | { key: 'statusInstalled' }
  | { key: 'statusInstalledOther'; installedVersion: string }
  | { key: 'statusNew' };

/** `damaged`: the companions whose installation is damaged; importing one of them repairs it. */
export function previewStatus(preview: CompanionPreview, list: readonly CompanionEntry[], damaged: readonly string[] = []): PreviewStatus {
  if (damaged.includes(preview.companionId)) return { key: 'statusRepair' };
  if (preview.upgradeFromVersion) return { key: 'statusUpdate', fromVersion: preview.upgradeFromVersion };
  const installed = list.find((entry) => entry.available && entry.id === preview.companionId);
  if (!installed) return { key: 'statusNew' };
  return installed.version === preview.version ? { key: 'statusInstalled' } : { key: 'statusInstalledOther', installedVersion: installed.version };
}

/** The package size in whole megabytes (1,048,576 bytes) in the interface's number format. */
export function sizeText(bytes: number, language: 'de' | 'en'): string {
  return new Intl.NumberFormat(language === 'de' ? 'de-DE' : 'en-GB', {
    style: 'unit',
    unit: 'megabyte',
    maximumFractionDigits: 0,
  }).format(bytes / 1_048_576);
}

/** The preview's tagline in the interface language, else English, else German. */
export function previewTagline(preview: CompanionPreview, language: 'de' | 'en'): string | undefined {
  for (const tag of [language, 'en', 'de']) {
    const tagline = preview.locales[tag]?.tagline;
    if (tagline) return tagline;
  }
  return undefined;
}

/** The list with every damaged imported companion marked unavailable: it cannot be switched to. */
export function withDamage(entries: readonly CompanionEntry[], damaged: readonly string[]): CompanionEntry[] {
  return entries.map((entry) => (entry.source === 'imported' && damaged.includes(entry.id) ? { ...entry, available: false, damaged: true } : entry));
}
