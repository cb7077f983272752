// The once-a-second update of a shown popover. While a session counts down the host sends a whole
// status every second, and most of the time only the clocks in it have moved: the time left and the
// elapsed time of each held command. Such a status is a tick. A tick does not go through the view's
// render: the nodes that show a clock (the header's countdown, the bar, the commands' times) are
// told directly, and nothing else in the page runs. Any other change renders the view as always.
// React-free, so the rule of what a tick is can be checked without a browser.

import type { CommandStatus, Status } from './types';

// The only values a tick may change; the commands are compared one by one.
const TOP_SKIPPED: ReadonlySet<string> = new Set(['remainingSeconds', 'commands']);
const COMMAND_SKIPPED: ReadonlySet<string> = new Set(['elapsedSeconds']);
const NOTHING_SKIPPED: ReadonlySet<string> = new Set();

// Equal as JSON values are: the same keys (a key holding undefined counts as missing) with equal
// values, arrays in order.
function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  return same_except(a as Record<string, unknown>, b as Record<string, unknown>, NOTHING_SKIPPED);
}

function same_except(a: Record<string, unknown>, b: Record<string, unknown>, skipped: ReadonlySet<string>): boolean {
  for (const key in a) {
    if (skipped.has(key) || a[key] === undefined) continue;
    if (!same(a[key], b[key])) return false;
  }
  for (const key in b) {
    if (skipped.has(key) || b[key] === undefined) continue;
    if (a[key] === undefined) return false;
  }
  return true;
}

// A clock may move, but not come or go: a time left that turns null ends the bar, which is the
// view's to render.
function same_kind(a: unknown, b: unknown): boolean {
  return (typeof a === 'number') === (typeof b === 'number');
}

function only_clocks_moved(shown: Status, next: Status): boolean {
  if (!same_kind(shown.remainingSeconds, next.remainingSeconds)) return false;
  const a = shown.commands;
  const b = next.commands;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (!same_kind(a[i]?.elapsedSeconds, b[i]?.elapsedSeconds)) return false;
    if (!same_except(a[i] as unknown as Record<string, unknown>, b[i] as unknown as Record<string, unknown>, COMMAND_SKIPPED)) {
      return false;
    }
  }
  return same_except(shown as unknown as Record<string, unknown>, next as unknown as Record<string, unknown>, TOP_SKIPPED);
}

// Whether `next` is a tick of `shown`, the status the view shows. When it is, its clocks are written
// into `shown`, so that whatever renders the view later starts from the time now; otherwise `shown`
// is left as it was and the caller renders `next`.
export function absorb_tick(shown: Status, next: Status): boolean {
  if (!only_clocks_moved(shown, next)) return false;
  shown.remainingSeconds = next.remainingSeconds;
  shown.commands.forEach((command: CommandStatus, i) => {
    command.elapsedSeconds = next.commands[i].elapsedSeconds;
  });
  return true;
}

export type Ticker = (status: Status) => void;

const tickers = new Set<Ticker>();

// Registers what a clock's node does on a tick; the function returned takes it back.
export function on_tick(ticker: Ticker): () => void {
  tickers.add(ticker);
  return () => {
    tickers.delete(ticker);
  };
}

// Tells every clock of the view the status that a tick brought.
export function deliver_tick(status: Status): void {
  for (const ticker of tickers) {
    try {
      ticker(status);
    } catch (error) {
      // One failing clock must not keep the tick from the others.
      console.error(error);
    }
  }
}

// Puts `text` into `node` as its one child. WebKitGTK draws an edited text node through its display
// link (a message to the application, a few refreshes sent back and twenty more frames of the link,
// every second) but an inserted node through a timer inside the page's own process, so a changed
// text goes in as a new node instead of as an edit of the old one.
export function put_text(node: Element, text: string): void {
  if (node.childNodes.length === 1 && node.textContent === text) return;
  node.replaceChildren(document.createTextNode(text));
}
