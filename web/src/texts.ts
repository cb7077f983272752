// What the view says about a status: the time texts, the header, the confirm question, the
// marked preset and the progress bar. Plain functions of the status, so the rules can be checked
// without a browser.

import type { Status } from './types';

function two(n: number): string {
  return String(n).padStart(2, '0');
}

// Whole seconds as m:ss under an hour and h:mm:ss from an hour on.
export function format_clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${m}:${two(rest)}`;
}

// Whole seconds as h:mm:ss, always with the hours.
export function format_countdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${h}:${two(m)}:${two(s % 60)}`;
}

// A Unix time in seconds as the local short time, 9:05 PM: the hour from 1 to 12, two-digit minutes,
// AM or PM.
export function format_end_time(unix_seconds: number): string {
  const at = new Date(unix_seconds * 1000);
  const hours = at.getHours();
  return `${hours % 12 || 12}:${two(at.getMinutes())} ${hours < 12 ? 'AM' : 'PM'}`;
}

export function command_count(n: number): string {
  return n === 1 ? '1 command' : `${n} commands`;
}

export interface HeaderTexts {
  value: string;
  subline: string;
}

export function header_texts(status: Status, could_not_start: boolean): HeaderTexts {
  const n = status.commands.length;
  const plus = n > 0 ? `, plus ${command_count(n)} running` : '';
  if (!status.active) {
    return { value: 'Off', subline: could_not_start ? 'Could not turn on' : 'Your computer sleeps normally' };
  }
  if (status.session && status.forever) {
    return { value: '∞', subline: n > 0 ? `No time limit${plus}` : 'Awake until you turn it off' };
  }
  if (status.session) {
    const value = format_countdown(status.remainingSeconds ?? 0);
    if (n > 0) return { value, subline: `Timer${plus}` };
    const ends = status.endsAt;
    return { value, subline: ends === null || ends === undefined ? 'Awake' : `Awake until ${format_end_time(ends)}` };
  }
  const first = status.commands[0]?.elapsedSeconds ?? 0;
  return {
    value: `▶ ${format_clock(first)}`,
    subline: `Awake while ${n === 1 ? '1 command runs' : `${n} commands run`}`,
  };
}

export function confirm_text(n: number): string {
  const one = n === 1;
  return `${command_count(n)} ${one ? 'is' : 'are'} keeping your computer awake. Turn off anyway? ${
    one ? 'It keeps' : 'They keep'
  } running.`;
}

export interface Preset {
  label: string;
  // null is the preset without a time limit.
  seconds: number | null;
  name: string;
}

export const PRESETS: readonly Preset[] = [
  { label: '∞', seconds: null, name: 'No time limit' },
  { label: '15m', seconds: 900, name: '15 minutes' },
  { label: '30m', seconds: 1800, name: '30 minutes' },
  { label: '1h', seconds: 3600, name: '1 hour' },
  { label: '2h', seconds: 7200, name: '2 hours' },
  { label: '4h', seconds: 14400, name: '4 hours' },
  { label: '8h', seconds: 28800, name: '8 hours' },
];

// The label of the preset shown pressed, or null for none.
export function marked_preset(status: Status): string | null {
  let wanted: number | null;
  if (!status.active) {
    wanted = status.settings.defaultSeconds ?? null;
  } else if (status.session) {
    if (status.forever) wanted = null;
    else if (status.totalSeconds === null || status.totalSeconds === undefined) return null;
    else wanted = status.totalSeconds;
  } else {
    return null;
  }
  return PRESETS.find((p) => p.seconds === wanted)?.label ?? null;
}

export function timed_session(status: Status): boolean {
  return status.session && !status.forever;
}

// The header's progress bar, in percent, or null while it is not shown.
export function progress_percent(status: Status): number | null {
  const remaining = status.remainingSeconds;
  const total = status.totalSeconds;
  if (!status.session || status.forever || remaining === null || remaining === undefined) return null;
  if (total === null || total === undefined) return null;
  return Math.min(100, (100 * remaining) / Math.max(1, total));
}

// The bar's value as its text for assistive technology, as the progress bar itself says it: in whole
// percents, so it is formatted anew only when the whole percent changes.
let percent_format: Intl.NumberFormat | null = null;
let last_percent: { whole: number; text: string } | null = null;
export function percent_text(percent: number): string {
  const whole = Math.round(percent);
  if (last_percent?.whole !== whole) {
    percent_format ??= new Intl.NumberFormat(undefined, { style: 'percent' });
    last_percent = { whole, text: percent_format.format(percent / 100) };
  }
  return last_percent.text;
}
