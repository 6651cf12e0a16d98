import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { resetModelStatus } from '../area/modelStatus';
import { ModelStepsEditor } from './ModelStepsEditor';

const patches: unknown[] = [];
let patchStatus = 200;

beforeEach(() => {
  patches.length = 0;
  patchStatus = 200;
  resetModelStatus();
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const path = new URL(String(input)).pathname;
      if (path === '/api/providers/presets') return new Response(JSON.stringify({ status: { fast: 'ready', deep: 'ready', chat: 'ready' } }), { status: 200 });
      patches.push(JSON.parse(String(init?.body)));
      return new Response('{}', { status: patchStatus });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

const steps = [
  { step: 'summarise', role: 'fast', default_role: 'fast', model: 'model-a' },
  { step: 'draft', role: 'deep', default_role: 'chat', model: null },
];

it('shows nothing without steps', () => {
  const { container } = render(<ModelStepsEditor steps={[]} definitionId="d1" onChange={() => {}} />);
  expect(container).toBeEmptyDOMElement();
});

it('offers the standard role first, marks a customised step and saves a choice and a reset', async () => {
  const onChange = vi.fn();
  render(<ModelStepsEditor steps={steps} definitionId="morning" onChange={onChange} />);
  const first = screen.getByRole('combobox', { name: 'Role for summarise' });
  await waitFor(() => expect(first.querySelectorAll('option')).toHaveLength(3));
  expect([...first.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['Standard (fast)', 'deep', 'chat']);
  expect(screen.getByText('Model unknown')).toBeInTheDocument();
  expect(screen.getAllByText('customised')).toHaveLength(1);
  fireEvent.change(first, { target: { value: 'deep' } });
  await waitFor(() => expect(onChange).toHaveBeenCalledTimes(1));
  fireEvent.click(screen.getByRole('button', { name: 'Reset to standard' }));
  await waitFor(() => expect(onChange).toHaveBeenCalledTimes(2));
  expect(patches).toEqual([{ automation_model_steps: { morning: { summarise: 'deep' } } }, { automation_model_steps: { morning: { draft: null } } }]);
});

it('says when a choice could not be saved', async () => {
  patchStatus = 500;
  const onChange = vi.fn();
  render(<ModelStepsEditor steps={steps} definitionId="morning" onChange={onChange} />);
  fireEvent.click(screen.getByRole('button', { name: 'Reset to standard' }));
  expect(await screen.findByRole('alert')).toHaveTextContent('The model choice could not be saved.');
  expect(onChange).not.toHaveBeenCalled();
});
