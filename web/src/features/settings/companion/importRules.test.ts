import { describe, expect, it } from 'vitest';
import { ServiceRequestError } from '../../../lib/service/client';
import {
  companionEntries,
  companionImportErrorCode,
  previewStatus,
  previewTagline,
  readPreview,
  sizeText,
  withDamage,
  type CompanionPreview,
} from './importRules';

const serviceFailure = (code: string) => new ServiceRequestError('POST', '/x', 409, { detail: { code } });

describe('companionImportErrorCode', () => {
  it.each<[string, unknown, string]>([
    ['a screen code as it stands', 'signature_invalid', 'signature_invalid'],
    ['a screen code in an error, padded and upper-case', new Error('  COMPANION_ID_CONFLICT '), 'companion_id_conflict'],
    ['the switch refused while a turn runs', new Error('companion_busy'), 'companion_busy'],
    ['bad extension', 'PACKAGE_INVALID_EXTENSION', 'unsupported_file_type'],
    ['over a limit', 'PACKAGE_ARCHIVE_LIMIT', 'package_too_large'],
    ['broken archive', 'PACKAGE_INVALID_ARCHIVE', 'invalid_archive'],
    ['unsafe path', 'PACKAGE_UNSAFE_PATH', 'invalid_archive'],
    ['duplicate path', 'PACKAGE_DUPLICATE_PATH', 'invalid_archive'],
    ['manifest', 'PACKAGE_INVALID_MANIFEST', 'invalid_manifest'],
    ['metadata', 'PACKAGE_INVALID_METADATA', 'invalid_manifest'],
    ['theme', 'PACKAGE_INVALID_THEME', 'asset_contract_invalid'],
    ['image', 'PACKAGE_INVALID_IMAGE', 'asset_contract_invalid'],
    ['inventory', 'PACKAGE_INVALID_INVENTORY', 'asset_contract_invalid'],
    ['app version', 'PACKAGE_INCOMPATIBLE_APP_VERSION', 'incompatible_app_version'],
    ['publisher', 'PACKAGE_UNKNOWN_PUBLISHER', 'unknown_publisher'],
    ['signature', 'PACKAGE_INVALID_SIGNATURE', 'signature_invalid'],
    ['hash', 'PACKAGE_HASH_MISMATCH', 'file_hash_mismatch'],
    ['content', 'PACKAGE_INVALID_CONTENT', 'unsupported_content'],
    ['entry', 'PACKAGE_UNSUPPORTED_ENTRY', 'unsupported_content'],
    ['any text naming the extension', 'wrong file Extension', 'unsupported_file_type'],
    ['any text naming the signature', new Error('bad signature somewhere'), 'signature_invalid'],
    ['a service code in the body', serviceFailure('package_version_conflict'), 'package_version_conflict'],
    ['a service code not of this screen', serviceFailure('storage.full'), 'install_failed'],
    ['no native side', new Error('native_import_unavailable'), 'install_failed'],
    ['a handle used up', 'COMPANION_PREVIEW_NOT_FOUND', 'install_failed'],
    ['upper-case store code', 'COMPANION_THEME_INVENTORY_CONFLICT', 'install_failed'],
    ['maintenance', 'maintenance_active', 'install_failed'],
    ['nothing', undefined, 'install_failed'],
    ['an object with a message', { message: 'PACKAGE_HASH_MISMATCH' }, 'file_hash_mismatch'],
  ])('%s', (_name, failure, code) => {
    expect(companionImportErrorCode(failure)).toBe(code);
  });
});

const preview = (over: Partial<CompanionPreview> = {}): CompanionPreview => ({
  handle: 'preview-1',
  companionId: 'c1',
  version: '0.9.0',
  archiveBytes: 0,
  upgradeFromVersion: null,
  publisherName: 'Tamsu',
  name: 'Dorune',
  themes: ['standard'],
  locales: {},
  ...over,
});

describe('the preview', () => {
  const entry = (id: string, version: string, status = 'available') => ({ id, name: id, version, status });
  it.each<[string, Partial<CompanionPreview>, unknown[], string[], unknown]>([
    ['an upgrade wins over the list', { upgradeFromVersion: '0.8.0' }, [entry('c1', '0.9.0')], [], { key: 'statusUpdate', fromVersion: '0.8.0' }],
    ['installed in the same version', {}, [entry('c1', '0.9.0')], [], { key: 'statusInstalled' }],
    ['installed in another version', {}, [entry('c1', '1.0.0')], [], { key: 'statusInstalledOther', installedVersion: '1.0.0' }],
    ['listed but not available', {}, [entry('c1', '0.9.0', 'disabled')], [], { key: 'statusNew' }],
    ['not listed', {}, [entry('c2', '0.9.0')], [], { key: 'statusNew' }],
    ['a damaged installation is repaired, even in the same version', {}, [entry('c1', '0.9.0')], ['c1'], { key: 'statusRepair' }],
    ['another companion is damaged', {}, [entry('c1', '0.9.0')], ['c2'], { key: 'statusInstalled' }],
  ])('status: %s', (_name, over, list, damaged, status) => {
    expect(previewStatus(preview(over), companionEntries({ companions: list }), damaged)).toEqual(status);
  });

  it('cannot switch to a damaged import, while a shipped companion of that id stays usable', () => {
    const list = companionEntries({
      companions: [
        { ...entry('c1', '1.0.0'), source: 'imported' },
        { ...entry('c2', '0.8.0'), source: 'bundled' },
        { ...entry('c3', '1.0.0'), source: 'imported' },
      ],
    });
    expect(withDamage(list, ['c1', 'c2']).map((e) => [e.id, e.available, e.damaged ?? false])).toEqual([
      ['c1', false, true],
      ['c2', true, false],
      ['c3', true, false],
    ]);
  });

  it('reads the size in whole megabytes in the interface language', () => {
    expect(sizeText(3 * 1_048_576 + 600_000, 'en')).toBe('4 MB');
    expect(sizeText(1234 * 1_048_576, 'de')).toBe('1.234 MB');
    expect(sizeText(1234 * 1_048_576, 'en')).toBe('1,234 MB');
  });

  it('takes the tagline of the interface language, else English, else German', () => {
    const locales = { de: { tagline: 'Hallo' }, en: { tagline: 'Hello' } };
    expect(previewTagline(preview({ locales }), 'de')).toBe('Hallo');
    expect(previewTagline(preview({ locales: { de: locales.de } }), 'en')).toBe('Hallo');
    expect(previewTagline(preview({ locales: { fr: { tagline: 'Salut' } } }), 'en')).toBeUndefined();
  });

  it('accepts a native answer only with its handle, companion and version, and a card only as a WebP data address', () => {
    expect(readPreview({ handle: 'preview-1', companionId: 'c1' })).toBeNull();
    expect(readPreview('preview-1')).toBeNull();
    const read = readPreview({
      handle: 'preview-1',
      companionId: 'c1',
      version: '1.0.0',
      upgradeFromVersion: '',
      cardDataUrl: 'javascript:alert(1)',
      archiveBytes: -4,
    });
    expect(read).toMatchObject({ upgradeFromVersion: null, cardDataUrl: undefined, archiveBytes: 0 });
    expect(readPreview({ handle: 'h', companionId: 'c', version: '1', cardDataUrl: 'data:image/webp;base64,AAAA' })?.cardDataUrl).toBe(
      'data:image/webp;base64,AAAA',
    );
  });
});

describe('the list', () => {
  it('reads missing fields the safe way and leaves out entries without identity', () => {
    expect(
      companionEntries({
        companions: [
          { id: 'a', name: 'A' },
          { id: 'b' },
          null,
          { id: 'c', name: 'C', status: 'available', source: 'bundled', voice_samples: ['Hi', 'Yo'], themes: [{}, {}] },
        ],
      }),
    ).toEqual([
      { id: 'a', name: 'A', available: false, version: '', source: 'imported', tagline: undefined, voiceSample: undefined, themeCount: 0, portrait: undefined },
      { id: 'c', name: 'C', available: true, version: '', source: 'bundled', tagline: undefined, voiceSample: 'Hi', themeCount: 2, portrait: undefined },
    ]);
    expect(companionEntries({})).toEqual([]);
  });
});
