// The companion's mood, read at once and then every two minutes.
import { useEffect, useState } from 'react';
import { MOODS } from '../../lib/companion/presentation';
import { apiGet } from '../../lib/service';

export const MOOD_POLL_MS = 120_000;

export interface MoodState {
  mood: string;
  intensity: number;
  note: string;
  companionId: string | null;
  personaName: string | null;
  returnGreetingEligible: boolean;
}

export const NEUTRAL_MOOD: MoodState = { mood: 'neutral', intensity: 0.4, note: '', companionId: null, personaName: null, returnGreetingEligible: false };

export function readMood(answer: unknown): MoodState {
  const record = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const raw = typeof record.mood === 'string' ? record.mood.trim().toLowerCase() : '';
  return {
    mood: (MOODS as readonly string[]).includes(raw) ? raw : 'neutral',
    intensity: typeof record.intensity === 'number' && Number.isFinite(record.intensity) ? record.intensity : NEUTRAL_MOOD.intensity,
    note: typeof record.note === 'string' ? record.note : '',
    companionId: typeof record.companion_id === 'string' ? record.companion_id : null,
    personaName: typeof record.persona_name === 'string' ? record.persona_name : null,
    returnGreetingEligible: record.return_greeting_eligible === true,
  };
}

export function useMood(companionKey: string): MoodState {
  const [mood, setMood] = useState<{ key: string; value: MoodState }>({ key: companionKey, value: NEUTRAL_MOOD });
  useEffect(() => {
    let active = true;
    const poll = () => {
      apiGet('/api/companion/state')
        .then((answer) => {
          if (active) setMood({ key: companionKey, value: readMood(answer) });
        })
        .catch(() => {});
    };
    poll();
    const timer = setInterval(poll, MOOD_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [companionKey]);
  // A change of companion starts from neutral again until its first answer.
  return mood.key === companionKey ? mood.value : NEUTRAL_MOOD;
}
