// The root view: the two cached answers, the event subscriptions, the page-wide keys and
// checks, and the state that lives as long as the page (confirm request, error line, sign-up
// flag, settings panel).

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useHotkeys } from 'react-hotkeys-hook';
import { apply_appearance } from './appearance';
import { invoke, listen, type Unlisten } from './host';
import { check_notification_permission } from './permission';
import { absorb_tick, deliver_tick } from './ticks';
import { keep_first_view } from './first_view';
import { STATUS_KEY, app_info_query, command_sender, status_query } from './data';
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

  // Subscribed at the first render, before any answer, so an early "status" is not missed.
  useEffect(() => {
    let live = true;
    const active: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) =>
      subscription.then(
        (unlisten) => (live ? active.push(unlisten) : unlisten()),
        () => {},
      );
    // A status in which only the clocks moved goes to the clocks alone (ticks.ts); any other renders.
    keep(
      listen('status', (payload) => {
        const next = payload as Status;
        const shown = client.getQueryData<Status>(STATUS_KEY);
        if (shown && absorb_tick(shown, next)) deliver_tick(shown);
        else client.setQueryData(STATUS_KEY, next);
      }),
    );
    keep(
      listen('confirm-off', () => {
        set_confirm_off(true);
        set_confirm_asked((n) => n + 1);
      }),
    );
    keep(listen('appearance', apply_appearance));
    return () => {
      live = false;
      for (const unlisten of active) unlisten();
    };
  }, [client]);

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
  const last_notify = useRef<boolean | undefined>(undefined);
  useEffect(() => {
    if (notify === undefined) return;
    if (notify && last_notify.current !== true) check_notification_permission();
    last_notify.current = notify;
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
