// The page-wide event socket: one per page, reconnecting with a doubling delay up to 30 s.
import { AUTH_INVALID_EVENT, eventSocketUrl } from './client';

export type ConnectionStatus = 'offline' | 'connecting' | 'online';
export interface EventMessage {
  type: string;
  [key: string]: unknown;
}
type EventListener = (message: EventMessage) => void;
type StatusListener = (status: ConnectionStatus) => void;

const FIRST_DELAY_MS = 1_000;
const MAX_DELAY_MS = 30_000;
const POLICY_VIOLATION = 1008;

let socket: WebSocket | null = null;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let reconnectDelay = FIRST_DELAY_MS;
let status: ConnectionStatus = 'offline';
const eventListeners = new Set<EventListener>();
const statusListeners = new Set<StatusListener>();

function setStatus(next: ConnectionStatus): void {
  if (next === status) return;
  status = next;
  for (const listener of [...statusListeners]) {
    try {
      listener(next);
    } catch {
      // A status listener's failure concerns only that listener.
    }
  }
}

function deliver(message: EventMessage): void {
  for (const listener of [...eventListeners]) {
    try {
      listener(message);
    } catch (error) {
      console.error('[qel-events] Listener error:', error);
    }
  }
}

function onMessage(data: unknown): void {
  let message: unknown;
  try {
    message = JSON.parse(String(data));
  } catch (error) {
    console.error('[qel-events] Failed to parse event:', error);
    return;
  }
  if (!message || typeof message !== 'object' || typeof (message as EventMessage).type !== 'string') return;
  if ((message as EventMessage).type === 'ping') return;
  deliver(message as EventMessage);
}

function scheduleReconnect(): void {
  console.info('[qel-events] Disconnected, reconnecting in', reconnectDelay, 'ms');
  setStatus('connecting');
  if (reconnectTimer !== null) return;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    reconnectDelay = Math.min(reconnectDelay * 2, MAX_DELAY_MS);
    connectEventSocket();
  }, reconnectDelay);
}

function onClose(closed: WebSocket, event: CloseEvent): void {
  if (socket !== closed) return;
  socket = null;
  if (event.code === POLICY_VIOLATION) {
    if (event.reason === 'auth_invalid') window.dispatchEvent(new Event(AUTH_INVALID_EVENT));
    console.warn('[qel-events] Event-Stream wegen Policy-Ablehnung gestoppt.');
    setStatus('offline');
    return;
  }
  scheduleReconnect();
}

export function connectEventSocket(): void {
  if (socket && (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING)) return;
  setStatus('connecting');
  let opened: WebSocket;
  try {
    opened = new WebSocket(eventSocketUrl());
  } catch {
    // An address the browser refuses outright is retried like a lost connection.
    socket = null;
    scheduleReconnect();
    return;
  }
  socket = opened;
  opened.onopen = () => {
    console.info('[qel-events] Connected to event stream');
    reconnectDelay = FIRST_DELAY_MS;
    setStatus('online');
  };
  opened.onmessage = (event) => onMessage(event.data);
  opened.onerror = () => {};
  opened.onclose = (event) => onClose(opened, event);
}

export function disconnectEventSocket(): void {
  if (reconnectTimer !== null) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }
  const current = socket;
  socket = null;
  if (current) {
    current.onclose = null;
    current.close();
  }
  setStatus('offline');
}

export function subscribeEvents(listener: EventListener): () => void {
  eventListeners.add(listener);
  return () => eventListeners.delete(listener);
}

export function subscribeConnectionStatus(listener: StatusListener): () => void {
  statusListeners.add(listener);
  return () => statusListeners.delete(listener);
}

export function connectionStatus(): ConnectionStatus {
  return status;
}
