import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MutationObserver } from '@tanstack/react-query';
import { ErrorLineStore, error_line_for, error_text } from './error_line';
import { STATUS_KEY, command_sender, create_query_client } from './data';
import type { Request, Status } from './types';

describe('error text', () => {
  it.each<[string, unknown, string]>([
    ['host text', 'Already on with no time limit.', 'Already on with no time limit.'],
    ['empty host text', '', ''],
    ['an error object', new Error('Boom.'), 'Boom.'],
    ['a number', 42, 'Something went wrong.'],
    ['null', null, 'Something went wrong.'],
    ['an object', { message: 1 }, 'Something went wrong.'],
  ])('%s', (_name, reason, text) => expect(error_text(reason)).toBe(text));
});

describe('error line marks', () => {
  it.each<[Request, boolean, boolean]>([
    [{ cmd: 'on', length: 'default' }, true, false],
    [{ cmd: 'toggle' }, true, false],
    [{ cmd: 'extend', seconds: 900 }, true, false],
    [{ cmd: 'off' }, false, false],
    [{ cmd: 'set', key: 'hotkey', value: 'K' }, false, true],
    [{ cmd: 'set', key: 'display', value: 'on' }, false, false],
    [{ cmd: 'quit' }, false, false],
  ])('%j', (request, could_not_start, hotkey) => {
    expect(error_line_for(request, 'No.')).toEqual({ text: 'No.', could_not_start, hotkey });
  });
});

describe('error line timer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const line = (text: string) => ({ text, could_not_start: false, hotkey: false });

  it('clears itself after five seconds', () => {
    const store = new ErrorLineStore();
    const seen: unknown[] = [];
    store.subscribe(() => seen.push(store.get()));
    store.show(line('First.'));
    vi.advanceTimersByTime(4999);
    expect(store.get()?.text).toBe('First.');
    vi.advanceTimersByTime(1);
    expect(store.get()).toBeNull();
    expect(seen).toEqual([line('First.'), null]);
  });

  it('a second error three seconds later stays a full five seconds', () => {
    const store = new ErrorLineStore();
    store.show(line('First.'));
    vi.advanceTimersByTime(3000);
    store.show(line('Second.'));
    vi.advanceTimersByTime(2500);
    expect(store.get()?.text).toBe('Second.');
    vi.advanceTimersByTime(2499);
    expect(store.get()?.text).toBe('Second.');
    vi.advanceTimersByTime(1);
    expect(store.get()).toBeNull();
  });

  it('the same error again restarts the timer', () => {
    const store = new ErrorLineStore();
    store.show(line('Same.'));
    vi.advanceTimersByTime(4000);
    store.show(line('Same.'));
    vi.advanceTimersByTime(4000);
    expect(store.get()?.text).toBe('Same.');
  });

  it('clearing stops the timer', () => {
    const store = new ErrorLineStore();
    store.show(line('First.'));
    store.clear();
    expect(store.get()).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});

// The command sender against a real query client, with host replies the test settles by hand.
describe('command sender', () => {
  function setup() {
    const client = create_query_client();
    const errors = new ErrorLineStore();
    const calls: { request: Request; resolve: (s: Status) => void; reject: (r: unknown) => void }[] = [];
    const sender = command_sender(client, errors, (request) =>
      new Promise<Status>((resolve, reject) => calls.push({ request, resolve, reject })),
    );
    // Resolves once the host has the call; settled is the end of the command.
    const send = async (request: Request) => {
      const before = calls.length;
      const outcome = new MutationObserver(client, sender.options).mutate(sender.next(request)).catch(() => {});
      await vi.waitFor(() => expect(calls.length).toBe(before + 1));
      return { settled: outcome };
    };
    return { client, errors, calls, send };
  }
  const reply = (tag: string) => ({ tag }) as unknown as Status;

  it('a reply replaces the status and clears the error line', async () => {
    const { client, errors, calls, send } = setup();
    errors.show({ text: 'Old.', could_not_start: true, hotkey: false });
    const done = await send({ cmd: 'off' });
    calls[0].resolve(reply('a'));
    await done.settled;
    expect(client.getQueryData(STATUS_KEY)).toEqual({ tag: 'a' });
    expect(errors.get()).toBeNull();
  });

  it('a refusal keeps the status and shows the text with its marks', async () => {
    const { client, errors, calls, send } = setup();
    client.setQueryData(STATUS_KEY, reply('before'));
    const done = await send({ cmd: 'on', length: { seconds: 900 } });
    calls[0].reject('On battery power.');
    await done.settled;
    expect(client.getQueryData(STATUS_KEY)).toEqual({ tag: 'before' });
    expect(errors.get()).toEqual({ text: 'On battery power.', could_not_start: true, hotkey: false });
  });

  it('of two overlapping commands only the later one decides the error line', async () => {
    const { client, errors, calls, send } = setup();
    // The older one fails after the newer one succeeded: no error shows.
    let first = await send({ cmd: 'on', length: 'default' });
    let second = await send({ cmd: 'set', key: 'display', value: 'off' });
    calls[1].resolve(reply('second'));
    await second.settled;
    calls[0].reject('Could not keep the computer awake.');
    await first.settled;
    expect(errors.get()).toBeNull();
    expect(client.getQueryData(STATUS_KEY)).toEqual({ tag: 'second' });

    // The older one succeeds after the newer one failed: the error stays, the reply still lands.
    first = await send({ cmd: 'extend', seconds: 900 });
    second = await send({ cmd: 'set', key: 'hotkey', value: 'K' });
    calls[3].reject('Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).');
    await second.settled;
    calls[2].resolve(reply('first'));
    await first.settled;
    expect(errors.get()).toEqual({
      text: 'Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).',
      could_not_start: false,
      hotkey: true,
    });
    expect(client.getQueryData(STATUS_KEY)).toEqual({ tag: 'first' });
  });
});
