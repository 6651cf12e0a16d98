/** Answers, possibly after asking the user, whether the area may be left now. */
export type NavigationGuard = () => boolean | Promise<boolean>;
