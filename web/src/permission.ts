// The notification-permission check, started when notifications get switched on.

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
