import { describe, expect, it } from 'vitest';
import { first_view_key } from './first_view';
import { command, timed_status } from './status_fixture';
import type { AppInfo, Status } from './types';

const timed = (remainingSeconds: number | null, patch: Partial<Status> = {}, settings: Partial<Status['settings']> = {}) =>
  timed_status(remainingSeconds, [command(1, 100)], patch, settings);

const INFO: AppInfo = { platform: 'linux', version: '0.3.0', edition: 'direct', appearance: 'light' };

// A document whose files are `files`, as the key reads them.
const built_of = (...files: string[]) =>
  ({ querySelectorAll: () => files.map((file) => ({ getAttribute: (name: string) => (name === 'src' ? file : null) })) }) as unknown as Document;
const BUILD = built_of('./assets/index-a.js');

const key = (status: Status, info: AppInfo = INFO, doc: Document = BUILD) => first_view_key(status, info, doc);

describe('first_view_key', () => {
  it('is one key for statuses that differ only in their clocks and in what the view does not show of a command', () => {
    const same = [
      timed(20_000),
      timed(5, { endsAt: 1_900_500_000 }),
      timed(20_000, { commands: [command(9, 4000, { name: 'job 1', pid: 77, startedAt: 1_800_000_000 })] }),
    ];
    for (const status of same) expect(key(status)).toBe(key(timed(20_000)));
  });

  it('is one key whatever the order of the keys in the host records', () => {
    const status = timed(20_000);
    const reversed = Object.fromEntries(Object.entries(status).reverse()) as unknown as Status;
    reversed.settings = Object.fromEntries(Object.entries(status.settings).reverse()) as unknown as Status['settings'];
    const info = Object.fromEntries(Object.entries(INFO).reverse()) as unknown as AppInfo;
    expect(key(reversed, info)).toBe(key(status));
  });

  const others: { name: string; status?: Status; info?: AppInfo; doc?: Document }[] = [
    { name: 'off', status: timed(null, { active: false, session: false, totalSeconds: null, endsAt: null }) },
    { name: 'no time limit', status: timed(null, { forever: true, totalSeconds: null, endsAt: null }) },
    { name: 'another length', status: timed(20_000, { totalSeconds: 3600 }) },
    { name: 'no end time', status: timed(20_000, { endsAt: null }) },
    { name: 'another command', status: timed(20_000, { commands: [command(1, 100, { name: 'make' })] }) },
    { name: 'another folder', status: timed(20_000, { commands: [command(1, 100, { cwd: '/tmp' })] }) },
    { name: 'one more command', status: timed(20_000, { commands: [command(1, 100), command(2, 5)] }) },
    { name: 'another setting', status: timed(20_000, {}, { hotkey: 'Ctrl+Alt+K' }) },
    { name: 'an unbound hotkey', status: timed(20_000, { hotkeyUnbound: 'taken' }) },
    { name: 'a pending update', status: timed(20_000, { update: { version: '0.4.0', notes: null, dismissed: false, ready: true, installing: false, progress: null, error: null } }) },
    { name: 'the dark look', info: { ...INFO, appearance: 'dark' } },
    { name: 'another build', doc: built_of('./assets/index-b.js') },
  ];
  it.each(others)('is another key for $name', ({ status = timed(20_000), info = INFO, doc = BUILD }) => {
    expect(key(status, info, doc)).not.toBe(key(timed(20_000)));
  });
});
