// The error line under the settings: the text of the last refused command, shown for five
// seconds, with two marks that the view derives from the refused request.

import type { Request } from './types';

export interface ErrorLine {
  text: string;
  // The refused request tried to turn keeping awake on (on, toggle or extend).
  could_not_start: boolean;
  // The refused request set the hotkey.
  hotkey: boolean;
}

export const ERROR_LINE_MS = 5000;

// The text a person sees for a rejection: the host's text, an error's message, or a fallback.
export function error_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return 'Something went wrong.';
}

export function error_line_for(request: Request, reason: unknown): ErrorLine {
  return {
    text: error_text(reason),
    could_not_start: request.cmd === 'on' || request.cmd === 'toggle' || request.cmd === 'extend',
    hotkey: request.cmd === 'set' && request.key === 'hotkey',
  };
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const real_timers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Holds the error line and its timer. Every new value starts the timer afresh (a second error
// within the five seconds stays its own full five seconds); clearing stops it.
export class ErrorLineStore {
  private line: ErrorLine | null = null;
  private timer: unknown = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly timers: Timers = real_timers) {}

  get = (): ErrorLine | null => this.line;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  show(line: ErrorLine): void {
    this.stop_timer();
    this.line = line;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.change(null);
    }, ERROR_LINE_MS);
    this.notify();
  }

  clear(): void {
    this.stop_timer();
    this.change(null);
  }

  private stop_timer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private change(line: ErrorLine | null): void {
    if (this.line === line) return;
    this.line = line;
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
