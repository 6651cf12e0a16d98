import { useEffect } from 'react';

const SCROLLING_CLASS = 'qel-scrolling';
const HIDE_AFTER_MS = 1_200;

/** Marks elements with the class "scrollbar-qel" as scrolling until 1.2 s after their last scroll. */
export function useScrollIndicator(): void {
  useEffect(() => {
    const timers = new Map<Element, ReturnType<typeof setTimeout>>();
    const onScroll = (event: Event) => {
      const target = event.target;
      if (!(target instanceof Element) || !target.classList.contains('scrollbar-qel')) return;
      target.classList.add(SCROLLING_CLASS);
      const previous = timers.get(target);
      if (previous !== undefined) clearTimeout(previous);
      timers.set(
        target,
        setTimeout(() => {
          target.classList.remove(SCROLLING_CLASS);
          timers.delete(target);
        }, HIDE_AFTER_MS),
      );
    };
    window.addEventListener('scroll', onScroll, { capture: true, passive: true });
    return () => {
      window.removeEventListener('scroll', onScroll, { capture: true });
      for (const timer of timers.values()) clearTimeout(timer);
    };
  }, []);
}
