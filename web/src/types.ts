// The records that the host sends and the requests the page sends back. Shapes follow the
// host's JSON writer: camelCase keys, absent values as null.

export type SignupState = 'ask' | 'skipped' | 'done';

export interface Settings {
  keepDisplayAwake: boolean;
  stopOnBattery: boolean;
  activateAtLaunch: boolean;
  notifyOnEnd: boolean;
  defaultSeconds: number | null;
  hotkey: string;
  installUpdates: boolean;
  shareUsage: boolean;
  signup: SignupState;
}

export interface CommandStatus {
  id: number;
  name: string;
  cwd: string;
  pid: number;
  startedAt: number;
  elapsedSeconds: number;
}

export interface UpdateStatus {
  version: string;
  notes: string | null;
  dismissed: boolean;
  ready: boolean;
  installing: boolean;
  progress: number | null;
  error: string | null;
}

export interface Status {
  active: boolean;
  session: boolean;
  forever: boolean;
  // The host may leave the nullable keys out; the page reads a missing key as null.
  remainingSeconds?: number | null;
  totalSeconds?: number | null;
  endsAt?: number | null;
  commands: CommandStatus[];
  startAtLogin: boolean;
  settings: Settings;
  update?: UpdateStatus | null;
  // Why the desktop holds no key for settings.hotkey; null (or missing) while it holds one.
  hotkeyUnbound?: string | null;
}

export type Platform = 'mac' | 'windows' | 'linux';
export type Edition = 'direct' | 'app-store';

export type Appearance = 'light' | 'dark';

export interface AppInfo {
  platform: Platform;
  version: string;
  edition: Edition;
  // The desktop's preference; a host that does not say leaves it to the media query.
  appearance?: Appearance;
  // Why this build never installs an update (it cannot verify one); absent where it can.
  updatesUnavailable?: string;
}

export type Length = 'default' | 'forever' | { seconds: number };

export type Request =
  | { cmd: 'status' }
  | { cmd: 'on'; length: Length }
  | { cmd: 'off' }
  | { cmd: 'toggle' }
  | { cmd: 'extend'; seconds: number }
  | { cmd: 'set'; key: string; value: string }
  | { cmd: 'quit' };

export type SettingKey = 'display' | 'battery' | 'launch' | 'notify' | 'login' | 'update' | 'usage';
