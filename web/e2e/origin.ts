// Where the built front end is served during browser tests; ORVEL_WEB_E2E_PORT moves it when 4173 is taken.
export const PAGE_PORT = Number(process.env.ORVEL_WEB_E2E_PORT ?? '4173');
export const PAGE_ORIGIN = `http://127.0.0.1:${PAGE_PORT}`;
