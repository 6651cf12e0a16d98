// Follows the socket events of one run. Events that come in while the start request is still waiting
// for the run's identifier are kept and handed over once the identifier is known, so that nothing the
// service sent in between is lost.
import type { EventMessage } from '../service';

const MAX_PENDING = 1_000;

export class RunEventGate {
  private current: string | null = null;
  private previous: string | null = null;
  private pending: EventMessage[] | null = null;

  constructor(
    private readonly prefix: string,
    private readonly idKey: string,
  ) {}

  /** The identifier of the followed run, or null. */
  get id(): string | null {
    return this.current;
  }

  /** A start request is on its way: keep this area's events until it answers. */
  beginStart(): void {
    this.previous = this.current;
    this.current = null;
    this.pending = [];
  }

  /** Follows the run with this identifier; answers the events of it that came in while starting. */
  follow(id: string | number | null): EventMessage[] {
    this.current = id === null ? null : String(id);
    const kept = this.pending ?? [];
    this.pending = null;
    return this.current === null ? [] : kept.filter((event) => this.runOf(event) === this.current);
  }

  /** The start failed: drop what was kept and go on following the run followed before. */
  abortStart(): void {
    this.pending = null;
    this.current = this.previous;
  }

  /** Whether an event belongs to the followed run now; events seen while starting are kept instead. */
  accept(event: EventMessage): boolean {
    if (!event.type.startsWith(this.prefix)) return false;
    const run = this.runOf(event);
    if (run === null) return false;
    if (this.pending) {
      if (this.pending.length < MAX_PENDING) this.pending.push(event);
      return false;
    }
    return this.current !== null && run === this.current;
  }

  private runOf(event: EventMessage): string | null {
    const data = event.data;
    if (!data || typeof data !== 'object') return null;
    const id = (data as Record<string, unknown>)[this.idKey];
    return typeof id === 'string' || typeof id === 'number' ? String(id) : null;
  }
}

export const eventData = (event: EventMessage): Record<string, unknown> =>
  event.data && typeof event.data === 'object' && !Array.isArray(event.data) ? (event.data as Record<string, unknown>) : {};
