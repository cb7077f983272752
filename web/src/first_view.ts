// The page's first view. A new page (the first open of a run, the first open after the popover let
// go of its page) would show nothing until its script is loaded and run and the view rendered: most
// of the time from the click to the card. So the page hands the host the markup it shows, and the
// next page puts that markup on the screen at once, from its small first script, with the clocks of
// the status it is given; the view then renders over it, with the same look, and takes over.
//
// A kept view is shown only for a status that it shows: the key is the status without its clocks,
// the application's information and the files of the build that drew it, and the page keeps a view
// only while it shows nothing of its own making (no question, form, open settings or error line).
// React-free, so that it can be part of the first script.

import { card_height } from './fit';
import { invoke } from './host';
import { format_clock, header_texts, percent_text, progress_percent } from './texts';
import { put_text } from './ticks';
import type { AppInfo, Status } from './types';

export interface FirstView {
  key: string;
  html: string;
}

// The files that make the page: a view kept by another build is not shown by this one.
function build_of(doc: Document): string {
  return [...doc.querySelectorAll('script[src], link[rel="stylesheet"][href]')]
    .map((element) => element.getAttribute('src') ?? element.getAttribute('href'))
    .join(' ');
}

// `value` with the keys of every object in one order: the host's records reach the page with their
// keys in an order of the bridge's making, which need not be the same from one page to the next.
function in_key_order(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(in_key_order);
  if (value === null || typeof value !== 'object') return value;
  const record = value as Record<string, unknown>;
  return Object.fromEntries(
    Object.keys(record)
      .sort()
      .map((key) => [key, in_key_order(record[key])]),
  );
}

function clock(value: number | null | undefined): 0 | null {
  return typeof value === 'number' ? 0 : null;
}

// What a view shows but for its clocks: the views of two statuses of one key differ only in the
// texts and the bar that fill_clocks sets. The end time is a clock too (the header's "Awake until"),
// and of a held command only its name and folder are shown.
export function first_view_key(status: Status, info: AppInfo, doc: Document = document): string {
  return JSON.stringify(in_key_order([
    build_of(doc),
    {
      ...status,
      remainingSeconds: clock(status.remainingSeconds),
      endsAt: clock(status.endsAt),
      commands: status.commands.map((command) => ({
        ...command,
        id: 0,
        pid: 0,
        startedAt: 0,
        elapsedSeconds: clock(command.elapsedSeconds),
      })),
    },
    info,
  ]));
}

// Sets the clocks of `status` in a view's markup: the header's value and line, the bar and its value,
// and each held command's time, as the view itself shows them. The bar's value as assistive
// technology says it is fill_spoken_progress's.
export function fill_clocks(root: ParentNode, status: Status): void {
  const { value, subline } = header_texts(status, false);
  const hero = root.querySelector('.hero-value > span');
  if (hero) put_text(hero, value);
  const sub = root.querySelector('.hero-sub');
  if (sub) put_text(sub, subline);
  const percent = progress_percent(status);
  const bar = root.querySelector<HTMLElement>('.progress-indicator');
  if (bar && percent !== null) {
    // Only what changes is set: a tick of a kept view moves the bar and nothing else.
    if (bar.style.transitionDuration !== '0s') bar.style.transitionDuration = '0s';
    bar.style.transform = `scaleX(${percent / 100})`;
    root.querySelector('.hero-progress')?.setAttribute('aria-valuenow', String(percent));
  }
  root.querySelectorAll('.command-time > span').forEach((node, i) => {
    const elapsed = status.commands[i]?.elapsedSeconds;
    put_text(node, typeof elapsed === 'number' ? format_clock(elapsed) : '');
  });
}

// Sets the bar's value in a view's markup as the view says it to assistive technology, in the
// person's number format. Apart from fill_clocks: making that format takes a new page longer than all
// the rest of the first view, so the page says it once the view is on the screen, and from the texts
// kept with the view when they are in the page's language (kept_percent_texts).
export function fill_spoken_progress(root: ParentNode, status: Status): void {
  const percent = progress_percent(status);
  const bar = root.querySelector('.hero-progress');
  if (percent === null || bar === null) return;
  const text = shown_percents?.[Math.round(percent)] ?? percent_text(percent);
  if (bar.getAttribute('aria-valuetext') !== text) bar.setAttribute('aria-valuetext', text);
}

// The bar's spoken value at each whole percent, from 0 to 100, as the page that kept the view said
// it, and the language it said it in: a new page whose language is the same takes them instead of
// making a number format of its own, which would load ICU's formatting code and data (1.5 MB of the
// web process) while only the kept view is on the screen.
const PERCENTS_ATTRIBUTE = 'data-kept-percents';
const LANGUAGE_ATTRIBUTE = 'data-kept-language';
let shown_percents: string[] | null = null;
let own_percents: string[] | null = null;

function whole_percent_texts(): string[] {
  own_percents ??= Array.from({ length: 101 }, (_, whole) => percent_text(whole));
  return own_percents;
}

// The texts kept on `bar` when they are whole and in this page's language, else null; either way the
// two attributes are taken off, as they are no part of the view.
function kept_percent_texts(bar: Element | null): string[] | null {
  if (bar === null) return null;
  const [texts, language] = [bar.getAttribute(PERCENTS_ATTRIBUTE), bar.getAttribute(LANGUAGE_ATTRIBUTE)];
  bar.removeAttribute(PERCENTS_ATTRIBUTE);
  bar.removeAttribute(LANGUAGE_ATTRIBUTE);
  if (texts === null || language !== navigator.language) return null;
  try {
    const list: unknown = JSON.parse(texts);
    const whole = Array.isArray(list) && list.length === 101 && list.every((text) => typeof text === 'string' && text !== '' && text.length <= 32);
    return whole ? (list as string[]) : null;
  } catch {
    return null;
  }
}

// The elements a view is made of. A kept view is the host's file, so markup with anything else (an
// image, a frame, a script, a link, a handler, a style that loads something) is not ours and is
// not shown.
const VIEW_ELEMENTS = new Set(['MAIN', 'DIV', 'HEADER', 'FOOTER', 'SECTION', 'SPAN', 'BUTTON', 'H2', 'UL', 'LI', 'P', 'INPUT']);
const ADDRESS_ATTRIBUTES = new Set(['href', 'src', 'srcset', 'action', 'formaction', 'xlink:href', 'style']);
// Inline styles go into the markup under this name, and back through the object model: a page under
// a policy without inline styles may not take them from markup.
const STYLE_ATTRIBUTE = 'data-kept-style';

function view_fragment(html: string): DocumentFragment | null {
  const template = document.createElement('template');
  template.innerHTML = html;
  for (const element of template.content.querySelectorAll('*')) {
    if (!VIEW_ELEMENTS.has(element.tagName)) return null;
    for (const { name, value } of element.attributes) {
      if (name.startsWith('on') || ADDRESS_ATTRIBUTES.has(name)) return null;
      if (name === STYLE_ATTRIBUTE && /url\s*\(|@import|expression\s*\(/i.test(value)) return null;
    }
  }
  for (const element of template.content.querySelectorAll<HTMLElement>(`[${STYLE_ATTRIBUTE}]`)) {
    element.style.cssText = element.getAttribute(STYLE_ATTRIBUTE) ?? '';
    element.removeAttribute(STYLE_ATTRIBUTE);
  }
  return template.content;
}

// Shows the kept `view` in `root` when it is one of `status` and `info`, with the clocks of `status`.
// Whether it did.
export function show_first_view(root: Element, view: FirstView | null, status: Status, info: AppInfo): boolean {
  if (view === null || typeof view.key !== 'string' || typeof view.html !== 'string') return false;
  if (view.key !== first_view_key(status, info)) return false;
  const fragment = view_fragment(view.html);
  if (fragment === null || fragment.querySelector('.popover') === null) return false;
  shown_percents = kept_percent_texts(fragment.querySelector('.hero-progress'));
  fill_clocks(fragment, status);
  root.replaceChildren(fragment);
  kept_card = root.querySelector('.popover');
  return true;
}

// The view's markup as a new page starts from it: the card not yet fitted to the window (it scrolls
// only once the host has answered its height), the clocks left empty (fill_clocks says them), the
// inline styles under their own attribute, the bar's spoken values beside the bar (kept_percent_texts).
export function view_markup(root: Element): string {
  const copy = root.cloneNode(true) as Element;
  copy.querySelector('.popover')?.classList.remove('popover-fitted');
  for (const node of copy.querySelectorAll('.hero-value > span, .hero-sub, .command-time > span')) node.replaceChildren();
  const bar = copy.querySelector<HTMLElement>('.progress-indicator');
  bar?.style.removeProperty('transform');
  for (const element of copy.querySelectorAll('[style]')) {
    const style = element.getAttribute('style') ?? '';
    element.removeAttribute('style');
    if (style.trim() !== '') element.setAttribute(STYLE_ATTRIBUTE, style);
  }
  const progress = copy.querySelector('.hero-progress');
  if (progress) {
    progress.removeAttribute('aria-valuenow');
    progress.removeAttribute('aria-valuetext');
    progress.setAttribute(PERCENTS_ATTRIBUTE, JSON.stringify(whole_percent_texts()));
    progress.setAttribute(LANGUAGE_ATTRIBUTE, navigator.language);
  }
  return copy.innerHTML;
}

let last_kept: string | null = null;

// Hands the host the view now in `root` as the first view of the pages after this one, when it differs
// from the one handed over last.
export function keep_first_view(root: Element, status: Status, info: AppInfo): void {
  const view: FirstView = { key: first_view_key(status, info), html: view_markup(root) };
  const text = JSON.stringify(view);
  if (text === last_kept) return;
  last_kept = text;
  invoke('keep_first_view', { view }).catch(() => {
    last_kept = null;
  });
}

// ---- A kept view in use ------------------------------------------------------------------------------
// A kept view on the screen stays the page's view for as long as it is only looked at: the first
// script moves its clocks on every tick, and the rest of the page (React and the view's code, most of
// the page's script and several megabytes of the web process's memory) is loaded only once the view
// is used: the pointer over it, a press, the focus in it, a key. A click that comes before the
// rendered view has taken over is held and done again on the rendered view's element in the same
// place, when that element is the same (its kind, name and text); the focus likewise. The rendered
// view takes the kept one's place only between presses: a press and its release land on one view,
// or the browser would make no click of them.

interface HeldTarget {
  path: number[];
  name: string;
}

const TARGETS = 'button, input, [role="switch"], [role="checkbox"], [role="button"], [tabindex]';
const USES = ['pointerover', 'pointerdown', 'focusin', 'keydown'] as const;

let kept_card: Element | null = null;
let held_click: HeldTarget | null = null;
let held_focus: HeldTarget | null = null;
let on_use: (() => void) | null = null;

function name_of(element: Element): string {
  return `${element.tagName} ${element.getAttribute('role') ?? ''} ${element.getAttribute('aria-label') ?? ''} ${element.textContent ?? ''}`;
}

// The control `target` is part of, as its place under `root` and its name; null outside a control.
function held_target(root: Element, target: EventTarget | null): HeldTarget | null {
  const control = target instanceof Element ? target.closest(TARGETS) : null;
  if (!control || !root.contains(control) || control === root) return null;
  const path: number[] = [];
  for (let node: Element = control; node !== root; node = node.parentElement as Element) {
    path.unshift(Array.prototype.indexOf.call((node.parentElement as Element).children, node));
  }
  return { path, name: name_of(control) };
}

function find_target(root: Element, held: HeldTarget): HTMLElement | null {
  let node: Element | undefined = root;
  for (const index of held.path) node = node?.children[index];
  return node instanceof HTMLElement && name_of(node) === held.name ? node : null;
}

function in_kept_view(event: Event): boolean {
  return kept_view_shown() && event.target instanceof Node && (kept_card as Element).contains(event.target);
}

function used(): void {
  const use = on_use;
  on_use = null;
  for (const type of USES) document.removeEventListener(type, used, true);
  use?.();
}

function held_back(event: Event): void {
  if (!in_kept_view(event) || !kept_card?.parentElement) return;
  event.preventDefault();
  event.stopPropagation();
  held_click = held_target(kept_card.parentElement, event.target) ?? held_click;
  used();
}

let pressing = false;
let free_waiters: (() => void)[] = [];

function press_started(event: Event): void {
  if (in_kept_view(event)) pressing = true;
}

function press_ended(): void {
  if (!pressing) return;
  pressing = false;
  // After the click that the release makes, which comes after the release's own handlers.
  setTimeout(() => {
    const waiters = free_waiters;
    free_waiters = [];
    for (const done of waiters) done();
  }, 0);
}

// Settles when no press on the kept view is under way, with whether a kept view is the page's view.
export function kept_view_free(): Promise<boolean> {
  const kept = kept_view_shown();
  if (!pressing) return Promise.resolve(kept);
  return new Promise((done) => free_waiters.push(() => done(kept)));
}

function focus_moved(event: Event): void {
  if (in_kept_view(event) && kept_card?.parentElement) held_focus = held_target(kept_card.parentElement, event.target);
}

// What the kept view listens to from its first use until it is replaced: on the document before any
// of its own elements (capture), and the window's blur, which ends a press whose release goes
// elsewhere.
function kept_view_listeners(method: 'addEventListener' | 'removeEventListener'): void {
  const listeners: [EventTarget, string, (event: Event) => void, boolean][] = [
    [document, 'click', held_back, true],
    [document, 'focusin', focus_moved, true],
    [document, 'pointerdown', press_started, true],
    [document, 'keydown', press_started, true],
    [document, 'pointerup', press_ended, true],
    [document, 'pointercancel', press_ended, true],
    [document, 'keyup', press_ended, true],
    [window, 'blur', press_ended, false],
  ];
  for (const [target, type, listener, capture] of listeners) target[method](type, listener, capture);
}

// Whether a kept view is on the screen, not yet replaced by the rendered one.
export function kept_view_shown(): boolean {
  return kept_card !== null && kept_card.isConnected;
}

// Calls `use` at the kept view's first use; from then until kept_view_replaced, clicks on it wait.
export function wait_for_use(use: () => void): void {
  on_use = use;
  for (const type of USES) document.addEventListener(type, used, true);
  kept_view_listeners('addEventListener');
}

// The rendered view has taken the kept one's place in `root`: the focus and the click that the
// kept view held go to the same controls of the rendered one.
export function kept_view_replaced(root: Element): void {
  if (kept_card === null) return;
  const [click, focus] = [held_click, held_focus];
  kept_card = held_click = held_focus = on_use = null;
  for (const type of USES) document.removeEventListener(type, used, true);
  kept_view_listeners('removeEventListener');
  const active = document.activeElement;
  if (focus && (active === null || active === document.body)) find_target(root, focus)?.focus();
  if (click) find_target(root, click)?.click();
}

// Whether the kept view in `root` fills the window just as the rendered view would have it (the
// window was made at the height the page asked for before): otherwise the rendered view fits it.
export function kept_view_fits(root: Element): boolean {
  const card = root.querySelector('.popover');
  const content = root.querySelector('.popover-content');
  if (!card || !content) return false;
  return card_height(card, content.getBoundingClientRect().height) === window.innerHeight;
}
