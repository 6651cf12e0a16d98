// Colour theme before the first paint. This function is inlined into index.html at build time, so it
// must stay self-contained: no imports, no references outside its body.
export function applyPrePaintTheme(root: HTMLElement, storage: Storage, now: Date): void {
  try {
    const themes: Record<string, [string, 'light' | 'dark']> = {
      qel: ['#0a0e1a', 'dark'],
      hemera: ['#f5f2f8', 'light'],
      hesperos: ['#19101e', 'dark'],
      phlegethon: ['#120707', 'dark'],
      phoebe: ['#0b0f1a', 'dark'],
      hekate: ['#1a0f13', 'dark'],
      acheron: ['#0f0a06', 'dark'],
      dorune: ['#fbf9f4', 'light'],
      daskor: ['#150f08', 'dark'],
      elysion: ['#eef2f8', 'light'],
      tartaros: ['#0a0b0d', 'dark'],
      styx: ['#08191b', 'dark'],
      kokytos: ['#091118', 'dark'],
      asphodelos: ['#f9f7f2', 'light'],
      ivrana: ['#0b0f1a', 'dark'],
      leuke: ['#f6f7f9', 'light'],
    };
    const known = (id: unknown): id is string => typeof id === 'string' && Object.prototype.hasOwnProperty.call(themes, id);
    let theme: string | null = storage.getItem('qel-theme');
    try {
      const schedule = JSON.parse(storage.getItem('qel-appearance-schedule-v1') ?? 'null');
      if (schedule && typeof schedule === 'object' && schedule.version === 1 && schedule.slots) {
        const hour = now.getHours();
        const day = now.getDay();
        const slot = hour < 8 || hour >= 20 ? 'night' : day === 0 || day === 6 ? 'weekend_day' : 'weekday_day';
        const candidate = schedule.slots[slot]?.color_theme_id;
        if (known(candidate)) theme = candidate;
      }
    } catch {
      // An unreadable schedule leaves the stored theme.
    }
    if (theme && !known(theme)) theme = storage.getItem('qel-theme-mode') === 'light' ? 'leuke' : 'tartaros';
    if (!theme || !known(theme)) return;
    const [color, mode] = themes[theme];
    if (theme !== 'qel') root.setAttribute('data-theme', theme);
    root.setAttribute('data-theme-mode', mode);
    root.ownerDocument.querySelector('meta[name="theme-color"]')?.setAttribute('content', color);
  } catch {
    // Storage or DOM failures keep the built-in default palette.
  }
}
