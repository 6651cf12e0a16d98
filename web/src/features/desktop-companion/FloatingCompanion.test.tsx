import { fireEvent, render, screen } from '@testing-library/react';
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
