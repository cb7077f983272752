// First: React's scheduler picks its way of running tasks when it is loaded.
import './macrotask';
// Second: the host's start answers are asked for before the renderer is set up.
import { client, root_element } from './start';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { ErrorLineStore } from './error_line';
import { Page } from './page';
import './styles.css';

if (root_element) {
  const errors = new ErrorLineStore();
  createRoot(root_element).render(
    <QueryClientProvider client={client}>
      <Page errors={errors} />
    </QueryClientProvider>,
  );
}
