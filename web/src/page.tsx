// The root view: the two cached answers, the requests to ask before turning off, the page-wide keys and
// checks, and the state that lives as long as the page (confirm request, error line, sign-up
// flag, settings panel).

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useHotkeys } from 'react-hotkeys-hook';
import { invoke } from './host';
import { notify_setting_seen } from './permission';
import { keep_first_view, kept_view_replaced } from './first_view';
import { take_confirm_off } from './page_events';
import { app_info_query, command_sender, status_query } from './data';
import type { ErrorLineStore } from './error_line';
import type { Request, Status } from './types';
import { MainView } from './main_view';

export function Page({ errors }: { errors: ErrorLineStore }) {
  const client = useQueryClient();
  const status = useQuery(status_query).data;
  const info = useQuery(app_info_query).data;

  const [confirm_off, set_confirm_off] = useState(false);
  // Counts the host's requests to ask before turning off (the hotkey, the tray's "Turn Off…"):
  // each brings the question into view.
  const [confirm_asked, set_confirm_asked] = useState(0);
  const [signup_open, set_signup_open] = useState(false);
  const [settings_open, set_settings_open] = useState(false);
  const error_line = useSyncExternalStore(errors.subscribe, errors.get);

  // The first script subscribed to the host's events (page_events.ts); the rendered page takes the
  // requests to ask before turning off, the ones that came while it loaded first.
  useEffect(
    () =>
      take_confirm_off(() => {
        set_confirm_off(true);
        set_confirm_asked((n) => n + 1);
      }),
    [],
  );

  // Once the view is rendered, what was done to a kept view it replaced is done to it.
  const rendered = status !== undefined && info !== undefined;
  useEffect(() => {
    const root = document.getElementById('root');
    if (rendered && root) kept_view_replaced(root);
  }, [rendered]);

  // Escape hides the popover, except in form fields and with a modifier held (the hook leaves
  // both alone), and except while the hotkey recorder takes it (it keeps the press from the
  // document). It hides on the key's release, not its press: a window hidden while the web view
  // is still handling the press leaves that handling unfinished, and the first press after the next
  // show then never reaches the page, so every second Escape did nothing. The release counts only
  // after a press this page took itself; a press is forgotten when the page loses the focus or is
  // hidden, so a release whose press went elsewhere closes nothing.
  const escape_pressed = useRef(false);
  useHotkeys('escape', () => {
    escape_pressed.current = true;
  });
  useHotkeys(
    'escape',
    () => {
      if (!escape_pressed.current) return;
      escape_pressed.current = false;
      invoke('hide_popover').catch(() => {});
    },
    { keyup: true },
  );
  useEffect(() => {
    const forget = () => {
      escape_pressed.current = false;
    };
    window.addEventListener('blur', forget);
    document.addEventListener('visibilitychange', forget);
    return () => {
      window.removeEventListener('blur', forget);
      document.removeEventListener('visibilitychange', forget);
    };
  }, []);

  const notify = status?.settings.notifyOnEnd;
  useEffect(() => {
    if (notify !== undefined) notify_setting_seen(notify);
  }, [notify]);

  const sender = useMemo(
    () => command_sender(client, errors, (request) => invoke<Status>('command', { request })),
    [client, errors],
  );
  const { mutate } = useMutation(sender.options);
  const send = useCallback((request: Request) => mutate(sender.next(request)), [mutate, sender]);

  // The view as a new page would first show it, kept for that page: the first view this page drew,
  // then the view at every hide, when nothing moves any more (a panel closing is still on screen
  // right after its close). Only while nothing of the page's own is open, and not on the first run,
  // whose form is loaded on demand.
  const as_new =
    !confirm_off && !signup_open && !settings_open && error_line === null && status?.settings.signup !== 'ask';
  const kept_first = useRef(false);
  useEffect(() => {
    const root = document.getElementById('root');
    if (!as_new || !status || !info || !root) return;
    if (!kept_first.current) keep_first_view(root, status, info);
    kept_first.current = true;
    const on_hide = () => {
      if (document.visibilityState === 'hidden') keep_first_view(root, status, info);
    };
    document.addEventListener('visibilitychange', on_hide);
    return () => document.removeEventListener('visibilitychange', on_hide);
  }, [as_new, status, info]);

  if (!status || !info) return null;
  return (
    <MainView
      status={status}
      info={info}
      send={send}
      error_line={error_line}
      confirm_off={confirm_off}
      confirm_asked={confirm_asked}
      set_confirm_off={set_confirm_off}
      signup_open={signup_open}
      set_signup_open={set_signup_open}
      settings_open={settings_open}
      set_settings_open={set_settings_open}
    />
  );
}
