// The popover's one view: header, confirm box, update banner, sign-up form, held commands,
// presets, settings, error line and footer, in that order.

import { Suspense, lazy, memo, useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import { Button } from '@base-ui/react/button';
import { Collapsible } from '@base-ui/react/collapsible';
import { Progress } from '@base-ui/react/progress';
import { Toggle } from '@base-ui/react/toggle';
import { card_height } from './fit';
import { invoke } from './host';
import { on_tick, put_text } from './ticks';
import type { ErrorLine } from './error_line';
import { HotkeyRecorder } from './hotkey_recorder';
import { check_notification_permission } from './permission';
import { UpdateBanner } from './update_banner';
import {
  PRESETS,
  confirm_text,
  format_clock,
  header_texts,
  marked_preset,
  percent_text,
  progress_percent,
  timed_session,
} from './texts';
import type { AppInfo, Request, SettingKey, Settings, Status } from './types';
import { AppSwitch, SettingSwitchRow, button, cn } from './ui';

export type Send = (request: Request) => void;

interface MainViewProps {
  status: Status;
  info: AppInfo;
  send: Send;
  error_line: ErrorLine | null;
  confirm_off: boolean;
  // How many times the host asked to confirm; each ask brings the question into view.
  confirm_asked: number;
  set_confirm_off(on: boolean): void;
  signup_open: boolean;
  set_signup_open(open: boolean): void;
  settings_open: boolean;
  set_settings_open(open: boolean): void;
}

// The longest the card goes without a scroll bar after the host has answered the first height: a
// window the host cannot make as tall as the content (the work area is shorter) gets no new size,
// so no resize event says that it has been fitted.
const FIT_GRACE_MS = 1000;

// Sends the content's full height to the host on every change, the first one included, so the
// window fits the page. The content is measured rather than the card: the card is capped at the
// window's height and scrolls when the host cannot make the window as tall as the content.
//
// Until the host has fitted the window to the first height, the card does not scroll: the first
// frame is drawn in the window as it was made, usually shorter than the content, and a scroll bar
// there would flash on screen until the window has grown. It scrolls from the window's first new
// size on, or at once when the window is already tall enough, or at the latest FIT_GRACE_MS after
// the host's answer.
function useFitWindow() {
  const card_ref = useRef<HTMLElement>(null);
  const content_ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const card = card_ref.current;
    const content = content_ref.current;
    if (!card || !content) return;
    let grace: ReturnType<typeof setTimeout> | undefined;
    const fitted = () => {
      card.classList.add('popover-fitted');
      window.removeEventListener('resize', fitted);
      clearTimeout(grace);
    };
    window.addEventListener('resize', fitted);
    let first = true;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const box = entry.borderBoxSize?.[0];
      const height = card_height(card, box ? box.blockSize : content.getBoundingClientRect().height);
      const answered = invoke('resize_popover', { height }).catch(() => {});
      if (!first) return;
      first = false;
      void answered.then(() => {
        if (card.classList.contains('popover-fitted')) return;
        if (window.innerHeight >= height) fitted();
        else grace = setTimeout(fitted, FIT_GRACE_MS);
      });
    });
    observer.observe(content, { box: 'border-box' });
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', fitted);
      clearTimeout(grace);
    };
  }, []);
  return { card_ref, content_ref };
}

// Whether the page offers the automatic-update setting: only where the build installs updates
// itself (not through a store) and can verify them, so that no switch is offered that cannot work.
function offers_updates(info: AppInfo): boolean {
  return info.edition === 'direct' && !info.updatesUnavailable;
}

// Every show of the popover starts at the top, wherever the page was scrolled to when it was
// hidden (a question the host asks for is then brought into view by its own box).
function useTopOnEveryShow(card_ref: React.RefObject<HTMLElement | null>) {
  useEffect(() => {
    const on_visibility = () => {
      if (document.visibilityState === 'visible') card_ref.current?.scrollTo(0, 0);
    };
    document.addEventListener('visibilitychange', on_visibility);
    return () => document.removeEventListener('visibilitychange', on_visibility);
  }, [card_ref]);
}

// The held commands the card names, the first in registration order: a row is 34 pixels, and more
// would grow the card past the 720 the window may have (a build can hold thousands). The rest are
// counted in one line.
const SHOWN_COMMANDS = 12;

// A status arrives every second while a session counts down. One in which only the clocks moved does
// not render the view at all (ticks.ts); for every other change the parts below are memoised on the
// plain values they show (the status cache keeps unchanged sub-records, such as the settings, as the
// same objects), so only what shows a changed value renders again.
export function MainView(props: MainViewProps) {
  const { status, info, send, error_line, set_confirm_off, set_signup_open } = props;
  const { card_ref, content_ref } = useFitWindow();
  useTopOnEveryShow(card_ref);
  const held = status.commands.length;
  const first_run = status.settings.signup === 'ask';
  const show_confirm = props.confirm_off && status.active && held > 0;
  const could_not_start = error_line?.could_not_start ?? false;
  const { value, subline } = header_texts(status, could_not_start);
  const percent = progress_percent(status);
  const ask_confirm = useCallback(() => set_confirm_off(true), [set_confirm_off]);
  const cancel_confirm = useCallback(() => set_confirm_off(false), [set_confirm_off]);
  const open_signup = useCallback(() => set_signup_open(true), [set_signup_open]);
  const close_signup = useCallback(() => set_signup_open(false), [set_signup_open]);

  return (
    <main ref={card_ref} className="popover" aria-label="Vigilwright">
      <div ref={content_ref} className="popover-content">
      <header className="hero">
        <HeroText value={value} subline={subline} active={status.active} could_not_start={could_not_start} />
        <HeroSwitch active={status.active} held={held > 0} send={send} ask_confirm={ask_confirm} />
      </header>
      {percent !== null && <TimeLeftBar percent={percent} />}
      {show_confirm && <ConfirmOff held={held} asked={props.confirm_asked} send={send} cancel={cancel_confirm} />}
      {status.update && <MemoUpdateBanner update={status.update} install_updates={status.settings.installUpdates} />}
      {(first_run || props.signup_open) &&
        (first_run ? (
          // On the first run the form is part of what the popover shows first: the view waits for
          // it as a whole (the boundary around the page, main.tsx).
          <MemoSignUpForm first_run offers_updates={offers_updates(info)} install_updates={status.settings.installUpdates} send={send} close={close_signup} />
        ) : (
          // Asked for from the settings, it comes in its place once loaded; the rest stays as it is.
          <Suspense fallback={null}>
            <MemoSignUpForm
              first_run={false}
              offers_updates={offers_updates(info)}
              install_updates={status.settings.installUpdates}
              send={send}
              close={close_signup}
            />
          </Suspense>
        ))}
      {held > 0 && (
        <section aria-label="Commands" className="commands">
          <h2 className="commands-heading">Keeping awake while running</h2>
          <ul>
            {status.commands.slice(0, SHOWN_COMMANDS).map((command) => (
              <CommandRow
                key={command.id}
                id={command.id}
                name={command.name}
                cwd={command.cwd}
                elapsed={command.elapsedSeconds}
              />
            ))}
            {held > SHOWN_COMMANDS && <li className="command command-more">and {held - SHOWN_COMMANDS} more…</li>}
          </ul>
        </section>
      )}
      <Presets marked={marked_preset(status)} timed={timed_session(status)} send={send} />
      <SettingsPanel
        settings={status.settings}
        start_at_login={status.startAtLogin}
        offers_updates={offers_updates(info)}
        hotkey_invalid={error_line?.hotkey ?? false}
        send={send}
        open={props.settings_open}
        set_open={props.set_settings_open}
        open_signup={open_signup}
      />
      {error_line && (
        <p role="alert" className="error-line">
          {error_line.text}
        </p>
      )}
      <Footer hotkey={status.hotkeyUnbound ? null : status.settings.hotkey} send={send} />
      </div>
    </main>
  );
}

// A text that changes once a second: `text` as the view renders it, and `of` to say it anew from
// the status of a tick (see ticks.ts), which does not render the view. The node's content is its own,
// never React's, so that neither write undoes the other; it is there before the first paint.
function LiveText({ text, of }: { text: string; of(status: Status): string }) {
  const node = useRef<HTMLSpanElement>(null);
  const say = useRef(of);
  useLayoutEffect(() => {
    say.current = of;
    if (node.current) put_text(node.current, text);
  });
  useLayoutEffect(
    () =>
      on_tick((status) => {
        if (node.current) put_text(node.current, say.current(status));
      }),
    [],
  );
  return <span ref={node} />;
}

const HeroText = memo(function HeroText({
  value,
  subline,
  active,
  could_not_start,
}: {
  value: string;
  subline: string;
  active: boolean;
  could_not_start: boolean;
}) {
  const of = useCallback((status: Status) => header_texts(status, could_not_start).value, [could_not_start]);
  return (
    <div className="hero-text">
      <div className="hero-name">Vigilwright</div>
      <div className={cn('hero-value', active && 'hero-value-active')} aria-live="polite">
        <LiveText text={value} of={of} />
      </div>
      <div className="hero-sub">{subline}</div>
    </div>
  );
});

// The switch asks for confirmation instead of turning off while commands hold the computer awake.
const HeroSwitch = memo(function HeroSwitch({
  active,
  held,
  send,
  ask_confirm,
}: {
  active: boolean;
  held: boolean;
  send: Send;
  ask_confirm(): void;
}) {
  return (
    <AppSwitch
      size="hero"
      label="Keep awake"
      checked={active}
      onChange={(on) => {
        if (on) send({ cmd: 'on', length: 'default' });
        else if (held) ask_confirm();
        else send({ cmd: 'off' });
      }}
    />
  );
});

// Shown because the host asked (the hotkey, the tray's "Turn Off…"), the question comes into view
// wherever the page was scrolled to, with the focus on its first button: otherwise the hotkey
// seems to do nothing.
const ConfirmOff = memo(function ConfirmOff({
  held,
  asked,
  send,
  cancel,
}: {
  held: number;
  asked: number;
  send: Send;
  cancel(): void;
}) {
  const box_ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = box_ref.current;
    if (asked === 0 || !box) return;
    box.scrollIntoView({ block: 'nearest' });
    box.querySelector('button')?.focus({ preventScroll: true });
  }, [asked]);
  return (
    <div ref={box_ref} role="alertdialog" aria-label="Turn off" className="card card-strong">
      <p>{confirm_text(held)}</p>
      <div className="card-actions">
        <Button className={button({ look: 'quiet' })} onClick={cancel}>
          Cancel
        </Button>
        <Button
          className={button({ look: 'primary' })}
          onClick={() => {
            cancel();
            send({ cmd: 'off' });
          }}
        >
          Turn off
        </Button>
      </div>
    </div>
  );
});

const MemoUpdateBanner = memo(UpdateBanner);
// The form, with its form and validation libraries, is most of a sixth of the page's script and is
// on screen only on the first run or on request: it is loaded when it is first shown, so that every
// other open parses and runs less before its first paint.
const MemoSignUpForm = memo(lazy(() => import('./signup_form').then((module) => ({ default: module.SignUpForm }))));

const CommandRow = memo(function CommandRow({
  id,
  name,
  cwd,
  elapsed,
}: {
  id: number;
  name: string;
  cwd: string;
  elapsed: number;
}) {
  const of = useCallback(
    (status: Status) => format_clock(status.commands.find((command) => command.id === id)?.elapsedSeconds ?? elapsed),
    [id, elapsed],
  );
  return (
    <li className="command">
      <div className="command-text">
        <span className="command-name">{name}</span>
        <span className="command-cwd">{cwd}</span>
      </div>
      <span className="command-time">
        <LiveText text={format_clock(elapsed)} of={of} />
      </span>
    </li>
  );
});

// `hotkey`: the keys the desktop holds for the toggle, null while it holds none.
const Footer = memo(function Footer({ hotkey, send }: { hotkey: string | null; send: Send }) {
  return (
    <footer className="footer">
      <span>{hotkey !== null ? `${hotkey} toggles` : 'Hotkey not bound'}</span>
      <Button className={button({ look: 'link' })} onClick={() => send({ cmd: 'quit' })}>
        Quit
      </Button>
    </footer>
  );
});

// The most steps one move is cut into: one per frame of the 0.9 s at 60 frames a second.
const MOST_STEPS = 54;

// The header's bar. Each new value is reached over 0.9 s at constant speed, in as many equal steps
// as the bar moves whole device pixels (at least one, taken at once). The picture is the same as
// with a smooth transition, but a bar that moves a fraction of a pixel a second (every session
// longer than a few minutes) is drawn once per update instead of on every frame of the 0.9 s.
// Moved by the view's render and by a tick alike (ticks.ts); the indicator's transform and
// transition are only ever set here, never by React, so that neither undoes the other.
const TimeLeftBar = memo(function TimeLeftBar({ percent }: { percent: number }) {
  const root = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const indicator = useRef<HTMLDivElement>(null);
  const shown = useRef<number | null>(null);
  const move = useCallback((to: number, tick: boolean) => {
    const bar = indicator.current;
    if (!bar || to === shown.current) return;
    const width = track.current?.clientWidth ?? 0;
    const pixels =
      shown.current === null ? 0 : (Math.abs(to - shown.current) / 100) * width * (window.devicePixelRatio || 1);
    const steps = Math.max(1, Math.min(MOST_STEPS, Math.round(pixels)));
    // Only what changes is set: a long session moves the bar by less than a pixel a second, in one
    // step every time.
    const timing = `steps(${steps}, start)`;
    if (bar.style.transitionTimingFunction !== timing) bar.style.transitionTimingFunction = timing;
    // One step is taken at once: no transition for the compositor to run frames for.
    const duration = steps === 1 ? '0s' : '';
    if (bar.style.transitionDuration !== duration) bar.style.transitionDuration = duration;
    bar.style.transform = `scaleX(${to / 100})`;
    shown.current = to;
    // A render tells the progress bar its value itself; a tick does not render it. The text is in
    // whole percents.
    const progress = root.current;
    if (tick && progress) {
      progress.setAttribute('aria-valuenow', String(to));
      const text = percent_text(to);
      if (progress.getAttribute('aria-valuetext') !== text) progress.setAttribute('aria-valuetext', text);
    }
  }, []);
  useLayoutEffect(() => move(percent, false), [percent, move]);
  useLayoutEffect(
    () =>
      on_tick((status) => {
        const to = progress_percent(status);
        if (to !== null) move(to, true);
      }),
    [move],
  );
  return (
    <Progress.Root ref={root} value={percent} aria-label="Time left" className="progress hero-progress">
      <Progress.Track className="progress-track" ref={track}>
        {/* Full width, scaled to the part left: see .progress-indicator-scaled. */}
        <Progress.Indicator ref={indicator} className="progress-indicator progress-indicator-scaled" style={{ width: '100%' }} />
      </Progress.Track>
    </Progress.Root>
  );
});

const Presets = memo(function Presets({ marked, timed, send }: { marked: string | null; timed: boolean; send: Send }) {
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
        disabled={!timed}
        onClick={() => send({ cmd: 'extend', seconds: 900 })}
      >
        +15m
      </Button>
    </div>
  );
});

interface SettingRow {
  key: SettingKey;
  label: string;
  hint?: string;
  on(settings: Settings, start_at_login: boolean): boolean;
}

const SETTING_ROWS: readonly SettingRow[] = [
  { key: 'display', label: 'Keep display awake', on: (s) => s.keepDisplayAwake },
  { key: 'battery', label: 'Stop on battery', on: (s) => s.stopOnBattery },
  { key: 'launch', label: 'Turn on at app launch', on: (s) => s.activateAtLaunch },
  { key: 'notify', label: 'Notify when time is up', on: (s) => s.notifyOnEnd },
  { key: 'login', label: 'Start at login', on: (_, start_at_login) => start_at_login },
  {
    key: 'update',
    label: 'Install updates automatically',
    hint: 'Downloads new versions in the background and installs them when Vigilwright quits.',
    on: (s) => s.installUpdates,
  },
  {
    key: 'usage',
    label: 'Share anonymous usage counts',
    hint: 'Once a day: app version, system and how often features were used. No identifiers.',
    on: (s) => s.shareUsage,
  },
];

interface SettingsPanelProps {
  settings: Settings;
  start_at_login: boolean;
  offers_updates: boolean;
  hotkey_invalid: boolean;
  send: Send;
  open: boolean;
  set_open(open: boolean): void;
  open_signup(): void;
}

const SettingsPanel = memo(function SettingsPanel(props: SettingsPanelProps) {
  const { settings, send } = props;
  const rows = SETTING_ROWS.filter((row) => row.key !== 'update' || props.offers_updates);
  const signed_up = settings.signup === 'done';
  return (
    <Collapsible.Root open={props.open} onOpenChange={props.set_open} className="settings">
      <Collapsible.Trigger className="settings-trigger">Settings {props.open ? '⌄' : '›'}</Collapsible.Trigger>
      <Collapsible.Panel className="settings-body">
        {rows.map((row) => (
          <SettingSwitchRow
            key={row.key}
            label={row.label}
            hint={row.hint}
            checked={row.on(settings, props.start_at_login)}
            onChange={(on) => {
              if (row.key === 'notify' && on) check_notification_permission();
              send({ cmd: 'set', key: row.key, value: on ? 'on' : 'off' });
            }}
          />
        ))}
        <div className="setting-row setting-row-plain">
          <span>Hotkey</span>
          <HotkeyRecorder hotkey={settings.hotkey} invalid={props.hotkey_invalid} send={send} />
        </div>
        <div className="setting-row setting-row-plain">
          <span>{signed_up ? 'Product emails: signed up' : 'Product emails'}</span>
          <Button className={button({ look: 'quiet' })} onClick={props.open_signup}>
            {signed_up ? 'Change…' : 'Sign up…'}
          </Button>
        </div>
      </Collapsible.Panel>
    </Collapsible.Root>
  );
});
