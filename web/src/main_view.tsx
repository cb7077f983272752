// The popover's one view: header, confirm box, update banner, sign-up form, held commands,
// presets, settings, error line and footer, in that order.

import { useLayoutEffect, useRef } from 'react';
import { Button } from '@base-ui/react/button';
import { Collapsible } from '@base-ui/react/collapsible';
import { Progress } from '@base-ui/react/progress';
import { Toggle } from '@base-ui/react/toggle';
import { invoke } from './host';
import type { ErrorLine } from './error_line';
import { HotkeyRecorder } from './hotkey_recorder';
import { check_notification_permission } from './permission';
import { SignUpForm } from './signup_form';
import { UpdateBanner } from './update_banner';
import {
  PRESETS,
  confirm_text,
  format_clock,
  header_texts,
  marked_preset,
  progress_percent,
  timed_session,
} from './texts';
import type { AppInfo, Request, SettingKey, Status } from './types';
import { AppSwitch, SettingSwitchRow, button, cn } from './ui';

export type Send = (request: Request) => void;

interface MainViewProps {
  status: Status;
  info: AppInfo;
  send: Send;
  error_line: ErrorLine | null;
  confirm_off: boolean;
  set_confirm_off(on: boolean): void;
  signup_open: boolean;
  set_signup_open(open: boolean): void;
  settings_open: boolean;
  set_settings_open(open: boolean): void;
}

// Sends the content's full height to the host on every change, the first one included, so the
// window fits the page. The content is measured rather than the card: the card is capped at the
// window's height and scrolls when the host cannot make the window as tall as the content.
function useFitWindow() {
  const card_ref = useRef<HTMLElement>(null);
  const content_ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const card = card_ref.current;
    const content = content_ref.current;
    if (!card || !content) return;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const box = entry.borderBoxSize?.[0];
      const inner = box ? box.blockSize : content.getBoundingClientRect().height;
      const style = getComputedStyle(card);
      const frame = ['borderTopWidth', 'borderBottomWidth', 'paddingTop', 'paddingBottom'].reduce(
        (sum, side) => sum + (parseFloat(style[side as keyof CSSStyleDeclaration] as string) || 0),
        0,
      );
      invoke('resize_popover', { height: Math.ceil(inner + frame) }).catch(() => {});
    });
    observer.observe(content, { box: 'border-box' });
    return () => observer.disconnect();
  }, []);
  return { card_ref, content_ref };
}

export function MainView(props: MainViewProps) {
  const { status, info, send, error_line } = props;
  const { card_ref, content_ref } = useFitWindow();
  const held = status.commands.length;
  const first_run = status.settings.signup === 'ask';
  const show_confirm = props.confirm_off && status.active && held > 0;

  return (
    <main ref={card_ref} className="popover" aria-label="Vigilwright">
      <div ref={content_ref} className="popover-content">
      <Header status={status} send={send} could_not_start={error_line?.could_not_start ?? false} ask_confirm={() => props.set_confirm_off(true)} />
      {show_confirm && (
        <div role="alertdialog" aria-label="Turn off" className="card card-strong">
          <p>{confirm_text(held)}</p>
          <div className="card-actions">
            <Button className={button({ look: 'quiet' })} onClick={() => props.set_confirm_off(false)}>
              Cancel
            </Button>
            <Button
              className={button({ look: 'primary' })}
              onClick={() => {
                props.set_confirm_off(false);
                send({ cmd: 'off' });
              }}
            >
              Turn off
            </Button>
          </div>
        </div>
      )}
      {status.update && <UpdateBanner update={status.update} install_updates={status.settings.installUpdates} />}
      {(first_run || props.signup_open) && (
        <SignUpForm
          first_run={first_run}
          edition={info.edition}
          install_updates={status.settings.installUpdates}
          send={send}
          close={() => props.set_signup_open(false)}
        />
      )}
      {held > 0 && (
        <section aria-label="Commands" className="commands">
          <h2 className="commands-heading">Keeping awake while running</h2>
          <ul>
            {status.commands.map((command) => (
              <li key={command.id} className="command">
                <div className="command-text">
                  <span className="command-name">{command.name}</span>
                  <span className="command-cwd">{command.cwd}</span>
                </div>
                <span className="command-time">{format_clock(command.elapsedSeconds)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <Presets status={status} send={send} />
      <SettingsPanel {...props} />
      {error_line && (
        <p role="alert" className="error-line">
          {error_line.text}
        </p>
      )}
      <footer className="footer">
        <span>{status.settings.hotkey} toggles</span>
        <Button className={button({ look: 'link' })} onClick={() => send({ cmd: 'quit' })}>
          Quit
        </Button>
      </footer>
      </div>
    </main>
  );
}

function Header({
  status,
  send,
  could_not_start,
  ask_confirm,
}: {
  status: Status;
  send: Send;
  could_not_start: boolean;
  ask_confirm(): void;
}) {
  const { value, subline } = header_texts(status, could_not_start);
  const percent = progress_percent(status);
  return (
    <>
      <header className="hero">
        <div className="hero-text">
          <div className="hero-name">Vigilwright</div>
          <div className={cn('hero-value', status.active && 'hero-value-active')} aria-live="polite">
            {value}
          </div>
          <div className="hero-sub">{subline}</div>
        </div>
        <AppSwitch
          size="hero"
          label="Keep awake"
          checked={status.active}
          onChange={(on) => {
            if (on) send({ cmd: 'on', length: 'default' });
            else if (status.commands.length > 0) ask_confirm();
            else send({ cmd: 'off' });
          }}
        />
      </header>
      {percent !== null && <TimeLeftBar percent={percent} />}
    </>
  );
}

// The most steps one move is cut into: one per frame of the 0.9 s at 60 frames a second.
const MOST_STEPS = 54;

// The header's bar. Each new value is reached over 0.9 s at constant speed, in as many equal steps
// as the bar moves whole device pixels (at least one, taken at once). The picture is the same as
// with a smooth transition, but a bar that moves a fraction of a pixel a second (every session
// longer than a few minutes) is drawn once per update instead of on every frame of the 0.9 s.
function TimeLeftBar({ percent }: { percent: number }) {
  const track = useRef<HTMLDivElement>(null);
  const shown = useRef<number | null>(null);
  const width = track.current?.clientWidth ?? 0;
  const pixels =
    shown.current === null ? 0 : (Math.abs(percent - shown.current) / 100) * width * (window.devicePixelRatio || 1);
  const steps = Math.max(1, Math.min(MOST_STEPS, Math.round(pixels)));
  useLayoutEffect(() => {
    shown.current = percent;
  });
  return (
    <Progress.Root value={percent} aria-label="Time left" className="progress hero-progress">
      <Progress.Track className="progress-track" ref={track}>
        {/* Full width, scaled to the part left: see .progress-indicator-scaled. */}
        <Progress.Indicator
          className="progress-indicator progress-indicator-scaled"
          style={{
            width: '100%',
            transform: `scaleX(${percent / 100})`,
            transitionTimingFunction: `steps(${steps}, start)`,
          }}
        />
      </Progress.Track>
    </Progress.Root>
  );
}

function Presets({ status, send }: { status: Status; send: Send }) {
  const marked = marked_preset(status);
  return (
    <div role="group" aria-label="Start for" className="presets">
      {PRESETS.map((preset) => (
        <Toggle
          key={preset.label}
          pressed={marked === preset.label}
          onPressedChange={() =>
            send({ cmd: 'on', length: preset.seconds === null ? 'forever' : { seconds: preset.seconds } })
          }
          aria-label={preset.name}
          className={cn(button({ look: 'chip' }), preset.seconds === null && 'chip-infinity')}
        >
          {preset.label}
        </Toggle>
      ))}
      <Button
        className={button({ look: 'chip' })}
        aria-label="Add 15 minutes"
        disabled={!timed_session(status)}
        onClick={() => send({ cmd: 'extend', seconds: 900 })}
      >
        +15m
      </Button>
    </div>
  );
}

interface SettingRow {
  key: SettingKey;
  label: string;
  hint?: string;
  on(status: Status): boolean;
}

const SETTING_ROWS: readonly SettingRow[] = [
  { key: 'display', label: 'Keep display awake', on: (s) => s.settings.keepDisplayAwake },
  { key: 'battery', label: 'Stop on battery', on: (s) => s.settings.stopOnBattery },
  { key: 'launch', label: 'Turn on at app launch', on: (s) => s.settings.activateAtLaunch },
  { key: 'notify', label: 'Notify when time is up', on: (s) => s.settings.notifyOnEnd },
  { key: 'login', label: 'Start at login', on: (s) => s.startAtLogin },
  {
    key: 'update',
    label: 'Install updates automatically',
    hint: 'Downloads new versions in the background and installs them when Vigilwright quits.',
    on: (s) => s.settings.installUpdates,
  },
  {
    key: 'usage',
    label: 'Share anonymous usage counts',
    hint: 'Once a day: app version, system and how often features were used. No identifiers.',
    on: (s) => s.settings.shareUsage,
  },
];

function SettingsPanel(props: MainViewProps) {
  const { status, info, send, error_line } = props;
  const rows = SETTING_ROWS.filter((row) => row.key !== 'update' || info.edition === 'direct');
  const signed_up = status.settings.signup === 'done';
  return (
    <Collapsible.Root open={props.settings_open} onOpenChange={props.set_settings_open} className="settings">
      <Collapsible.Trigger className="settings-trigger">Settings {props.settings_open ? '⌄' : '›'}</Collapsible.Trigger>
      <Collapsible.Panel className="settings-body">
        {rows.map((row) => (
          <SettingSwitchRow
            key={row.key}
            label={row.label}
            hint={row.hint}
            checked={row.on(status)}
            onChange={(on) => {
              if (row.key === 'notify' && on) check_notification_permission();
              send({ cmd: 'set', key: row.key, value: on ? 'on' : 'off' });
            }}
          />
        ))}
        <div className="setting-row setting-row-plain">
          <span>Hotkey</span>
          <HotkeyRecorder hotkey={status.settings.hotkey} invalid={error_line?.hotkey ?? false} send={send} />
        </div>
        <div className="setting-row setting-row-plain">
          <span>{signed_up ? 'Product emails: signed up' : 'Product emails'}</span>
          <Button className={button({ look: 'quiet' })} onClick={() => props.set_signup_open(true)}>
            {signed_up ? 'Change…' : 'Sign up…'}
          </Button>
        </div>
      </Collapsible.Panel>
    </Collapsible.Root>
  );
}
