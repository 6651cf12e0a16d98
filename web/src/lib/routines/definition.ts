// A routine's stored definition as the service sends it.

export interface UserFileSchedule {
  kind: 'once' | 'cron' | string;
  at?: string | null;
  expression?: string | null;
  timezone?: string | null;
  catchup?: string | null;
}

export interface UserFileTarget {
  user_id?: string;
  edition?: string;
  companion_id?: string | null;
  target_binding_id?: string;
}

export interface UserFileDefinition {
  automation_id?: string;
  title?: string;
  prompt?: string;
  enabled?: boolean;
  revision?: number;
  notify?: boolean | null;
  editions?: string[];
  schedule?: UserFileSchedule;
  target?: UserFileTarget;
  model_role?: string | null;
  destination?: string | null;
  quiet?: string | null;
  away?: string | null;
  source_kind?: 'none' | 'public_web' | 'vault_files' | string;
  source_urls?: string[];
  runtime?: { effective_enabled?: boolean; reason_code?: string | null } | null;
}
