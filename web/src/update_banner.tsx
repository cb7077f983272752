// The update banner, while the host knows of a newer release. It only asks the host; every
// change it shows arrives with the host's next status.

import { useId, useState } from 'react';
import { Button } from '@base-ui/react/button';
import { Progress } from '@base-ui/react/progress';
import { invoke } from './host';
import type { UpdateStatus } from './types';
import { button } from './ui';

function fire(cmd: string, args: Record<string, unknown> = {}): void {
  invoke(cmd, args).catch(() => {});
}

export function UpdateBanner({ update, install_updates }: { update: UpdateStatus; install_updates: boolean }) {
  // Kept while the banner is hidden after "Later", so the notes stay as they were if it returns.
  const [notes_open, set_notes_open] = useState(false);
  const notes_id = useId();

  if (update.dismissed && !update.installing && update.error === null) return null;

  const ready = update.ready && install_updates;
  const has_notes = update.notes !== null;
  const primary = update.error !== null ? 'Retry' : ready ? 'Restart to Update' : 'Update';

  return (
    <section aria-label="Update" className="card card-strong banner">
      <p className="banner-title">
        Vigilwright {update.version} is {ready ? 'ready' : 'available'}
      </p>
      {update.installing && (
        <p role="status" className="banner-status">
          {update.progress === null ? 'Installing…' : `Downloading… ${update.progress}%`}
        </p>
      )}
      {update.installing && update.progress !== null && (
        <Progress.Root value={update.progress} aria-label="Download progress" className="progress banner-progress">
          <Progress.Track className="progress-track">
            <Progress.Indicator className="progress-indicator progress-indicator-plain" />
          </Progress.Track>
        </Progress.Root>
      )}
      {update.error !== null && (
        <p role="alert" className="banner-error">
          {update.error}
        </p>
      )}
      {notes_open && has_notes && (
        <div id={notes_id} className="banner-notes">
          {update.notes}
        </div>
      )}
      <div className="card-actions banner-actions">
        <Button
          className={button({ look: 'link' })}
          aria-expanded={has_notes ? notes_open : undefined}
          aria-controls={has_notes && notes_open ? notes_id : undefined}
          onClick={() => (has_notes ? set_notes_open(!notes_open) : fire('open_whats_new'))}
        >
          What’s new
        </Button>
        {!update.installing && (
          <span className="banner-buttons">
            <Button className={button({ look: 'quiet' })} onClick={() => fire('dismiss_update', { version: update.version })}>
              Later
            </Button>
            <Button className={button({ look: 'primary' })} onClick={() => fire('install_update')}>
              {primary}
            </Button>
          </span>
        )}
      </div>
    </section>
  );
}
