// Test helper: installs a partial fake of the shell's page bridge; missing members do nothing.
import type { NativeEvent, OrvelBridge, UnlistenFn } from './bridge';

export interface FakeBridge {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (event: NativeEvent<unknown>) => void) => UnlistenFn | Promise<UnlistenFn>;
  emit?: OrvelBridge['emit'];
  emitTo?: OrvelBridge['emitTo'];
}

export function installFakeBridge(fake: FakeBridge): void {
  const bridge: OrvelBridge = {
    invoke: (command, args) => fake.invoke(command, (args ?? {}) as Record<string, unknown>),
    listen: async (event, handler) => (fake.listen ? fake.listen(event, handler) : () => {}),
    emit: fake.emit ?? (async () => undefined),
    emitTo: fake.emitTo ?? (async () => undefined),
  };
  window.__ORVEL__ = bridge;
}
