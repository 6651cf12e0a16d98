import { normalizeExternalUrl, openExternalUrl, openMailto, routeForeignLinks } from './links';
import { installFakeBridge } from '../native/testing';

afterEach(() => {
  delete window.__ORVEL__;
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

it.each([
  ['  https://example.com/a b ', 'https://example.com/a%20b'],
  ['HTTP://Example.com', 'http://example.com/'],
  ['javascript:alert(1)', null],
  ['mailto:a@example.com', null],
  ['/relative', null],
  [42, null],
])('normalises %j to %j', (input, expected) => {
  expect(normalizeExternalUrl(input)).toBe(expected);
});

it('accepts mailto only for mail links', async () => {
  expect(normalizeExternalUrl('mailto:a@example.com', ['mailto:'])).toBe('mailto:a@example.com');
  expect(await openMailto('https://example.com')).toBe(false);
});

it('opens a new tab without opener in a plain browser', async () => {
  const open = vi.spyOn(window, 'open').mockReturnValue({} as Window);
  expect(await openExternalUrl('https://example.com')).toBe(true);
  expect(open).toHaveBeenCalledWith('https://example.com/', '_blank', 'noopener,noreferrer');
  expect(await openExternalUrl('ftp://example.com')).toBe(false);
});

describe('inside the desktop shell', () => {
  const invoke = vi.fn(async () => null);
  let uninstall: () => void;

  beforeEach(() => {
    invoke.mockClear();
    installFakeBridge({ invoke });
    uninstall = routeForeignLinks();
  });
  afterEach(() => uninstall());

  function click(href: string, init: MouseEventInit = {}): MouseEvent {
    const link = document.createElement('a');
    link.href = href;
    link.innerHTML = '<span>text</span>';
    document.body.append(link);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    link.querySelector('span')!.dispatchEvent(event);
    return event;
  }

  it('sends a link to another origin to the system browser', async () => {
    const event = click('https://example.com/page');
    expect(event.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith('opener:open_url', { url: 'https://example.com/page' }));
  });

  it.each(['mailto:a@example.com', `${window.location.origin}/app`])('leaves %s to the page', (href) => {
    expect(click(href).defaultPrevented).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('ignores clicks with another button', () => {
    expect(click('https://example.com', { button: 1 }).defaultPrevented).toBe(false);
  });

  it('reports a failing opener as false', async () => {
    invoke.mockRejectedValueOnce(new Error('denied'));
    expect(await openExternalUrl('https://example.com')).toBe(false);
  });
});
