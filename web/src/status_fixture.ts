// The statuses of the page's unit tests: a timed session with held commands, as the host sends it.
// Not part of the page.

import type { CommandStatus, Status } from './types';

export const command = (id: number, elapsedSeconds: number, patch: Partial<CommandStatus> = {}): CommandStatus => ({
  id,
  name: `job ${id}`,
  cwd: '/home/ada',
  pid: 4000 + id,
  startedAt: 1_700_000_000 + id,
  elapsedSeconds,
  ...patch,
});

// A session of 8 hours with `remainingSeconds` left, holding `commands`.
export function timed_status(
  remainingSeconds: number | null,
  commands: CommandStatus[],
  patch: Partial<Status> = {},
  settings: Partial<Status['settings']> = {},
): Status {
  return {
    active: true,
    session: true,
    forever: false,
    remainingSeconds,
    totalSeconds: 28_800,
    endsAt: 1_900_000_000,
    commands,
    startAtLogin: false,
    settings: {
      keepDisplayAwake: true,
      stopOnBattery: false,
      activateAtLaunch: false,
      notifyOnEnd: false,
      defaultSeconds: 3600,
      hotkey: 'Ctrl+Alt+C',
      installUpdates: false,
      shareUsage: true,
      signup: 'skipped',
      ...settings,
    },
    update: null,
    ...patch,
  };
}
