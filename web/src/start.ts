// The page's first script, all that the page loads before its first paint. It asks the host for its
// two start answers and for the first view a page before it kept (first_view.ts), subscribes to the
// host's events (page_events.ts), and shows that view at once when it is one of the status. The rest
// of the page (main.tsx), whose view renders over the kept one, is loaded at once when there is no
// kept view to show; with one, only once the view is used or shows something it cannot (a status
// that is more than a tick of its own, a question, a window it does not fit).

import { apply_appearance } from './appearance';
import {
  fill_clocks,
  fill_spoken_progress,
  kept_view_fits,
  kept_view_shown,
  show_first_view,
  wait_for_use,
  type FirstView,
} from './first_view';
import { invoke } from './host';
import { subscribe_page_events } from './page_events';
import { notify_setting_seen } from './permission';
import { absorb_tick } from './ticks';
import type { AppInfo, Status } from './types';
import './styles.css';

// One start answer: its promise, and its value once it has come.
export interface StartAnswer<T> {
  promise: Promise<T>;
  value?: T;
}

export interface StartAnswers {
  status: StartAnswer<Status>;
  info: StartAnswer<AppInfo>;
}

// A status event that came first is newer than the answer.
function answer<T>(promise: Promise<T>): StartAnswer<T> {
  const entry: StartAnswer<T> = { promise };
  promise.then(
    (value) => {
      entry.value ??= value;
    },
    () => {},
  );
  return entry;
}

export const root_element = document.getElementById('root');

// The look keys on the platform and the appearance, so they are on the document's root as soon as
// they are known: before anything is drawn.
function apply_info(info: AppInfo): AppInfo {
  document.documentElement.dataset.platform = info.platform;
  apply_appearance(info.appearance);
  return info;
}

// Both questions go out first, before anything else is loaded.
export const start_answers: StartAnswers | null = root_element
  ? {
      status: answer(invoke<Status>('get_status')),
      info: answer(invoke<AppInfo>('app_info').then(apply_info)),
    }
  : null;

// Settles once the frame with the kept view has been drawn (a hidden page draws none).
function after_the_next_frame(): Promise<void> {
  if (document.visibilityState !== 'visible') return Promise.resolve();
  return new Promise((done) => {
    requestAnimationFrame(() => setTimeout(done, 0));
    document.addEventListener('visibilitychange', () => done(), { once: true });
  });
}

let rest: Promise<unknown> | null = null;
function load_rest(): void {
  rest ??= import('./main');
}

// Whether the kept view's bar says its value yet.
let kept_spoken = false;

// A status before the rendered page takes the events: one whose clocks alone moved moves the kept
// view's clocks; any other is what the rendered page is to start from.
function early_status(root: Element, answers: StartAnswers, next: Status): void {
  const shown = answers.status.value;
  if (shown !== undefined && absorb_tick(shown, next)) {
    if (!kept_view_shown()) return;
    fill_clocks(root, shown);
    if (kept_spoken) fill_spoken_progress(root, shown);
    return;
  }
  answers.status.value = next;
  load_rest();
}

async function show_kept_view(root: Element, answers: StartAnswers): Promise<boolean> {
  const view = await invoke<FirstView | null>('first_view').catch(() => null);
  if (view === null) return false;
  await Promise.all([answers.status.promise, answers.info.promise]);
  const [status, info] = [answers.status.value, answers.info.value];
  if (status === undefined || info === undefined || rest !== null) return false;
  if (!show_first_view(root, view, status, info)) return false;
  await after_the_next_frame();
  fill_spoken_progress(root, answers.status.value ?? status);
  kept_spoken = true;
  if (rest !== null || !kept_view_fits(root)) return false;
  notify_setting_seen(status.settings.notifyOnEnd);
  wait_for_use(load_rest);
  return true;
}

if (root_element && start_answers) {
  const [root, answers] = [root_element, start_answers];
  // The kept view is asked for first, the events right after it.
  const kept = show_kept_view(root, answers);
  subscribe_page_events({ status: (next) => early_status(root, answers, next), confirm_off: load_rest });
  void kept
    .catch(() => false)
    .then((stays) => {
      if (!stays) load_rest();
    });
}
