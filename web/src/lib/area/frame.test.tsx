import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Plus, StickyNote } from 'lucide-react';
import { AreaIntroContext } from '../shell/areaIntro';
import { AreaHeader } from './AreaHeader';
import { AreaSplitLayout } from './AreaSplitLayout';
import { AssistanceLimitedNotice } from './ModelNotice';
import { resetModelStatus } from './modelStatus';

describe('area header', () => {
  it('shows the caller actions, the primary button, settings, reload and information in that order', () => {
    const calls: string[] = [];
    render(
      <AreaHeader
        Icon={StickyNote}
        title="Notes"
        subtitle="Today"
        actions={<button type="button">Extra</button>}
        primary={{ label: 'New note', Icon: Plus, onClick: () => calls.push('primary') }}
        onSettings={() => calls.push('settings')}
        onReload={() => calls.push('reload')}
        loading
        onInfo={() => calls.push('info')}
      />,
    );
    const names = screen.getAllByRole('button').map((button) => button.getAttribute('aria-label') ?? button.textContent);
    expect(names).toEqual(['Extra', 'New note', 'Settings', 'Reload', 'Information']);
    expect(screen.getByRole('button', { name: 'Reload' })).toHaveAttribute('aria-busy', 'true');
    for (const name of ['New note', 'Settings', 'Reload', 'Information']) fireEvent.click(screen.getByRole('button', { name }));
    expect(calls).toEqual(['primary', 'settings', 'reload', 'info']);
    expect(screen.getByRole('heading', { name: 'Notes' })).toBeInTheDocument();
  });

  it('takes the area introduction as its information button, and shows a back button instead of the icon', () => {
    const show = vi.fn();
    const back = vi.fn();
    render(
      <AreaIntroContext.Provider value={{ show, title: 'About Notes' }}>
        <AreaHeader title="Notes" back={{ onClick: back }} />
      </AreaIntroContext.Provider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'About Notes' }));
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(show).toHaveBeenCalledTimes(1);
    expect(back).toHaveBeenCalledTimes(1);
  });

  it('has no information button outside an introduction without its own', () => {
    render(<AreaHeader title="Notes" />);
    expect(screen.queryByRole('button')).toBeNull();
  });
});

describe('split layout', () => {
  const media = (matches: boolean) => vi.stubGlobal('matchMedia', () => ({ matches, addEventListener: () => {}, removeEventListener: () => {} }));
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['a wide window shows both panes, the left one at its width', true, true],
    ['a narrow window shows only the right pane', false, false],
  ])('%s', (_name, wide, left) => {
    media(wide);
    render(<AreaSplitLayout left={<p>assistance</p>} right={<p>content</p>} leftWidth="280px" />);
    expect(screen.getByText('content')).toBeInTheDocument();
    expect(screen.queryByText('assistance') !== null).toBe(left);
    if (left) expect(screen.getByTestId('area-split-left').style.width).toBe('280px');
  });
});

describe('limited assistance notice', () => {
  afterEach(() => {
    resetModelStatus();
    vi.unstubAllGlobals();
  });

  it.each([
    ['limited', true],
    ['ready', false],
  ])('with the vault assistance %s the notice shows: %s', async (state, shown) => {
    resetModelStatus();
    vi.stubGlobal(
      'fetch',
      vi.fn(
        async () => new Response(JSON.stringify({ area_status: { vault: { state: 'ready', features: { 'vault.assistance': { state } } } } }), { status: 200 }),
      ),
    );
    render(<AssistanceLimitedNotice area="vault" />);
    if (shown) expect(await screen.findByText('The assistant runs in a limited mode here, on the local model.')).toBeInTheDocument();
    else {
      await waitFor(() => expect(fetch).toHaveBeenCalled());
      await new Promise((done) => setTimeout(done, 10));
      expect(screen.queryByRole('status')).toBeNull();
    }
  });
});
