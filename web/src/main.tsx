// First: React's scheduler picks its way of running tasks when it is loaded.
import './macrotask';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { create_query_client } from './data';
import { ErrorLineStore } from './error_line';
import { Page } from './page';
import './styles.css';

const element = document.getElementById('root');
if (element) {
  const client = create_query_client();
  const errors = new ErrorLineStore();
  createRoot(element).render(
    <QueryClientProvider client={client}>
      <Page errors={errors} />
    </QueryClientProvider>,
  );
}
