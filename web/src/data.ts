// The page's data layer: the two cached answers and the senders of commands and of the sign-up.
// React-free, so the rules of the senders can be driven without a browser.

import { QueryClient, queryOptions, type MutationOptions, type QueryKey } from '@tanstack/react-query';
import { error_line_for, type ErrorLineStore } from './error_line';
import { invoke } from './host';
import type { StartAnswer, StartAnswers } from './start';
import type { AppInfo, Request, Status } from './types';

export const STATUS_KEY = ['status'] as const;
export const APP_INFO_KEY = ['app-info'] as const;

export function create_query_client(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      // The host pushes every change, so the two answers are never out of date and a failed
      // one is not asked for again.
      queries: {
        retry: false,
        staleTime: Infinity,
        gcTime: Infinity,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        refetchOnMount: false,
        // An answer asked for before the view was there and refused is not asked for again
        // when the view comes.
        retryOnMount: false,
      },
      mutations: { retry: false },
    },
  });
}

export const status_query = queryOptions({
  queryKey: STATUS_KEY,
  queryFn: () => invoke<Status>('get_status'),
});

export const app_info_query = queryOptions({
  queryKey: APP_INFO_KEY,
  queryFn: () => invoke<AppInfo>('app_info'),
});

// The page's first script asked both questions of the start (start.ts); the view reads their answers
// from the cache. An answer that has come is in the cache before the view's first render, so that
// a view shown before the rest of the page was loaded is never replaced by an empty one.
export function take_start_answers(client: QueryClient, answers: StartAnswers): void {
  const take = <T>(key: QueryKey, answer: StartAnswer<T>) => {
    if (answer.value !== undefined) client.setQueryData(key, answer.value);
    else void client.prefetchQuery({ queryKey: key, queryFn: () => answer.promise });
  };
  take(STATUS_KEY, answers.status);
  take(APP_INFO_KEY, answers.info);
}

export interface CommandVars {
  request: Request;
  seq: number;
}

export interface CommandSender {
  // The variables for the next command; each send gets a higher sequence number.
  next(request: Request): CommandVars;
  options: MutationOptions<Status, unknown, CommandVars>;
}

// Every reply replaces the status cache as it arrives. Only the outcome of the command sent last
// touches the error line, so an older command answered late cannot bring back an error that a
// newer success cleared, nor clear one that a newer refusal showed.
export function command_sender(
  client: QueryClient,
  errors: ErrorLineStore,
  call: (request: Request) => Promise<Status>,
): CommandSender {
  let latest = 0;
  return {
    next: (request) => ({ request, seq: ++latest }),
    options: {
      mutationFn: (vars) => call(vars.request),
      onSuccess: (status, vars) => {
        client.setQueryData(STATUS_KEY, status);
        if (vars.seq === latest) errors.clear();
      },
      onError: (reason, vars) => {
        if (vars.seq === latest) errors.show(error_line_for(vars.request, reason));
      },
    },
  };
}

export interface SignUpVars {
  name: string;
  email: string;
  consentText: string;
}

export function sign_up_options(
  client: QueryClient,
  call: (vars: SignUpVars) => Promise<Status>,
): MutationOptions<Status, unknown, SignUpVars> {
  return {
    mutationFn: call,
    onSuccess: (status) => {
      client.setQueryData(STATUS_KEY, status);
    },
  };
}
