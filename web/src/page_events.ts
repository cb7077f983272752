// The page's subscriptions to the host's events, made once by its first script for the whole life of
// the page: no event goes by unheard while the rest of the page loads, or while a kept view is all
// the page shows and the rest waits to be loaded. Until the rendered page takes an event
// (take_status, take_confirm_off), the first script's own receiver has it; a request to ask before
// turning off also waits, counted, for the rendered page. React-free: part of the first script.

import { apply_appearance } from './appearance';
import { listen } from './host';
import type { Status } from './types';

export type StatusReceiver = (status: Status) => void;

export interface EarlyReceivers {
  status: StatusReceiver;
  confirm_off: () => void;
}

let status_receiver: StatusReceiver | null = null;
let confirm_receiver: (() => void) | null = null;
let confirms_waiting = 0;

export function subscribe_page_events(early: EarlyReceivers): void {
  // A subscription the host refuses leaves the page without those events, as it always has.
  const refused = () => {};
  listen('status', (payload) => (status_receiver ?? early.status)(payload as Status)).catch(refused);
  listen('confirm-off', () => {
    if (confirm_receiver) return confirm_receiver();
    confirms_waiting += 1;
    early.confirm_off();
  }).catch(refused);
  listen('appearance', apply_appearance).catch(refused);
}

// From now on every status goes to `receiver`.
export function take_status(receiver: StatusReceiver): void {
  status_receiver = receiver;
}

// From now on every request to ask before turning off goes to `receiver`, the ones that waited for it
// first. The function returned gives them back to waiting.
export function take_confirm_off(receiver: () => void): () => void {
  confirm_receiver = receiver;
  for (; confirms_waiting > 0; confirms_waiting -= 1) receiver();
  return () => {
    if (confirm_receiver === receiver) confirm_receiver = null;
  };
}
