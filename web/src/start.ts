// The page's first script, all that the page loads before its first paint. It asks the host for its
// two start answers and for the first view a page before it kept (first_view.ts), shows that view
// at once when it is one of the status, and only then loads the rest of the page (main.tsx), whose
// view renders over it. Without a kept view the rest is loaded at once, while the answers are on
// their way.

import { apply_appearance } from './appearance';
import { fill_spoken_progress, show_first_view, type FirstView } from './first_view';
import { invoke } from './host';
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

function answer<T>(promise: Promise<T>): StartAnswer<T> {
  const entry: StartAnswer<T> = { promise };
  promise.then(
    (value) => {
      entry.value = value;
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

async function show_kept_view(root: Element, answers: StartAnswers): Promise<void> {
  const view = await invoke<FirstView | null>('first_view').catch(() => null);
  if (view === null) return;
  const [status, info] = await Promise.all([answers.status.promise, answers.info.promise]);
  if (!show_first_view(root, view, status, info)) return;
  await after_the_next_frame();
  fill_spoken_progress(root, status);
}

if (root_element && start_answers) {
  void show_kept_view(root_element, start_answers)
    .catch(() => {})
    .then(() => import('./main'));
}
