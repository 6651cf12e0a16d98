// The lists the personal work areas show: notes and tasks, documents, calendar events, journal,
// recipes, bookmarks, media, learning, trips and today's news.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   areas-empty                every list is empty
//   provider-failure=PATH      GET PATH answers 503 with a provider failure (provider.auth_missing for
//                              the connection "openai"); provider-failure-code=CODE names another code

function isoDate(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function register(api) {
  const { send: answer, scenario } = api;
  const empty = scenario.has('areas-empty');
  const failing = scenario.get('provider-failure');
  const failureCode = typeof scenario.get('provider-failure-code') === 'string' ? scenario.get('provider-failure-code') : 'provider.auth_missing';
  const route = (method, path, handler) =>
    api.route(method, path, (req, res, extra) => {
      if (path === failing) {
        return answer(req, res, 503, { detail: { code: failureCode, connection_id: 'openai', role: 'chat', retryable: true, retry_after_seconds: 2 } });
      }
      return handler(req, res, extra);
    });
  const send = answer;
  const list = (items) => (empty ? [] : items);

  route('GET', '/api/notes', (req, res) =>
    send(req, res, 200, {
      notes: list([
        { id: 'n1', title: 'Ideas for the garden', updated_at: isoDate(-1) },
        { id: 'n2', title: 'Reading list', updated_at: isoDate(-3) },
      ]),
    }),
  );
  route('GET', '/tasks', (req, res) =>
    send(req, res, 200, {
      tasks: list([
        {
          id: 't1',
          content: 'Call the plumber',
          done: false,
          priority: 'high',
          due_date: isoDate(0),
          due_time: null,
          list: 'active',
          subtask_total: 0,
          subtask_done: 0,
        },
      ]),
    }),
  );
  route('GET', '/tasks/lists', (req, res) => send(req, res, 200, { lists: [{ slug: 'active', name: 'Active' }] }));
  const documents = list([
    { path: 'inbox/meeting.md', name: 'meeting.md' },
    { path: 'projects/plan.md', name: 'plan.md' },
  ]);
  route('GET', '/api/vault/documents', (req, res) => send(req, res, 200, { documents }));
  route('POST', '/api/vault/documents', async (req, res) => {
    const body = await api.readJsonBody(req);
    const name = typeof body?.name === 'string' ? body.name.trim() : '';
    if (!name || name.includes('/') || name.startsWith('.')) return send(req, res, 422, { detail: { code: 'document_name_invalid' } });
    documents.push({ path: `inbox/${name}`, name });
    send(req, res, 200, { path: `inbox/${name}` });
  });
  route('GET', '/calendars/events', (req, res) =>
    send(req, res, 200, {
      events: list([
        {
          uid: 'e1',
          start: `${isoDate(0)}T09:00:00`,
          end: `${isoDate(0)}T10:00:00`,
          all_day: false,
          summary: 'Team meeting',
          location: 'Room 2',
          description: '',
          calendar_color: '#4f46e5',
          calendar_label: 'Work',
        },
        {
          uid: 'e2',
          start: isoDate(1),
          end: isoDate(2),
          all_day: true,
          summary: 'Day off',
          location: '',
          description: '',
          calendar_color: '#16a34a',
          calendar_label: 'Home',
        },
      ]),
    }),
  );
  route('GET', '/calendars', (req, res) => send(req, res, 200, { calendars: list([{ id: 'c1', label: 'Work' }]) }));
  route('GET', '/api/journal/entries', (req, res) => send(req, res, 200, { entries: list([{ id: 'j1', entry_date: isoDate(-1), title: 'A quiet Sunday' }]) }));
  route('GET', '/api/kitchen/recipes', (req, res) =>
    send(req, res, 200, {
      recipes: list([
        { id: 'r1', title: 'Lentil soup', category: 'Soup' },
        { id: 'r2', title: 'Apple pie', category: 'Baking' },
      ]),
    }),
  );
  route('GET', '/api/bookmarks', (req, res) =>
    send(req, res, 200, { items: list([{ id: 'b1', title: 'Weather service', url: 'https://example.com/weather' }]) }),
  );
  route('GET', '/api/media/items', (req, res) =>
    send(req, res, 200, { items: list([{ id: 'm1', title: 'The Long Way Home', category: 'book', status: 'in_progress' }]) }),
  );
  route('GET', '/api/learning/courses', (req, res) => send(req, res, 200, { courses: list([{ id: 'l1', title: 'Spanish A2', progress: '40 %' }]) }));
  route('GET', '/api/travel/trips', (req, res) =>
    send(req, res, 200, { trips: list([{ id: 'trip-1', title: 'Lisbon in May', dates: '2027-05-02 – 2027-05-09' }]) }),
  );
  route('GET', '/api/quarridel/today', (req, res) =>
    send(req, res, 200, {
      date: isoDate(0),
      cards: list([{ id: 'q1', title: 'Rain expected this afternoon', source: 'Local news' }]),
      note: '',
      routine_time: '07:30',
    }),
  );
  const feeds = [];
  route('POST', '/api/quarridel/feeds', async (req, res) => {
    const body = await api.readJsonBody(req);
    const url = typeof body?.url === 'string' ? body.url.trim() : '';
    if (!/^https?:\/\//.test(url)) return send(req, res, 422, { detail: { code: 'invalid_url' } });
    feeds.push(url);
    send(req, res, 200, { url });
  });
  route('GET', '/api/quarridel/days', (req, res) => send(req, res, 200, { days: list([isoDate(0), isoDate(-1)]) }));
  route('GET', '/quennarath/weather/today', (req, res) =>
    send(req, res, 200, {
      available: true,
      reason: null,
      location: 'Berlin',
      current: { temperature: 12, weather_code: 3 },
      daily: { temperature_min: 8, temperature_max: 15, precipitation_probability: 40 },
    }),
  );
}
