// The rest of the page, loaded by its first script (start.ts) once that has shown what it could.
// First: React's scheduler picks its way of running tasks when it is loaded.
import './macrotask';
import { root_element, start_answers } from './start';
import { Suspense } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { STATUS_KEY, create_query_client, take_start_answers } from './data';
import { take_status } from './page_events';
import { absorb_tick, deliver_tick } from './ticks';
import type { Status } from './types';
import { ErrorLineStore } from './error_line';
import { kept_view_free } from './first_view';
import { Page } from './page';

if (root_element && start_answers) {
  const client = create_query_client();
  take_start_answers(client, start_answers);
  // A status in which only the clocks moved goes to the clocks alone (ticks.ts); any other renders.
  take_status((next) => {
    const shown = client.getQueryData<Status>(STATUS_KEY);
    if (shown && absorb_tick(shown, next)) deliver_tick(shown);
    else client.setQueryData(STATUS_KEY, next);
  });
  const errors = new ErrorLineStore();
  const root = root_element;
  // The rendered view takes a kept view's place between two presses, never during one, and at once:
  // rendered in one go, so that no press comes between the start of its render and its commit
  // (first_view.ts).
  void kept_view_free().then((kept) => {
    const react_root = createRoot(root);
    const render = () => react_root.render(
      <QueryClientProvider client={client}>
        {/* A part of the first view that is loaded on demand (the first run's sign-up form) holds back
            the whole view until it is there: the popover shows nothing rather than half of it. */}
        <Suspense fallback={null}>
          <Page errors={errors} />
        </Suspense>
      </QueryClientProvider>,
    );
    if (kept) flushSync(render);
    else render();
  });
}
