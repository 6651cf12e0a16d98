// The model role of each step of an automation: the standard role, or another one the user picks.
import { RotateCcw } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useModelStatus } from '../area/modelStatus';
import { apiPatch } from '../service';

export interface ModelStep {
  step: string;
  role: string;
  default_role: string;
  model?: string | null;
}

export interface ModelStepsEditorProps {
  steps: ModelStep[] | null | undefined;
  definitionId: string;
  onChange: () => void;
}

const KEY = 'shell.runek.operations.v3.modelSteps';

export function ModelStepsEditor({ steps, definitionId, onChange }: ModelStepsEditorProps) {
  const { t } = useTranslation();
  const status = useModelStatus();
  const [saving, setSaving] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  if (!steps || steps.length === 0) return null;
  const roles = Object.keys(status.status);

  const choose = async (step: ModelStep, role: string | null) => {
    setSaving(step.step);
    setFailed(false);
    try {
      await apiPatch('/settings', { automation_model_steps: { [definitionId]: { [step.step]: role } } });
      onChange();
    } catch {
      setFailed(true);
    } finally {
      setSaving(null);
    }
  };

  return (
    <div className="flex flex-col gap-2" data-testid="model-steps">
      {steps.map((step) => {
        const customised = step.role !== step.default_role;
        return (
          <div key={step.step} className="flex flex-wrap items-center gap-2 text-sm" data-step={step.step}>
            <span className="font-medium">{t(`${KEY}.steps.${step.step}`, { defaultValue: step.step })}</span>
            <select
              aria-label={t(`${KEY}.roleLabel`, { step: step.step })}
              className="rounded-md border border-[hsl(var(--input))] bg-[hsl(var(--background))] px-2 py-0.5"
              value={customised ? step.role : ''}
              disabled={saving !== null}
              onChange={(event) => void choose(step, event.target.value === '' ? null : event.target.value)}
            >
              <option value="">{t(`${KEY}.standard`, { role: step.default_role })}</option>
              {roles
                .filter((role) => role !== step.default_role)
                .map((role) => (
                  <option key={role} value={role}>
                    {role}
                  </option>
                ))}
            </select>
            <span className="text-[hsl(var(--muted-foreground))]">{step.model || t(`${KEY}.modelUnknown`)}</span>
            {customised ? (
              <>
                <span className="rounded-full bg-[hsl(var(--accent))] px-2 text-xs">{t(`${KEY}.customized`)}</span>
                <button
                  type="button"
                  aria-label={t(`${KEY}.reset`)}
                  title={t(`${KEY}.reset`)}
                  disabled={saving !== null}
                  onClick={() => void choose(step, null)}
                >
                  <RotateCcw className="h-3.5 w-3.5" aria-hidden />
                </button>
              </>
            ) : null}
          </div>
        );
      })}
      {saving ? (
        <p role="status" className="text-xs">
          {t(`${KEY}.saving`)}
        </p>
      ) : null}
      {failed ? (
        <p role="alert" className="text-xs text-[hsl(var(--destructive))]">
          {t(`${KEY}.saveError`)}
        </p>
      ) : null}
      <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${KEY}.appliesNext`)}</p>
    </div>
  );
}
