// The hotkey recorder: a button that, once clicked, records the next shortcut by key position
// and sends it as the "hotkey" setting.

import { useCallback, useRef, useState } from 'react';
import { Button } from '@base-ui/react/button';
import { useHotkeys } from 'react-hotkeys-hook';
import { key_name, recording_label, shortcut_text } from './hotkey';
import type { Request } from './types';
import { cn } from './ui';

interface Props {
  hotkey: string;
  // The last refused command set the hotkey; shown while the error line lasts.
  invalid: boolean;
  send(request: Request): void;
}

export function HotkeyRecorder({ hotkey, invalid, send }: Props) {
  const [recording, set_recording] = useState(false);
  const [keys, set_keys] = useState<ReadonlySet<string>>(new Set());
  const keys_ref = useRef<Set<string>>(new Set());
  const button_ref = useRef<HTMLButtonElement | null>(null);

  const start = () => {
    keys_ref.current = new Set();
    set_keys(keys_ref.current);
    set_recording(true);
    // Some engines do not focus a button on click; the recording listens on the button.
    button_ref.current?.focus();
  };
  const stop = () => {
    keys_ref.current = new Set();
    set_keys(keys_ref.current);
    set_recording(false);
  };

  // Bound to the button itself, so stopping an event here keeps it from the page's own
  // Escape handler on the document.
  const hotkeys_ref = useHotkeys(
    '*',
    (event) => {
      event.stopPropagation();
      event.preventDefault();
      if (event.key === 'Escape' || event.code === 'Escape') {
        stop();
        return;
      }
      // A key without a position (some input methods) names nothing that could be grabbed.
      if (!event.code || event.code === 'Unidentified') return;
      const next = new Set(keys_ref.current);
      next.add(key_name(event.code));
      const text = shortcut_text(next);
      if (text === null) {
        keys_ref.current = next;
        set_keys(next);
        return;
      }
      stop();
      send({ cmd: 'set', key: 'hotkey', value: text });
    },
    { enabled: recording, enableOnFormTags: true, enableOnContentEditable: true },
    [recording, send],
  );

  const set_ref = useCallback(
    (element: HTMLButtonElement | null) => {
      button_ref.current = element;
      hotkeys_ref(element);
    },
    [hotkeys_ref],
  );

  return (
    <Button
      ref={set_ref}
      id="hotkey"
      className={cn('recorder', invalid && !recording && 'recorder-invalid')}
      aria-label={recording ? 'Press a shortcut' : `Hotkey ${hotkey}`}
      data-recording={recording ? '' : undefined}
      onClick={() => (recording ? stop() : start())}
      onBlur={() => {
        if (recording) stop();
      }}
    >
      {recording ? recording_label(keys) : hotkey}
    </Button>
  );
}
