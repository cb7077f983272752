// The rest of the page, loaded by its first script (start.ts) once that has shown what it could.
// First: React's scheduler picks its way of running tasks when it is loaded.
import './macrotask';
import { root_element, start_answers } from './start';
import { Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { create_query_client, take_start_answers } from './data';
import { ErrorLineStore } from './error_line';
import { Page } from './page';

if (root_element && start_answers) {
  const client = create_query_client();
  take_start_answers(client, start_answers);
  const errors = new ErrorLineStore();
  createRoot(root_element).render(
    <QueryClientProvider client={client}>
      {/* A part of the first view that is loaded on demand (the first run's sign-up form) holds back
          the whole view until it is there: the popover shows nothing rather than half of it. */}
      <Suspense fallback={null}>
        <Page errors={errors} />
      </Suspense>
    </QueryClientProvider>,
  );
}
