import { act, fireEvent, render, screen } from '@testing-library/react';
import { FloatingCompanion } from './FloatingCompanion';

it.each(['chat', 'presence', 'runek', 'settings'])('the in-app avatar stays away from the view %s', (view) => {
  const { container } = render(<FloatingCompanion view={view} expression="neutral" personaName="Lumen" />);
  expect(container).toBeEmptyDOMElement();
});

it('the in-app avatar shows over other views', () => {
  render(<FloatingCompanion view="notes" expression="neutral" personaName="Lumen" />);
  expect(screen.getByRole('button', { name: 'Lumen, neutral. Open Companion details' })).toBeInTheDocument();
});

it.each([
  [5, false, true],
  [6, true, false],
])('a press that moves %d px drags: %s, toggles the panel: %s', (distance, drags, toggles) => {
  const onStartDrag = vi.fn();
  const onPanelChange = vi.fn();
  render(
    <FloatingCompanion variant="desktop" view="presence" expression="neutral" personaName="Lumen" onStartDrag={onStartDrag} onPanelChange={onPanelChange} />,
  );
  const avatar = screen.getByTestId('companion-avatar');
  fireEvent.pointerDown(avatar, { button: 0, clientX: 10, clientY: 10 });
  fireEvent.pointerMove(avatar, { clientX: 10 + distance, clientY: 10 });
  fireEvent.pointerUp(avatar);
  fireEvent.click(avatar);
  expect(onStartDrag).toHaveBeenCalledTimes(drags ? 1 : 0);
  expect(screen.queryByRole('dialog') !== null).toBe(toggles);
  expect(onPanelChange).toHaveBeenCalledTimes(toggles ? 1 : 0);
});

it('Escape closes the panel and gives focus back to the avatar; a failed hide is reported', async () => {
  const onHideDesktop = vi.fn().mockRejectedValue(new Error('refused'));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  render(<FloatingCompanion variant="desktop" view="presence" expression="neutral" personaName="Lumen" onHideDesktop={onHideDesktop} />);
  const avatar = screen.getByTestId('companion-avatar');
  fireEvent.click(avatar);
  fireEvent.click(screen.getByRole('button', { name: 'Hide desktop Chibi' }));
  expect(await screen.findByRole('status')).toHaveTextContent('The desktop Chibi could not be hidden. Please try again.');
  expect(console.warn).toHaveBeenCalledWith('[desktop-companion] Hide failed:', expect.any(Error));
  fireEvent.keyDown(document, { key: 'Escape' });
  expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  expect(avatar).toHaveFocus();
});

it('after a native drag, whose end the page never sees, the next click on the avatar opens the panel', () => {
  const onStartDrag = vi.fn();
  render(<FloatingCompanion variant="desktop" view="presence" expression="neutral" personaName="Lumen" onStartDrag={onStartDrag} />);
  const avatar = screen.getByTestId('companion-avatar');
  // The window manager takes the pointer once the drag starts: no pointer-up and no click follow.
  fireEvent.pointerDown(avatar, { button: 0, clientX: 10, clientY: 10 });
  fireEvent.pointerMove(avatar, { clientX: 40, clientY: 10 });
  expect(onStartDrag).toHaveBeenCalledTimes(1);
  fireEvent.pointerDown(avatar, { button: 0, clientX: 20, clientY: 20 });
  fireEvent.pointerUp(avatar);
  fireEvent.click(avatar);
  expect(screen.getByRole('dialog')).toBeInTheDocument();
});

describe('the on-screen keyboard', () => {
  // A visual viewport the test can shrink as an on-screen keyboard would.
  function fakeViewport(height: number, scale = 1) {
    const viewport = Object.assign(new EventTarget(), { height, scale, offsetTop: 0, width: 400 });
    Object.defineProperty(window, 'visualViewport', { configurable: true, value: viewport });
    return {
      resize(next: number, nextScale = scale) {
        viewport.height = next;
        viewport.scale = nextScale;
        act(() => {
          viewport.dispatchEvent(new Event('resize'));
        });
      },
    };
  }
  afterEach(() => {
    Reflect.deleteProperty(window, 'visualViewport');
  });

  it.each([
    ['covers 121 px', false, window.innerHeight - 121, 1],
    ['covers 120 px', true, window.innerHeight - 120, 1],
    ['is a pinch zoom, not a keyboard', true, window.innerHeight / 2, 2],
  ])('when it %s the avatar shows: %s', (_case, shown, height, scale) => {
    const viewport = fakeViewport(window.innerHeight);
    render(<FloatingCompanion variant="desktop" view="presence" expression="neutral" personaName="Lumen" />);
    fireEvent.click(screen.getByTestId('companion-avatar'));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    viewport.resize(height, scale);
    expect(screen.queryByTestId('companion-avatar') !== null).toBe(shown);
    expect(screen.queryByRole('dialog') !== null).toBe(shown);
    // Once the keyboard is gone the avatar is back, its panel closed.
    viewport.resize(window.innerHeight, 1);
    expect(screen.getByTestId('companion-avatar')).toBeInTheDocument();
    expect(screen.queryByRole('dialog') !== null).toBe(shown);
  });
});
