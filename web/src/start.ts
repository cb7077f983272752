// The page's first step. The entry imports this module ahead of the renderer, so the cache client
// exists and both of the host's start answers are on their way while the rest of the script is
// still being set up, instead of after the view's first (empty) render.

import { ask_for_start_answers, create_query_client } from './data';

export const root_element = document.getElementById('root');
export const client = create_query_client();
if (root_element) ask_for_start_answers(client);
