// Checks an answer of the local service field by field before a screen sees it. An answer out of shape
// is refused whole with a German text naming the bad field, so the screen shows its own error instead of
// failing while it draws.

export class AnswerShapeError extends Error {
  readonly field: string;

  constructor(answer: string, field: string) {
    super(`Ungültige Antwort von ${answer}: ${field || 'Antwort'}.`);
    this.name = 'AnswerShapeError';
    this.field = field;
  }
}

/** A check turns an unknown value into a typed one, or throws with the path of the bad field. */
export type Check<T> = (value: unknown, path: string) => T;

class Bad extends Error {
  constructor(readonly path: string) {
    super(path);
  }
}

const fail = (path: string): never => {
  throw new Bad(path);
};

const join = (path: string, key: string | number) => (typeof key === 'number' ? `${path}[${key}]` : path ? `${path}.${key}` : key);

export const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

export const str: Check<string> = (value, path) => (typeof value === 'string' ? value : fail(path));
export const num: Check<number> = (value, path) => (typeof value === 'number' && Number.isFinite(value) ? value : fail(path));
/** A text or a number, for ids and labels a screen shows either way. */
export const strOrNum: Check<string | number> = (value, path) => (typeof value === 'string' ? value : num(value, path));
export const bool: Check<boolean> = (value, path) => (typeof value === 'boolean' ? value : fail(path));
/** Any value; for parts the screen does not read or checks itself. */
export const any: Check<unknown> = (value) => value;

/** A value that passes the given test (for shapes that have their own guard). */
export function where<T>(test: (value: unknown) => value is T): Check<T> {
  return (value, path) => (test(value) ? value : fail(path));
}

export function oneOf<T extends string>(...allowed: T[]): Check<T> {
  return (value, path) => (typeof value === 'string' && (allowed as string[]).includes(value) ? (value as T) : fail(path));
}

/** Absent or null reads as absent; anything else must pass. */
export function opt<T>(check: Check<T>): Check<T | undefined> {
  return (value, path) => (value === undefined || value === null ? undefined : check(value, path));
}

/** Null and absent become null. */
export function nullable<T>(check: Check<T>): Check<T | null> {
  return (value, path) => (value === null || value === undefined ? null : check(value, path));
}

export function list<T>(check: Check<T>): Check<T[]> {
  return (value, path) => (Array.isArray(value) ? value.map((item, i) => check(item, join(path, i))) : fail(path));
}

/** A list the service may leave out; absent reads as empty (null where a list belongs does not). */
export function optList<T>(check: Check<T>): Check<T[]> {
  const inner = list(check);
  return (value, path) => (value === undefined ? [] : inner(value, path));
}

export function record<T>(check: Check<T>): Check<Record<string, T>> {
  return (value, path) => {
    if (!isRecord(value)) return fail(path);
    const out: Record<string, T> = {};
    for (const [key, item] of Object.entries(value)) out[key] = check(item, join(path, key));
    return out;
  };
}

type Fields = Record<string, Check<unknown>>;
type Shaped<F extends Fields> = { [K in keyof F]: ReturnType<F[K]> };

/** An object with the given fields checked; fields not named pass through unchanged. */
export function obj<F extends Fields>(fields: F): Check<Shaped<F> & Record<string, unknown>> {
  return (value, path) => {
    if (!isRecord(value)) return fail(path);
    const out: Record<string, unknown> = { ...value };
    for (const [key, check] of Object.entries(fields)) {
      const checked = check(value[key], join(path, key));
      if (checked === undefined) delete out[key];
      else out[key] = checked;
    }
    return out as Shaped<F> & Record<string, unknown>;
  };
}

/** Checks a whole answer; `answer` names it in the error (for example "GET /tasks"). */
export function checkAnswer<T>(check: Check<T>, value: unknown, answer: string): T {
  try {
    return check(value, '');
  } catch (error) {
    if (error instanceof Bad) throw new AnswerShapeError(answer, error.path);
    throw error;
  }
}

/** For promise chains: `apiGet(path).then(shaped(check, 'GET path'))`. */
export function shaped<T>(check: Check<T>, answer: string): (value: unknown) => T {
  return (value) => checkAnswer(check, value, answer);
}
