// First: React's scheduler picks its way of running tasks when it is loaded.
import './macrotask';
// Second: the host's start answers are asked for before the renderer is set up.
import { client, root_element } from './start';
import { Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { ErrorLineStore } from './error_line';
import { Page } from './page';
import './styles.css';

if (root_element) {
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
