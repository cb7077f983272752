// The notification-permission check, started when notifications get switched on, and when the
// page first sees them on. React-free: the first script runs it for a kept view.

import { notification_permission_granted, request_notification_permission } from './host';

// One check at a time: switching "notify" on starts one, and the status that follows would
// start another while the first may still be asking the person.
let running: Promise<void> | null = null;

export function check_notification_permission(): void {
  if (running) return;
  running = (async () => {
    try {
      if (!(await notification_permission_granted())) await request_notification_permission();
    } catch {
      // The setting is sent either way; a refused or failed question changes nothing here.
    }
  })().finally(() => {
    running = null;
  });
}

// The setting as the status shows it: its first "on", and every change to "on", start the check.
// Page-wide, so that a kept view and the rendered view after it make one start, not two.
let last_notify: boolean | undefined;
export function notify_setting_seen(notify: boolean): void {
  if (notify && last_notify !== true) check_notification_permission();
  last_notify = notify;
}
