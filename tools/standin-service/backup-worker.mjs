// Stand-in backup worker: what `orvel-sidecar --backup-worker` does for the desktop application.
//
// One JSON request on stdin, one JSON reply on stdout ({protocol_version: 1, operation_id, action,
// ok: true, ...} or {..., ok: false, error_code} with exit status 1). It works on real files:
//   describe_runtime  answers supported_schema 3
//   inventory         walks roots.data, writes <work>/inventory.json ({roots: {data, vault}, files})
//                     and answers its SHA-256, the counts and a preview; roots.vault in the file is
//                     "managed-vault" when that folder exists in the data root, else null
//   snapshot          writes <work>/payload.tar, a tar of roots.data (plus "ui-preferences.json"
//                     when the request carries ui_preferences), and answers its SHA-256; the
//                     request's writer_stop_generation must be its generation
//   verify            hashes <work>/decrypted.tar (verified_sha256) and answers the archive's
//                     preview: its counts, and as created_at the newest modification time in it
//   prepare_restore   extracts <work>/decrypted.tar into restore_layout.data in one pass (the tar
//                     must hash to verified_sha256) and answers the tree digest as prepared_sha256
//                     (reconnect_categories [], ui_preferences taken out
//                     of the tar's "ui-preferences.json" when present, else null)
//   inventory, snapshot and prepare_restore answer "cancelled" when <work>/cancel exists
//   verify_prepared   recomputes the tree digest of roots.data; "prepared_tree_changed" when it
//                     differs from prepared_sha256
//   recovery_check, prepare_recovery       check their generations and answer ok
//   resume_reconcile  answers resume_receipt {receipt_sha256, resume_at, generation}
//   finish_recovery   requires the receipt back
// The tree digest: SHA-256 over "<relative path>\0<file SHA-256 hex>\n" for every regular file,
// paths sorted bytewise.
//
// The application runs the worker with a cleared environment, so its switches come from a file:
// "backup-worker-scenario" beside the program the application started (the orvel-sidecar link),
// or ORVEL_STANDIN_SCENARIO when run by hand. Comma-separated, "name=value" where needed:
//   error=CODE            every action fails with that error_code (exit status 1)
//   exit=N                exit status N with an ok reply
//   stderr                one line on stderr, reply still ok
//   stdout-bytes=N        the reply padded with blanks to N bytes of stdout
//   stderr-bytes=N        N bytes on stderr
//   hang                  never answers (until killed)
//   hang-after            does the action's work, then never answers; ends once the application
//                         that started it is gone (a test kills the application meanwhile)
//   echo-env              the reply carries "environment": what the worker was started with
//   wrong-operation       the reply names another operation
//   wrong-protocol        the reply carries protocol_version 2
//   no-action             the reply has no "action"
//   not-json              stdout is not JSON
//   schema=VALUE          describe_runtime answers VALUE (raw JSON text, e.g. 3.0 or -1)
//   until-cancel          waits for the file "cancel" in roots.work, then answers ok; while it
//                         waits, the file "worker-waiting" in roots.work names the action
//   estimated-bytes=N     the preview's estimated_bytes is N ("none": the key is left out)
//   payload-sha256=TEXT   snapshot answers TEXT as payload_sha256 ("none": the key is left out)
//   verified-sha256=TEXT  verify answers TEXT as verified_sha256 ("none": the key is left out)
//   prepared-sha256=TEXT  prepare_restore answers TEXT as prepared_sha256 ("none": left out)
//   tree-unchecked        verify_prepared answers ok without looking at the tree
//   only=ACTION           the switches apply to that action only
import { createHash, randomUUID } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { createReadStream, existsSync, lstatSync, mkdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { FileError, combine, extractTar, hashFile, listFiles, treeDigest } from './backup-worker-files.mjs';
import { readJsonLimited, readLimited } from './limited-read.mjs';

const ACTIONS = new Set([
  'describe_runtime',
  'inventory',
  'snapshot',
  'verify',
  'prepare_restore',
  'verify_prepared',
  'recovery_check',
  'prepare_recovery',
  'resume_reconcile',
  'finish_recovery',
]);

const UI_PREFERENCES = 'ui-preferences.json';
const RAW_SCHEMA = '\u0000raw-schema\u0000';

function parseSwitches(text) {
  const switches = new Map();
  for (const part of (text ?? '').split(',')) {
    const item = part.trim();
    if (!item) continue;
    const eq = item.indexOf('=');
    if (eq < 0) switches.set(item, true);
    else switches.set(item.slice(0, eq).trim(), item.slice(eq + 1).trim());
  }
  return switches;
}

function loadSwitches() {
  const invokedAs = process.env.ORVEL_STANDIN_INVOKED_AS;
  if (invokedAs) {
    const file = join(dirname(invokedAs), 'backup-worker-scenario');
    if (existsSync(file)) return parseSwitches(readLimited(file));
  }
  return parseSwitches(process.env.ORVEL_STANDIN_SCENARIO);
}

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class WorkerError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

function requireDirectory(path) {
  if (typeof path !== 'string' || !existsSync(path) || !lstatSync(path).isDirectory()) {
    throw new WorkerError('root_unavailable');
  }
}

function tar(args) {
  const result = spawnSync('tar', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  if (result.status !== 0) throw new WorkerError('tar_failed');
}

// The SHA-256 of a file, read in large pieces: the payload may be large.
function fileSha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path, { highWaterMark: 1 << 20 })
      .on('data', (piece) => hash.update(piece))
      .on('end', () => resolve(hash.digest('hex')))
      .on('error', () => reject(new WorkerError('payload_hash_failed')));
  });
}

function preview(request, counts, switches) {
  const out = {
    app_version: request.build?.app_version ?? null,
    build_revision: request.build?.revision ?? null,
    format_version: 1,
    scope: ['data_root'],
    exclusions: [],
    reacquire_categories: [],
    counts,
    estimated_bytes: counts.bytes,
  };
  const estimate = switches.get('estimated-bytes');
  if (estimate === 'none') delete out.estimated_bytes;
  else if (typeof estimate === 'string') out.estimated_bytes = Number(estimate);
  return out;
}

// What the decrypted archive holds, read from its listing.
function archivePreview(request, input) {
  const listing = spawnSync('tar', ['--list', '--verbose', '--full-time', '--utc', '--file', input], {
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  if (listing.status !== 0) throw new WorkerError('tar_failed');
  let files = 0;
  let bytes = 0;
  let newest = null;
  for (const line of listing.stdout.split('\n')) {
    const entry = /^(\S+)\s+\S+\s+(\d+)\s+(\d{4}-\d{2}-\d{2})\s+(\d{2}:\d{2}:\d{2})\s+(.*)$/.exec(line);
    if (!entry || entry[5] === UI_PREFERENCES) continue;
    const stamp = `${entry[3]}T${entry[4]}Z`;
    if (newest === null || stamp > newest) newest = stamp;
    if (!entry[1].startsWith('-')) continue;
    files += 1;
    bytes += Number(entry[2]);
  }
  const out = preview(request, { files, bytes }, new Map([['estimated-bytes', 'none']]));
  if (newest !== null) out.created_at = newest;
  return out;
}

// A digest of the reply replaced as a switch says ("none": left out).
function forceDigest(reply, key, forced) {
  if (forced === 'none') delete reply[key];
  else if (typeof forced === 'string') reply[key] = forced;
  return reply;
}

function expectGeneration(request, key, value) {
  if (request[key] !== value) throw new WorkerError('generation_mismatch');
}

async function perform(request, switches) {
  const { roots = {} } = request;
  const work = roots.work;
  requireDirectory(work);
  if (['inventory', 'snapshot', 'prepare_restore'].includes(request.action) && existsSync(join(work, 'cancel'))) {
    throw new WorkerError('cancelled');
  }
  switch (request.action) {
    case 'describe_runtime': {
      // A raw value is spliced into the reply text, so that 3.0 stays a float.
      return { supported_schema: typeof switches.get('schema') === 'string' ? RAW_SCHEMA : 3 };
    }
    case 'inventory': {
      requireDirectory(roots.data);
      const listed = listFiles(roots.data);
      const files = listed.map(({ path }) => path);
      const bytes = listed.reduce((sum, { size }) => sum + size, 0);
      const vault = existsSync(join(roots.data, 'managed-vault')) ? 'managed-vault' : null;
      const text = JSON.stringify({ roots: { data: roots.data, vault }, files });
      writeFileSync(join(work, 'inventory.json'), text, { mode: 0o600 });
      const counts = { files: files.length, bytes };
      return {
        inventory_sha256: sha256(text),
        completed_files: files.length,
        completed_bytes: bytes,
        preview: preview(request, counts, switches),
      };
    }
    case 'snapshot': {
      expectGeneration(request, 'writer_stop_generation', request.generation);
      requireDirectory(roots.data);
      const listed = listFiles(roots.data);
      const files = listed.length;
      const bytes = listed.reduce((sum, { size }) => sum + size, 0);
      const args = ['--sort=name', '--directory', roots.data, '.'];
      const withPreferences = request.ui_preferences !== undefined;
      if (withPreferences) {
        writeFileSync(join(work, UI_PREFERENCES), JSON.stringify(request.ui_preferences), { mode: 0o600 });
        args.push('--directory', work, UI_PREFERENCES);
      }
      const payload = join(work, 'payload.tar');
      try {
        tar(['--create', '--file', payload, ...args]);
      } finally {
        if (withPreferences) unlinkSync(join(work, UI_PREFERENCES));
      }
      const digest = await fileSha256(payload);
      const reply = {
        payload_sha256: digest,
        completed_files: files,
        completed_bytes: bytes,
        preview: preview(request, { files, bytes }, switches),
      };
      const forcedDigest = switches.get('payload-sha256');
      if (forcedDigest === 'none') delete reply.payload_sha256;
      else if (typeof forcedDigest === 'string') reply.payload_sha256 = forcedDigest;
      return reply;
    }
    case 'verify': {
      const input = join(work, 'decrypted.tar');
      if (!existsSync(input)) throw new WorkerError('artifact_missing');
      const preview = archivePreview(request, input);
      const reply = {
        verified_sha256: hashFile(input).digest,
        completed_files: preview.counts.files,
        completed_bytes: preview.counts.bytes,
        preview,
      };
      return forceDigest(reply, 'verified_sha256', switches.get('verified-sha256'));
    }
    case 'prepare_restore': {
      const input = join(work, 'decrypted.tar');
      if (!existsSync(input)) throw new WorkerError('artifact_missing');
      const target = request.restore_layout?.data;
      if (typeof target !== 'string') throw new WorkerError('invalid_layout');
      mkdirSync(target, { recursive: true, mode: 0o700 });
      // One pass over the tar: extracted, and hashed whole and file by file on the way; a tar
      // that is not the verified one fails once it has been read.
      const { tarDigest, entries } = await extractTar(input, target);
      if (tarDigest !== request.verified_sha256) throw new WorkerError('archive_digest_changed');
      const prefs = join(target, UI_PREFERENCES);
      const uiPreferences = existsSync(prefs) ? readJsonLimited(prefs) : null;
      if (existsSync(prefs)) unlinkSync(prefs);
      const { digest, files, bytes } = combine(entries.filter(({ path }) => path !== UI_PREFERENCES));
      const reply = {
        prepared_sha256: digest,
        reconnect_categories: [],
        ui_preferences: uiPreferences,
        completed_files: files,
        completed_bytes: bytes,
      };
      return forceDigest(reply, 'prepared_sha256', switches.get('prepared-sha256'));
    }
    case 'verify_prepared': {
      requireDirectory(roots.data);
      if (switches.has('tree-unchecked')) return {};
      if ((await treeDigest(roots.data)).digest !== request.prepared_sha256) {
        throw new WorkerError('prepared_tree_changed');
      }
      return {};
    }
    case 'recovery_check':
      expectGeneration(request, 'expected_recovery_generation', request.recovery_generation);
      return {};
    case 'prepare_recovery':
      expectGeneration(request, 'generation', request.recovery_generation);
      return {};
    case 'resume_reconcile': {
      expectGeneration(request, 'expected_recovery_generation', request.recovery_generation);
      if (typeof request.resume_at !== 'string') throw new WorkerError('resume_at_missing');
      const basis = `${request.operation_id}\n${request.resume_at}\n${request.recovery_generation}`;
      return {
        resume_receipt: {
          receipt_sha256: sha256(basis),
          resume_at: request.resume_at,
          generation: request.recovery_generation,
        },
      };
    }
    case 'finish_recovery': {
      const receipt = request.resume_receipt;
      if (!receipt || typeof receipt !== 'object' || typeof receipt.receipt_sha256 !== 'string') {
        throw new WorkerError('resume_receipt_missing');
      }
      return {};
    }
    default:
      throw new WorkerError('unknown_action');
  }
}

function readStdin() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', () => resolve(''));
  });
}

function write(stream, text) {
  return new Promise((resolve) => stream.write(text, () => resolve()));
}

// The environment as the application set it, without what the wrapper script adds itself.
function startEnvironment() {
  const out = { ...process.env };
  for (const name of ['ORVEL_STANDIN_INVOKED_AS', 'PWD', 'OLDPWD', 'SHLVL', '_']) delete out[name];
  return out;
}

export async function runBackupWorker() {
  const startedBy = process.ppid;
  // Everything the worker leaves in the work directory is private, the payload tar included.
  process.umask(0o077);
  let switches = loadSwitches();
  const input = await readStdin();
  let request;
  try {
    request = JSON.parse(input);
  } catch {
    request = {};
  }
  const only = switches.get('only');
  if (typeof only === 'string' && only !== request.action) switches = new Map();

  if (switches.has('hang')) {
    setInterval(() => {}, 1 << 30);
    return new Promise(() => {});
  }
  if (switches.has('until-cancel') && typeof request.roots?.work === 'string') {
    const waiting = join(request.roots.work, 'worker-waiting');
    writeFileSync(waiting, String(request.action));
    while (!existsSync(join(request.roots.work, 'cancel'))) await sleep(10);
    unlinkSync(waiting);
  }

  let status = 0;
  const reply = {
    protocol_version: switches.has('wrong-protocol') ? 2 : 1,
    operation_id: switches.has('wrong-operation') ? randomUUID() : (request.operation_id ?? null),
    action: request.action ?? null,
  };
  if (switches.has('no-action')) delete reply.action;
  const forced = switches.get('error');
  try {
    if (request.protocol_version !== 1 || !ACTIONS.has(request.action)) throw new WorkerError('invalid_request');
    if (typeof forced === 'string') throw new WorkerError(forced);
    Object.assign(reply, { ok: true }, await perform(request, switches));
    if (switches.has('hang-after')) {
      await new Promise(() =>
        setInterval(() => {
          if (process.ppid !== startedBy) process.exit(0);
        }, 50),
      );
    }
    if (switches.has('echo-env')) reply.environment = startEnvironment();
  } catch (error) {
    reply.ok = false;
    reply.error_code = error instanceof WorkerError || error instanceof FileError ? error.code : 'worker_internal_error';
    status = 1;
  }
  const exit = switches.get('exit');
  if (typeof exit === 'string') status = Number(exit) || 0;

  let text = switches.has('not-json') ? 'ready\n' : JSON.stringify(reply);
  const rawSchema = switches.get('schema');
  if (typeof rawSchema === 'string') text = text.replace(JSON.stringify(RAW_SCHEMA), rawSchema);
  const stdoutBytes = Number(switches.get('stdout-bytes'));
  if (Number.isFinite(stdoutBytes) && stdoutBytes > text.length) text += ' '.repeat(stdoutBytes - text.length);
  if (switches.has('stderr')) await write(process.stderr, '[backup-worker] note\n');
  const stderrBytes = Number(switches.get('stderr-bytes'));
  if (Number.isFinite(stderrBytes) && stderrBytes > 0) await write(process.stderr, 'e'.repeat(stderrBytes));
  await write(process.stdout, text);
  return status;
}

// Started directly, as the orvel-sidecar wrapper does for --backup-worker so that the worker does
// not pay for the service's own start-up.
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  process.exit(await runBackupWorker());
}
