// Reads the files the stand-in is pointed at: only regular files (a link into /dev or a FIFO would
// feed it without end) and at most a limit, so a stray file cannot fill its memory. Files of the
// companion stores are read the way the application reads them, without following a link.
import { closeSync, constants, fstatSync, openSync, readSync } from 'node:fs';

export const FILE_LIMIT = 8 * 1024 * 1024;

export function readLimited(path, { limit = FILE_LIMIT, follow = true } = {}) {
  // Non-blocking, so that opening a FIFO returns at once; the check below then refuses it.
  const flags = constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOCTTY | (follow ? 0 : constants.O_NOFOLLOW);
  const fd = openSync(path, flags);
  try {
    const stat = fstatSync(fd);
    if (!stat.isFile()) throw new Error(`${path} is not a regular file`);
    if (stat.size > limit) throw new Error(`${path} is larger than ${limit} bytes`);
    // One byte more than the limit tells a file that grew past it meanwhile.
    const buffer = Buffer.alloc(Math.min(stat.size, limit) + 1);
    let length = 0;
    while (length < buffer.length) {
      const n = readSync(fd, buffer, length, buffer.length - length, null);
      if (n === 0) break;
      length += n;
    }
    if (length > limit) throw new Error(`${path} is larger than ${limit} bytes`);
    return buffer.subarray(0, length).toString('utf8');
  } finally {
    closeSync(fd);
  }
}

export function readJsonLimited(path, options) {
  return JSON.parse(readLimited(path, options));
}
