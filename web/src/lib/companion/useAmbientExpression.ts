// What the avatar shows while nobody is talking to it: thinking during a turn, asleep at night when idle or
// tired, a greeting once when the companion may greet, else the last chat expression.
import { useCallback, useEffect, useRef, useState } from 'react';
import { normalizeExpression, type Expression } from './presentation';

export const GREETING_MS = 30_000;
const IDLE_BEFORE_SLEEP_MS = 15 * 60_000;
const TICK_MS = 1_000;

export interface AmbientInputs {
  turnActive?: boolean;
  ambientEnabled?: boolean;
  greetingEnabled?: boolean;
  sleepingEnabled?: boolean;
  enabled?: boolean;
  lastExpression?: string | null;
  mood?: string | null;
  moodIntensity?: number | null;
  returnGreetingEligible?: boolean;
}

export interface AmbientClock {
  now: number;
  lastInteraction: number;
  greetingUsed: boolean;
  greetingStartedAt: number | null;
}

export function isSleepTime(inputs: AmbientInputs, clock: AmbientClock): boolean {
  const hour = new Date(clock.now).getHours();
  if (!(hour >= 23 || hour < 7)) return false;
  if (clock.now - clock.lastInteraction > IDLE_BEFORE_SLEEP_MS) return true;
  return (inputs.mood === 'tired' || inputs.mood === 'withdrawn') && (inputs.moodIntensity ?? 0) >= 0.7;
}

/** The choice without the greeting's 30-second hold. */
export function chooseAmbientExpression(inputs: AmbientInputs, clock: AmbientClock): Expression {
  const last = inputs.lastExpression ? normalizeExpression(inputs.lastExpression) : 'neutral';
  if (inputs.turnActive) return 'thinking';
  if (inputs.ambientEnabled === false) return last;
  if (inputs.sleepingEnabled !== false && isSleepTime(inputs, clock)) return 'sleeping';
  if (inputs.greetingEnabled !== false && inputs.returnGreetingEligible && inputs.enabled !== false && !clock.greetingUsed) return 'greeting';
  return last;
}

export function useAmbientExpression(inputs: AmbientInputs): { expression: Expression; recordInteraction: () => void } {
  const [now, setNow] = useState(() => Date.now());
  const [lastInteraction, setLastInteraction] = useState(() => Date.now());
  const [greetingUsed, setGreetingUsed] = useState(false);
  const greetingStartedAt = useRef<number | null>(null);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, []);

  const recordInteraction = useCallback(() => {
    const at = Date.now();
    setLastInteraction(at);
    setNow(at);
    setGreetingUsed(true);
  }, []);

  useEffect(() => {
    const events = ['pointerdown', 'click', 'keydown', 'focus'] as const;
    events.forEach((name) => window.addEventListener(name, recordInteraction, true));
    return () => events.forEach((name) => window.removeEventListener(name, recordInteraction, true));
  }, [recordInteraction]);

  const clock: AmbientClock = { now, lastInteraction, greetingUsed, greetingStartedAt: greetingStartedAt.current };
  let expression = chooseAmbientExpression(inputs, clock);
  const started = greetingStartedAt.current;
  const holding = started !== null && now - started < GREETING_MS && !inputs.turnActive;
  if (expression === 'greeting' && started === null) {
    greetingStartedAt.current = now;
  } else if (holding) {
    expression = 'greeting';
  }

  // The greeting counts as used from the moment it first shows.
  useEffect(() => {
    if (expression === 'greeting' && !greetingUsed) setGreetingUsed(true);
  }, [expression, greetingUsed]);

  return { expression, recordInteraction };
}
