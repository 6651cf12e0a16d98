// Rendering the streaming reply as Markdown is costly; it is rendered again only once the text has grown
// by 80 characters since the last rendering, or when it shrank (a new reply began).
import { useRef } from 'react';

export const STREAMING_RENDER_STEP = 80;

/** The text to render now, given what was rendered last (null before the first rendering). */
export function nextStreamingRender(rendered: string | null, text: string): string {
  if (rendered === null || text.length < rendered.length) return text;
  return text.length - rendered.length >= STREAMING_RENDER_STEP ? text : rendered;
}

export function useStreamingRender(text: string): string {
  const rendered = useRef<string | null>(null);
  rendered.current = nextStreamingRender(rendered.current, text);
  return rendered.current;
}
