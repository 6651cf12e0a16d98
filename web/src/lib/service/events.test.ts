type EventsModule = typeof import('./events');

class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static instances: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number; reason: string }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  closed = false;

  constructor(readonly url: string) {
    FakeSocket.instances.push(this);
  }
  close() {
    this.closed = true;
    this.readyState = FakeSocket.CLOSED;
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.({});
  }
  receive(data: string) {
    this.onmessage?.({ data });
  }
  drop(code = 1006, reason = '') {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({ code, reason });
  }
}

const latest = () => FakeSocket.instances[FakeSocket.instances.length - 1];
let events: EventsModule;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  FakeSocket.instances = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  window.__QEL_SIDECAR__ = { port: 4711, token: 'svc' };
  events = await import('./events');
});

afterEach(() => {
  events.disconnectEventSocket();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__QEL_SIDECAR__;
});

it('opens one socket to the event address with the token', () => {
  events.connectEventSocket();
  events.connectEventSocket();
  expect(FakeSocket.instances).toHaveLength(1);
  expect(latest().url).toBe('ws://127.0.0.1:4711/ws/events?token=svc');
  expect(events.connectionStatus()).toBe('connecting');
  latest().open();
  expect(events.connectionStatus()).toBe('online');
});

it('waits 1, 2, 4, 8, 16, 30 and 30 seconds between failed reconnections', () => {
  events.connectEventSocket();
  for (const wait of [1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]) {
    const before = FakeSocket.instances.length;
    latest().drop();
    expect(events.connectionStatus()).toBe('connecting');
    vi.advanceTimersByTime(wait - 1);
    expect(FakeSocket.instances).toHaveLength(before);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.instances).toHaveLength(before + 1);
  }
});

it('starts again from one second after a successful open', () => {
  events.connectEventSocket();
  latest().drop();
  vi.advanceTimersByTime(1_000);
  latest().drop();
  vi.advanceTimersByTime(2_000);
  latest().open();
  latest().drop();
  const before = FakeSocket.instances.length;
  vi.advanceTimersByTime(1_000);
  expect(FakeSocket.instances).toHaveLength(before + 1);
});

it.each([
  ['auth_invalid', 1],
  ['other', 0],
])('a 1008 close with reason %s stops the socket and raises auth-invalid %i times', (reason, raised) => {
  const seen = vi.fn();
  window.addEventListener('auth-invalid', seen);
  events.connectEventSocket();
  latest().open();
  latest().drop(1008, reason);
  vi.advanceTimersByTime(60_000);
  expect(FakeSocket.instances).toHaveLength(1);
  expect(events.connectionStatus()).toBe('offline');
  expect(seen).toHaveBeenCalledTimes(raised);
  window.removeEventListener('auth-invalid', seen);
});

it('drops pings and bad JSON and keeps calling listeners after one throws', () => {
  const first = vi.fn(() => {
    throw new Error('boom');
  });
  const second = vi.fn();
  events.subscribeEvents(first);
  const unsubscribe = events.subscribeEvents(second);
  events.connectEventSocket();
  latest().open();
  latest().receive('{"type":"ping"}');
  latest().receive('not json');
  latest().receive('{"type":"task_reminder","task_id":"t1"}');
  expect(first).toHaveBeenCalledTimes(1);
  expect(second).toHaveBeenCalledWith({ type: 'task_reminder', task_id: 't1' });
  unsubscribe();
  latest().receive('{"type":"task_reminder"}');
  expect(second).toHaveBeenCalledTimes(1);
});

it('reports status changes only when the status changes', () => {
  const statuses: string[] = [];
  events.subscribeConnectionStatus((s) => statuses.push(s));
  events.subscribeConnectionStatus(() => {
    throw new Error('ignored');
  });
  events.connectEventSocket();
  latest().open();
  latest().drop();
  latest().drop();
  events.disconnectEventSocket();
  expect(statuses).toEqual(['connecting', 'online', 'connecting', 'offline']);
});

it('disconnect cancels a pending reconnection and closes the socket quietly', () => {
  events.connectEventSocket();
  latest().drop();
  vi.advanceTimersByTime(1_000);
  const socket = latest();
  events.disconnectEventSocket();
  expect(socket.closed).toBe(true);
  expect(socket.onclose).toBeNull();
  socket.drop();
  vi.advanceTimersByTime(60_000);
  expect(FakeSocket.instances).toHaveLength(2);
  expect(events.connectionStatus()).toBe('offline');
});
