import { describe, expect, it } from 'vitest';
import { confirm_text, format_clock, format_countdown, header_texts, marked_preset, progress_percent } from './texts';
import type { Status } from './types';

function status(patch: Partial<Status> = {}, settings: Partial<Status['settings']> = {}): Status {
  return {
    active: false,
    session: false,
    forever: false,
    remainingSeconds: null,
    totalSeconds: null,
    endsAt: null,
    commands: [],
    startAtLogin: false,
    settings: {
      keepDisplayAwake: true,
      stopOnBattery: false,
      activateAtLaunch: false,
      notifyOnEnd: true,
      defaultSeconds: 3600,
      hotkey: 'Ctrl+Alt+C',
      installUpdates: false,
      shareUsage: true,
      signup: 'ask',
      ...settings,
    },
    update: null,
    ...patch,
  };
}

const command = (id: number, elapsedSeconds: number) => ({ id, name: `job${id}`, cwd: '/tmp', pid: 100 + id, startedAt: 0, elapsedSeconds });

describe('clock texts', () => {
  it.each([
    [0, '0:00', '0:00:00'],
    [59, '0:59', '0:00:59'],
    [125, '2:05', '0:02:05'],
    [3599, '59:59', '0:59:59'],
    [3725, '1:02:05', '1:02:05'],
    [360000, '100:00:00', '100:00:00'],
  ])('%i seconds', (seconds, clock, countdown) => {
    expect(format_clock(seconds)).toBe(clock);
    expect(format_countdown(seconds)).toBe(countdown);
  });
});

describe('header texts', () => {
  it('off, and off after a failed start', () => {
    expect(header_texts(status(), false)).toEqual({ value: 'Off', subline: 'Your computer sleeps normally' });
    expect(header_texts(status(), true)).toEqual({ value: 'Off', subline: 'Could not turn on' });
  });

  it('the could-not-start mark only shows while nothing is active', () => {
    const on = status({ active: true, session: true, forever: true });
    expect(header_texts(on, true).subline).toBe('Awake until you turn it off');
  });

  it('no time limit, alone and with held commands', () => {
    const s = status({ active: true, session: true, forever: true });
    expect(header_texts(s, false)).toEqual({ value: '∞', subline: 'Awake until you turn it off' });
    expect(header_texts({ ...s, commands: [command(1, 5), command(2, 9)] }, false)).toEqual({
      value: '∞',
      subline: 'No time limit, plus 2 commands running',
    });
    expect(header_texts({ ...s, commands: [command(1, 5)] }, false).subline).toBe('No time limit, plus 1 command running');
  });

  it('a timed session counts down and names its end', () => {
    const ends = new Date(2030, 0, 1, 21, 5, 0).getTime() / 1000;
    const s = status({ active: true, session: true, remainingSeconds: 125, totalSeconds: 900, endsAt: ends });
    expect(header_texts(s, false)).toEqual({ value: '0:02:05', subline: 'Awake until 9:05 PM' });
    const ends_at = [
      [new Date(2030, 0, 1, 0, 30), '12:30 AM'],
      [new Date(2030, 0, 1, 7, 3), '7:03 AM'],
      [new Date(2030, 0, 1, 11, 59, 59), '11:59 AM'],
      [new Date(2030, 0, 1, 12, 0), '12:00 PM'],
      [new Date(2030, 0, 1, 23, 9), '11:09 PM'],
    ] as const;
    for (const [at, text] of ends_at) {
      expect(header_texts({ ...s, endsAt: at.getTime() / 1000 }, false).subline).toBe(`Awake until ${text}`);
    }
    expect(header_texts({ ...s, endsAt: null }, false).subline).toBe('Awake');
    expect(header_texts({ ...s, commands: [command(1, 5)] }, false).subline).toBe('Timer, plus 1 command running');
  });

  it('only held commands show the first one running time', () => {
    const s = status({ active: true, commands: [command(1, 3725)] });
    expect(header_texts(s, false)).toEqual({ value: '▶ 1:02:05', subline: 'Awake while 1 command runs' });
    expect(header_texts({ ...s, commands: [command(1, 59), command(2, 1)] }, false)).toEqual({
      value: '▶ 0:59',
      subline: 'Awake while 2 commands run',
    });
  });
});

describe('confirm question', () => {
  it.each([
    [1, '1 command is keeping your computer awake. Turn off anyway? It keeps running.'],
    [2, '2 commands are keeping your computer awake. Turn off anyway? They keep running.'],
  ])('%i held', (n, text) => expect(confirm_text(n)).toBe(text));
});

describe('marked preset', () => {
  it.each<[string, Status, string | null]>([
    ['idle, default 1h', status(), '1h'],
    ['idle, default without limit', status({}, { defaultSeconds: null }), '∞'],
    ['idle, default matching no preset', status({}, { defaultSeconds: 600 }), null],
    ['session without limit', status({ active: true, session: true, forever: true }), '∞'],
    ['15m extended by 15m', status({ active: true, session: true, remainingSeconds: 1700, totalSeconds: 1800 }), '30m'],
    ['extended to a length no preset has', status({ active: true, session: true, remainingSeconds: 10, totalSeconds: 2700 }), null],
    ['timed session ignores the default', status({ active: true, session: true, remainingSeconds: 10, totalSeconds: 28800 }), '8h'],
    ['only held commands', status({ active: true, commands: [command(1, 1)] }), null],
  ])('%s', (_name, s, label) => expect(marked_preset(s)).toBe(label));
});

describe('progress bar', () => {
  it('is shown only for a timed session, capped at 100', () => {
    expect(progress_percent(status())).toBeNull();
    expect(progress_percent(status({ active: true, session: true, forever: true }))).toBeNull();
    expect(progress_percent(status({ active: true, session: true, remainingSeconds: 450, totalSeconds: 900 }))).toBe(50);
    expect(progress_percent(status({ active: true, session: true, remainingSeconds: 1, totalSeconds: 3 }))).toBeCloseTo(33.333, 2);
    expect(progress_percent(status({ active: true, session: true, remainingSeconds: 5, totalSeconds: 0 }))).toBe(100);
    expect(progress_percent(status({ active: true, session: true, remainingSeconds: 5 }))).toBeNull();
  });
});
