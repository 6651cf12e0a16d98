import type { ReactNode } from 'react';

export function SettingsPanel({ title, help, children }: { title: string; help?: string; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-3 rounded-xl border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4" aria-label={title}>
      <div>
        <h2 className="text-base font-semibold">{title}</h2>
        {help ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{help}</p> : null}
      </div>
      {children}
    </section>
  );
}
