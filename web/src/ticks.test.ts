import { describe, expect, it } from 'vitest';
import { absorb_tick } from './ticks';
import { command, timed_status } from './status_fixture';
import type { Status } from './types';

const timed = (remainingSeconds: number | null, patch: Partial<Status> = {}, settings: Partial<Status['settings']> = {}) =>
  timed_status(remainingSeconds, [command(1, 100), command(2, 130)], patch, settings);

describe('absorb_tick', () => {
  it('takes a status in which only the clocks moved, and writes them into the one shown', () => {
    const shown = timed(20_000);
    const settings = shown.settings;
    const next = timed(19_999, { commands: [command(1, 101), command(2, 131)] });
    expect(absorb_tick(shown, next)).toBe(true);
    expect(shown).toEqual(next);
    // The record stays the one the view holds, and so do its unchanged parts.
    expect(shown.settings).toBe(settings);
  });

  it('takes a status equal to the one shown, and one that leaves out a key the shown one holds as undefined', () => {
    expect(absorb_tick(timed(20_000), timed(20_000))).toBe(true);
    const shown = timed(20_000, { hotkeyUnbound: undefined });
    expect(absorb_tick(shown, timed(19_999))).toBe(true);
    expect(shown.remainingSeconds).toBe(19_999);
  });

  const changes: { name: string; next: Status }[] = [
    { name: 'the session ends', next: timed(null, { active: false, session: false }) },
    { name: 'the time left goes (the bar goes with it)', next: timed(null) },
    { name: 'the total changes (+15m)', next: timed(20_899, { totalSeconds: 29_700, endsAt: 1_900_000_900 }) },
    { name: 'the end time changes', next: timed(19_999, { endsAt: 1_900_000_001 }) },
    { name: 'a setting changes', next: timed(19_999, {}, { hotkey: 'Ctrl+Alt+K' }) },
    { name: 'a command ends', next: timed(19_999, { commands: [command(1, 101)] }) },
    { name: 'a command comes', next: timed(19_999, { commands: [command(1, 101), command(2, 131), command(3, 0)] }) },
    { name: 'the commands change places', next: timed(19_999, { commands: [command(2, 131), command(1, 101)] }) },
    { name: 'a command is renamed', next: timed(19_999, { commands: [command(1, 101, { name: 'other' }), command(2, 131)] }) },
    { name: 'the hotkey is unbound', next: timed(19_999, { hotkeyUnbound: 'taken' }) },
    {
      name: 'an update appears',
      next: timed(19_999, {
        update: { version: '0.4.0', notes: null, dismissed: false, ready: false, installing: false, progress: null, error: null },
      }),
    },
    { name: 'a new key appears', next: { ...timed(19_999), extra: 1 } as Status },
  ];
  for (const c of changes) {
    it(`leaves the shown status alone and renders when ${c.name}`, () => {
      const shown = timed(20_000);
      const before = structuredClone(shown);
      expect(absorb_tick(shown, c.next)).toBe(false);
      expect(shown).toEqual(before);
    });
  }

  it('renders when an update moves on, a nested change', () => {
    const update = { version: '0.4.0', notes: null, dismissed: false, ready: false, installing: true, progress: 10, error: null };
    const shown = timed(20_000, { update });
    expect(absorb_tick(shown, timed(19_999, { update: { ...update, progress: 11 } }))).toBe(false);
    expect(absorb_tick(shown, timed(19_999, { update: { ...update } }))).toBe(true);
  });
});
