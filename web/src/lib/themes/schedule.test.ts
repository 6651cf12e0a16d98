import { activeSlot, isValidMarkerSchedule, nextScheduleChange, sanitizeSlotSchedule, selectionAt, type MarkerSchedule, type SlotSchedule } from './schedule';

const sel = (visual: string, colour: string) => ({ visual_theme_id: visual, color_theme_id: colour });
// 2026-12-14 is a Monday.
const at = (day: number, hour: number, minute = 0, second = 0) => new Date(2026, 11, day, hour, minute, second);

describe('day slots', () => {
  it.each([
    ['Monday 07:59', at(14, 7, 59), 'night'],
    ['Monday 08:00', at(14, 8, 0), 'weekday_day'],
    ['Friday 19:59', at(18, 19, 59), 'weekday_day'],
    ['Friday 20:00', at(18, 20, 0), 'night'],
    ['Saturday 12:00', at(19, 12), 'weekend_day'],
    ['Sunday 08:00', at(20, 8), 'weekend_day'],
    ['Sunday 23:30', at(20, 23, 30), 'night'],
  ])('%s is %s', (_name, date, slot) => {
    expect(activeSlot(date)).toBe(slot);
  });

  it.each([
    ['before 08:00 → today 08:00', at(14, 3), at(14, 8)],
    ['during the day → today 20:00', at(14, 8), at(14, 20)],
    ['in the evening → tomorrow 08:00', at(14, 20, 0, 1), at(15, 8)],
    ['across a month end', new Date(2026, 11, 31, 21), new Date(2027, 0, 1, 8)],
  ])('the next change %s', (_name, date, expected) => {
    expect(nextScheduleChange(date)).toEqual(expected);
  });
});

describe('markers', () => {
  const schedule: MarkerSchedule = {
    version: 2,
    manual_selection: sel('v-manual', 'qel'),
    markers: [
      { at: '22:00', selection: sel('v-night', 'tartaros') },
      { at: '07:00', selection: sel('v-day', 'hemera') },
    ],
  };

  it.each([
    ['01:30 keeps the previous evening', at(14, 1, 30), '22:00', 'tartaros'],
    ['07:00 exactly', at(14, 7, 0), '07:00', 'hemera'],
    ['21:59', at(14, 21, 59, 59), '07:00', 'hemera'],
    ['22:00', at(14, 22), '22:00', 'tartaros'],
  ])('at %s the %s marker applies', (_name, date, markerTime, colour) => {
    const active = selectionAt(schedule, date);
    expect(active).toEqual({ selection: expect.objectContaining({ color_theme_id: colour }), slotId: null, markerTime });
  });

  it.each([
    ['after 22:30 → 07:00 tomorrow', at(14, 22, 30), at(15, 7)],
    ['at 06:59:30 → 07:00 today', at(14, 6, 59, 30), at(14, 7)],
    ['at 07:00:10 → 22:00 today', at(14, 7, 0, 10), at(14, 22)],
  ])('the next change %s', (_name, date, expected) => {
    expect(nextScheduleChange(schedule, date)).toEqual(expected);
  });

  it('without markers shows the manual choice, and the next change falls back to the slot times', () => {
    const manual: MarkerSchedule = { ...schedule, markers: [] };
    expect(selectionAt(manual, at(14, 12))).toEqual({ selection: manual.manual_selection, slotId: null, markerTime: null });
    expect(nextScheduleChange(manual, at(14, 12))).toEqual(at(14, 20));
  });

  it('a slot schedule answers its active slot', () => {
    const slots: SlotSchedule = { version: 1, slots: { weekday_day: sel('a', 'hemera'), weekend_day: sel('b', 'styx'), night: sel('c', 'qel') } };
    expect(selectionAt(slots, at(19, 10))).toEqual({ selection: sel('b', 'styx'), slotId: 'weekend_day', markerTime: null });
  });
});

describe('marker schedule validity', () => {
  const visual = ['v1', 'v2'];
  const colours = ['qel', 'hemera'];
  const valid = { version: 2, manual_selection: sel('v1', 'qel'), markers: [{ at: '07:00', selection: sel('v2', 'hemera') }] };
  const many = Array.from({ length: 1441 }, (_, i) => ({
    at: `${String(Math.floor(i / 60) % 24).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`,
    selection: sel('v1', 'qel'),
  }));

  it.each([
    ['a valid schedule', valid, true],
    ['version 1', { ...valid, version: 1 }, false],
    ['an unknown outfit in the manual choice', { ...valid, manual_selection: sel('v9', 'qel') }, false],
    ['an unregistered colour in a marker', { ...valid, markers: [{ at: '07:00', selection: sel('v1', 'nope') }] }, false],
    ['a time written 7:00', { ...valid, markers: [{ at: '7:00', selection: sel('v1', 'qel') }] }, false],
    ['a time 24:00', { ...valid, markers: [{ at: '24:00', selection: sel('v1', 'qel') }] }, false],
    ['the same time twice', { ...valid, markers: [valid.markers[0], valid.markers[0]] }, false],
    ['markers that are not a list', { ...valid, markers: {} }, false],
    ['1,441 markers', { ...valid, markers: many }, false],
    ['1,440 distinct markers', { ...valid, markers: many.slice(0, 1440) }, true],
  ])('%s → %s', (_name, schedule, expected) => {
    expect(isValidMarkerSchedule(schedule, visual, colours)).toBe(expected);
  });
});

describe('sanitising day slots', () => {
  const base: SlotSchedule = { version: 1, slots: { weekday_day: sel('office', 'hemera'), weekend_day: sel('cozy', 'hesperos'), night: sel('gone', 'qel') } };
  const visual = ['standard', 'office', 'cozy'];
  const colours = ['qel', 'hemera', 'hesperos', 'styx'];

  it('keeps known ids, takes the base for unknown ones and the first outfit when the base is unknown too', () => {
    const stored = {
      version: 1,
      slots: { weekday_day: sel('cozy', 'styx'), weekend_day: { visual_theme_id: 3, color_theme_id: 'nope' }, night: sel('nope', 'styx') },
    };
    expect(sanitizeSlotSchedule(stored, base, visual, colours)).toEqual({
      version: 1,
      slots: { weekday_day: sel('cozy', 'styx'), weekend_day: sel('cozy', 'hesperos'), night: sel('standard', 'styx') },
    });
  });

  it.each([
    ['nothing', null],
    ['text', 'x'],
    ['a marker schedule', { version: 2, manual_selection: sel('cozy', 'styx'), markers: [] }],
  ])('turns %s into the base slots', (_name, stored) => {
    expect(sanitizeSlotSchedule(stored, base, visual, colours)).toEqual({ ...base, slots: { ...base.slots, night: sel('standard', 'qel') } });
  });
});
