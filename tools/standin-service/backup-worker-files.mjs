// File work of the stand-in backup worker: hashing files (on threads when there is much to hash)
// and extracting a tar in one pass, hashing the tar and every file as it goes.
import { createHash } from 'node:crypto';
import {
  closeSync,
  fchmodSync,
  fstatSync,
  futimesSync,
  linkSync,
  lstatSync,
  mkdirSync,
  openSync,
  readdirSync,
  readSync,
  symlinkSync,
  unlinkSync,
  utimesSync,
  writeSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { Worker } from 'node:worker_threads';

const BUFFER_BYTES = 4 << 20;
const BLOCK = 512;
// Below this much data, threads cost more than they save.
const THREADED_BYTES = 32 << 20;
const THREADS = 4;

export class FileError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

// One hashing thread: reads each file it is sent (from the page cache, right after it was
// written) and answers its SHA-256 and size; with `flush` it also writes the file through, so
// that write-back runs beside the rest of the work.
const HASH_THREAD = `
const { parentPort } = require('node:worker_threads');
const { createHash } = require('node:crypto');
const fs = require('node:fs');
const buffer = Buffer.allocUnsafe(${BUFFER_BYTES});
parentPort.on('message', ({ id, path, flush }) => {
  let fd = -1;
  try {
    fd = fs.openSync(path, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    const hash = createHash('sha256');
    let size = 0;
    for (;;) {
      const n = fs.readSync(fd, buffer, 0, buffer.length, null);
      if (n === 0) break;
      size += n;
      hash.update(buffer.subarray(0, n));
    }
    if (flush) fs.fsyncSync(fd);
    parentPort.postMessage({ id, digest: hash.digest('hex'), size });
  } catch (error) {
    parentPort.postMessage({ id, error: String(error && error.code ? error.code : error) });
  } finally {
    if (fd >= 0) fs.closeSync(fd);
  }
});
`;

class HashPool {
  constructor(count) {
    this.next = 0;
    this.waiting = new Map();
    this.threads = Array.from({ length: count }, () => {
      const thread = new Worker(HASH_THREAD, { eval: true });
      thread.pending = 0;
      thread.on('message', ({ id, digest, size, error }) => {
        thread.pending -= 1;
        const { resolve, reject } = this.waiting.get(id);
        this.waiting.delete(id);
        if (error) reject(new FileError('file_hash_failed'));
        else resolve({ digest, size });
      });
      thread.on('error', () => {
        for (const { reject } of this.waiting.values()) reject(new FileError('file_hash_failed'));
        this.waiting.clear();
      });
      return thread;
    });
  }

  // The least busy thread takes the file.
  hash(path, { flush = false } = {}) {
    const id = this.next++;
    const thread = this.threads.reduce((a, b) => (b.pending < a.pending ? b : a));
    thread.pending += 1;
    const done = new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
    // A failure is seen where the result is awaited; one never awaited must not end the process.
    done.catch(() => {});
    thread.postMessage({ id, path, flush });
    return done;
  }

  close() {
    return Promise.all(this.threads.map((thread) => thread.terminate()));
  }
}

// The SHA-256 and size of one file, read in large pieces on this thread.
export function hashFile(path) {
  const fd = openSync(path, 'r');
  try {
    const buffer = Buffer.allocUnsafe(BUFFER_BYTES);
    const hash = createHash('sha256');
    let size = 0;
    for (;;) {
      const n = readSync(fd, buffer, 0, buffer.length, null);
      if (n === 0) break;
      size += n;
      hash.update(buffer.subarray(0, n));
    }
    return { digest: hash.digest('hex'), size };
  } finally {
    closeSync(fd);
  }
}

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

// Regular files below `root`, as sorted relative paths with their sizes; links and other kinds
// are skipped.
export function listFiles(root) {
  const out = [];
  const walk = (dir, prefix) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const st = lstatSync(path);
      const relative = prefix ? `${prefix}/${name}` : name;
      if (st.isDirectory()) walk(path, relative);
      else if (st.isFile()) out.push({ path: relative, size: st.size });
    }
  };
  walk(root, '');
  return out.sort((a, b) => byteOrder(a.path, b.path));
}

// The tree digest: SHA-256 over "<relative path>\0<file SHA-256 hex>\n" for every regular file,
// paths sorted bytewise.
export function combine(entries) {
  const hash = createHash('sha256');
  let bytes = 0;
  for (const { path, digest, size } of entries) {
    hash.update(`${path}\0${digest}\n`);
    bytes += size;
  }
  return { digest: hash.digest('hex'), files: entries.length, bytes };
}

export async function treeDigest(root) {
  const files = listFiles(root);
  const total = files.reduce((sum, file) => sum + file.size, 0);
  if (total < THREADED_BYTES) {
    return combine(files.map(({ path }) => ({ path, ...hashFile(join(root, path)) })));
  }
  const pool = new HashPool(Math.min(THREADS, files.length));
  try {
    const hashed = await Promise.all(files.map(({ path }) => pool.hash(join(root, path))));
    return combine(files.map(({ path }, i) => ({ path, ...hashed[i] })));
  } finally {
    await pool.close();
  }
}

// ---- tar ----

function text(block, start, length) {
  const field = block.subarray(start, start + length);
  const end = field.indexOf(0);
  return field.subarray(0, end < 0 ? length : end).toString('utf8');
}

function number(block, start, length) {
  const field = block.subarray(start, start + length);
  if (field[0] & 0x80) {
    // Base-256, as GNU tar writes sizes and times that do not fit in octal.
    let value = field[0] & 0x7f;
    for (let i = 1; i < length; i += 1) value = value * 256 + field[i];
    return value;
  }
  const digits = text(block, start, length).trim();
  if (digits === '') return 0;
  if (!/^[0-7]+$/.test(digits)) throw new FileError('tar_failed');
  return parseInt(digits, 8);
}

function checksumOk(block) {
  let sum = 0;
  for (let i = 0; i < BLOCK; i += 1) sum += i >= 148 && i < 156 ? 0x20 : block[i];
  return number(block, 148, 8) === sum;
}

// "path=..." and the like of a pax header.
function paxRecords(bytes) {
  const out = {};
  let at = 0;
  while (at < bytes.length) {
    const space = bytes.indexOf(0x20, at);
    if (space < 0) break;
    const length = parseInt(bytes.subarray(at, space).toString('ascii'), 10);
    if (!(length > 0)) throw new FileError('tar_failed');
    const record = bytes.subarray(space + 1, at + length - 1).toString('utf8');
    const eq = record.indexOf('=');
    if (eq > 0) out[record.slice(0, eq)] = record.slice(eq + 1);
    at += length;
  }
  return out;
}

// A member's name made relative and safe: no absolute path, no "..", no empty result.
function memberPath(name) {
  const parts = name.split('/').filter((part) => part !== '' && part !== '.');
  if (name.startsWith('/') || parts.some((part) => part === '..')) throw new FileError('tar_failed');
  return parts.join('/');
}

// Sequential reads of the tar through one large buffer; with `hash`, every byte read is hashed.
class TarReader {
  constructor(fd, hash) {
    this.fd = fd;
    this.hash = hash;
    this.buffer = Buffer.allocUnsafe(BUFFER_BYTES);
    this.start = 0;
    this.end = 0;
  }

  available() {
    if (this.start === this.end) {
      const n = readSync(this.fd, this.buffer, 0, this.buffer.length, null);
      if (this.hash) this.hash.update(this.buffer.subarray(0, n));
      this.start = 0;
      this.end = n;
    }
    return this.end - this.start;
  }

  // Passes the next `count` bytes to `sink` piece by piece.
  take(count, sink) {
    let left = count;
    while (left > 0) {
      const n = Math.min(left, this.available());
      if (n === 0) throw new FileError('tar_failed');
      sink(this.buffer.subarray(this.start, this.start + n));
      this.start += n;
      left -= n;
    }
  }

  bytes(count) {
    const pieces = [];
    this.take(count, (piece) => pieces.push(Buffer.from(piece)));
    return Buffer.concat(pieces, count);
  }

  skip(count) {
    this.take(count, () => {});
  }

  drain() {
    while (this.available() > 0) this.start = this.end;
  }
}

function padding(size) {
  return (BLOCK - (size % BLOCK)) % BLOCK;
}

// Extracts the tar `input` below `target` (which must exist) in one pass. Files are created
// private (mode bits beyond the owner's are dropped) and keep their modification times. Answers
// the tar's SHA-256 and, for every regular file, its path, digest and size. With large input the
// hashing (and the flush of every file, so that write-back overlaps the extraction) runs on
// threads that read each file back once it is written.
export async function extractTar(input, target) {
  const fd = openSync(input, 'r');
  const threaded = fstatSync(fd).size >= THREADED_BYTES;
  const pool = threaded ? new HashPool(THREADS) : null;
  const tarHash = threaded ? null : createHash('sha256');
  try {
    const whole = threaded ? pool.hash(input) : null;
    const reader = new TarReader(fd, tarHash);
    const files = new Map();
    const links = new Set();
    const directories = [];
    const ensureParent = (relative) => {
      const parts = relative.split('/');
      for (let i = 1; i < parts.length; i += 1) {
        if (links.has(parts.slice(0, i).join('/'))) throw new FileError('tar_failed');
      }
      mkdirSync(dirname(join(target, relative)), { recursive: true, mode: 0o700 });
    };
    const replace = (path) => {
      try {
        if (!lstatSync(path).isDirectory()) unlinkSync(path);
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;
      }
    };
    let longName = null;
    let longLink = null;
    let pax = {};
    for (;;) {
      const header = reader.bytes(BLOCK);
      if (header.every((byte) => byte === 0)) break;
      if (!checksumOk(header)) throw new FileError('tar_failed');
      const type = String.fromCharCode(header[156] || 0x30);
      const size = pax.size !== undefined ? Number(pax.size) : number(header, 124, 12);
      const mode = number(header, 100, 8);
      const mtime = pax.mtime !== undefined ? Number(pax.mtime) : number(header, 136, 12);
      const prefix = text(header, 345, 155);
      const name =
        longName ??
        pax.path ??
        (prefix && header.subarray(257, 265).toString('latin1') === 'ustar\u000000' ? `${prefix}/${text(header, 0, 100)}` : text(header, 0, 100));
      const linkName = longLink ?? pax.linkpath ?? text(header, 157, 100);
      if (type === 'L' || type === 'K' || type === 'x') {
        const content = reader.bytes(size);
        reader.skip(padding(size));
        if (type === 'x') pax = paxRecords(content);
        else {
          const end = content.indexOf(0);
          const value = content.subarray(0, end < 0 ? content.length : end).toString('utf8');
          if (type === 'L') longName = value;
          else longLink = value;
        }
        continue;
      }
      longName = null;
      longLink = null;
      pax = {};
      if (type === 'g') {
        reader.skip(size + padding(size));
        continue;
      }
      const relative = memberPath(name);
      const path = join(target, relative);
      if (type === '5') {
        if (relative !== '') {
          ensureParent(relative);
          mkdirSync(path, { recursive: true, mode: 0o700 });
          directories.push({ path, mtime });
        } else {
          directories.push({ path: target, mtime });
        }
        reader.skip(size + padding(size));
        continue;
      }
      if (relative === '') throw new FileError('tar_failed');
      ensureParent(relative);
      replace(path);
      files.delete(relative);
      links.delete(relative);
      if (type === '2') {
        symlinkSync(linkName, path);
        links.add(relative);
        reader.skip(size + padding(size));
      } else if (type === '1') {
        const source = memberPath(linkName);
        linkSync(join(target, source), path);
        const original = files.get(source);
        if (original) files.set(relative, original);
        reader.skip(size + padding(size));
      } else if (type === '0' || type === '7') {
        const out = openSync(path, 'wx', 0o600);
        const hash = threaded ? null : createHash('sha256');
        try {
          reader.take(size, (piece) => {
            let at = 0;
            while (at < piece.length) at += writeSync(out, piece, at, piece.length - at);
            if (hash) hash.update(piece);
          });
          fchmodSync(out, mode & 0o700);
          futimesSync(out, mtime, mtime);
        } finally {
          closeSync(out);
        }
        reader.skip(padding(size));
        files.set(relative, threaded ? pool.hash(path, { flush: true }) : Promise.resolve({ digest: hash.digest('hex'), size }));
      } else {
        throw new FileError('tar_failed');
      }
    }
    if (!threaded) reader.drain();
    // Directory times last, deepest first, so that nothing touches them again.
    for (const { path, mtime } of directories.reverse()) {
      if (lstatSync(path).isDirectory()) utimesSync(path, mtime, mtime);
    }
    const entries = [];
    for (const [path, pending] of files) entries.push({ path, ...(await pending) });
    entries.sort((a, b) => byteOrder(a.path, b.path));
    const tarDigest = threaded ? (await whole).digest : tarHash.digest('hex');
    return { tarDigest, entries };
  } finally {
    closeSync(fd);
    if (pool) await pool.close();
  }
}
