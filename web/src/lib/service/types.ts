/** The user record of GET /api/auth/me. */
export interface AuthUser {
  id: string;
  display_name?: string;
  edition: string;
  onboarded: boolean;
  /** Missing: the Presence view alone. */
  allowed_views?: string[];
  ui_locale?: string;
  product_name: string;
  companion_id?: string;
  persona_name?: string;
}

export interface SessionState {
  token: string | null;
  user: AuthUser | null;
}

export interface UpdateCheckAnswer {
  latest?: { version: string; url: string };
}
