// The controls of the main view and the command rules: what each control sends, what the view
// shows for a status, overlapping commands, the error line and the confirm box.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { base_status, command, eventually, open_page, page_env } from './harness.mjs';

const env = page_env();

const text = (p, selector) => p.page.locator(selector).innerText();
const requests = async (p) => (await p.calls('command')).map((c) => c.args.request);

describe('what the controls send', () => {
  it('each control sends its request', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      await page.getByRole('switch', { name: 'Keep awake' }).click();
      await eventually(async () => (await requests(p)).length === 1);
      for (const name of ['No time limit', '15 minutes', '30 minutes', '1 hour', '2 hours', '4 hours', '8 hours']) {
        await page.getByRole('button', { name, exact: true }).click();
      }
      // The 8-hour session is timed, so "+15m" is enabled now.
      await page.getByRole('button', { name: 'Add 15 minutes' }).click();
      await page.getByRole('button', { name: /^Settings/ }).click();
      const rows = [
        ['Keep display awake', 'display', 'off'],
        ['Stop on battery', 'battery', 'on'],
        ['Turn on at app launch', 'launch', 'on'],
        ['Notify when time is up', 'notify', 'on'],
        ['Start at login', 'login', 'on'],
        ['Install updates automatically', 'update', 'on'],
        ['Share anonymous usage counts', 'usage', 'off'],
      ];
      for (const [name] of rows) await page.getByRole('switch', { name, exact: true }).click();
      await page.getByRole('button', { name: 'Quit' }).click();
      await eventually(async () => (await requests(p)).length === 17, { message: 'all requests' });
      assert.deepEqual(await requests(p), [
        { cmd: 'on', length: 'default' },
        { cmd: 'on', length: 'forever' },
        { cmd: 'on', length: { seconds: 900 } },
        { cmd: 'on', length: { seconds: 1800 } },
        { cmd: 'on', length: { seconds: 3600 } },
        { cmd: 'on', length: { seconds: 7200 } },
        { cmd: 'on', length: { seconds: 14400 } },
        { cmd: 'on', length: { seconds: 28800 } },
        { cmd: 'extend', seconds: 900 },
        ...rows.map(([, key, value]) => ({ cmd: 'set', key, value })),
        { cmd: 'quit' },
      ]);
    } finally {
      await p.close();
    }
  });

  it('a marked preset sends its length again, and the switches show the status, not the click', async () => {
    const p = await open_page(env, { manual: ['command'] });
    try {
      const { page } = p;
      const one_hour = page.getByRole('button', { name: '1 hour', exact: true });
      assert.equal(await one_hour.getAttribute('aria-pressed'), 'true');
      await one_hour.click();
      const call = await p.nth_call('command');
      assert.deepEqual(call.args.request, { cmd: 'on', length: { seconds: 3600 } });
      assert.equal(await one_hour.getAttribute('aria-pressed'), 'true', 'still marked while waiting');

      const hero = page.getByRole('switch', { name: 'Keep awake' });
      await hero.click();
      await p.nth_call('command', 2);
      assert.equal(await hero.getAttribute('aria-checked'), 'false', 'the switch waits for the status');
      await p.answer(call.id);
      await p.answer((await p.nth_call('command', 2)).id);
      await eventually(async () => (await hero.getAttribute('aria-checked')) === 'true', { message: 'switch on' });
    } finally {
      await p.close();
    }
  });
});

describe('what the view shows', () => {
  const cases = [
    {
      name: 'off with the default of one hour',
      status: base_status(),
      value: 'Off',
      sub: 'Your computer sleeps normally',
      marked: '1 hour',
      extend: false,
      progress: false,
    },
    {
      name: 'no time limit with two held commands',
      status: base_status({ active: true, session: true, forever: true, commands: [command(1, 'make', 5), command(2, 'npm test', 9)] }),
      value: '∞',
      sub: 'No time limit, plus 2 commands running',
      marked: 'No time limit',
      extend: false,
      progress: false,
    },
    {
      name: 'a timed session with 125 seconds left',
      status: base_status({ active: true, session: true, remainingSeconds: 125, totalSeconds: 900, endsAt: 1_900_000_000 }),
      value: '0:02:05',
      sub: /^Awake until \d{1,2}:\d\d (AM|PM)$/,
      marked: '15 minutes',
      extend: true,
      progress: true,
    },
    {
      name: '15 minutes extended by 15',
      status: base_status({ active: true, session: true, remainingSeconds: 1700, totalSeconds: 1800, endsAt: 1_900_000_000 }),
      value: '0:28:20',
      sub: /^Awake until /,
      marked: '30 minutes',
      extend: true,
      progress: true,
    },
    {
      name: 'only one held command',
      status: base_status({ active: true, commands: [command(1, 'cargo build', 3725)] }),
      value: '▶ 1:02:05',
      sub: 'Awake while 1 command runs',
      marked: null,
      extend: false,
      progress: false,
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const p = await open_page(env, { status: c.status });
      try {
        const { page } = p;
        assert.equal(await text(p, '.hero-value'), c.value);
        const sub = await text(p, '.hero-sub');
        if (c.sub instanceof RegExp) assert.match(sub, c.sub);
        else assert.equal(sub, c.sub);
        const pressed = await page
          .getByRole('group', { name: 'Start for' })
          .locator('[aria-pressed="true"]')
          .evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
        assert.deepEqual(pressed, c.marked ? [c.marked] : []);
        assert.equal(await page.getByRole('button', { name: 'Add 15 minutes' }).isEnabled(), c.extend);
        assert.equal(await page.getByRole('progressbar', { name: 'Time left' }).count(), c.progress ? 1 : 0);
        assert.equal(await page.getByRole('switch', { name: 'Keep awake' }).getAttribute('aria-checked'), String(c.status.active));
        const listed = await page.getByRole('region', { name: 'Commands' }).locator('li').count();
        assert.equal(listed, c.status.commands.length);
      } finally {
        await p.close();
      }
    });
  }

  it('a build holding a thousand commands: the card names the first twelve, counts the rest, and stays within 720 pixels', async () => {
    const commands = [];
    for (let i = 0; i < 1000; i += 1) commands.push(command(i + 1, `make target${i}`, 5));
    const cases = [
      { held: 12, named: 12, more: null },
      { held: 13, named: 12, more: 'and 1 more…' },
      { held: 1000, named: 12, more: 'and 988 more…' },
    ];
    const p = await open_page(env, { status: base_status({ active: true, commands: commands.slice(0, 1) }) });
    try {
      for (const c of cases) {
        await p.emit('status', base_status({ active: true, commands: commands.slice(0, c.held) }));
        const list = p.page.getByRole('region', { name: 'Commands' });
        await eventually(async () => (await list.locator('.command-name').count()) === c.named, {
          message: `${c.held} held`,
        });
        await eventually(async () => (await list.locator('.command-more').count()) === (c.more ? 1 : 0));
        const names = await list.locator('.command-name').allInnerTexts();
        assert.deepEqual(names, commands.slice(0, c.named).map((x) => x.name), `${c.held} held`);
        if (c.more) assert.equal(await list.locator('.command-more').innerText(), c.more);
        const height = await p.page.evaluate(() => document.querySelector('.popover-content').getBoundingClientRect().height);
        assert.ok(height <= 720, `${c.held} held: the card is ${height} pixels tall`);
      }
    } finally {
      await p.close();
    }
  });

  it('the progress bar shows the part of the time left', async () => {
    const p = await open_page(env, {
      status: base_status({ active: true, session: true, remainingSeconds: 450, totalSeconds: 1800, endsAt: 1_900_000_000 }),
    });
    try {
      const bar = p.page.getByRole('progressbar', { name: 'Time left' });
      assert.equal(await bar.getAttribute('aria-valuenow'), '25');
    } finally {
      await p.close();
    }
  });

  it('the bar is drawn from its left edge and moves at constant speed over 0.9 s, one step per pixel', async () => {
    const timed = (remainingSeconds) =>
      base_status({ active: true, session: true, remainingSeconds, totalSeconds: 1800, endsAt: 1_900_000_000 });
    const p = await open_page(env, { status: timed(450) });
    try {
      // What the eye sees: the painted part of the indicator, measured against the track.
      const drawn = () =>
        p.page.evaluate(() => {
          const track = document.querySelector('.hero-progress .progress-track').getBoundingClientRect();
          const bar = document.querySelector('.hero-progress .progress-indicator').getBoundingClientRect();
          const style = getComputedStyle(document.querySelector('.hero-progress .progress-indicator'));
          return {
            left: bar.left - track.left,
            part: bar.width / track.width,
            height: bar.height,
            track: track.width,
            motion: [style.transitionDuration, style.transitionTimingFunction],
          };
        });
      let shown = await drawn();
      assert.equal(shown.left, 0);
      assert.ok(Math.abs(shown.part - 0.25) < 0.01, `part drawn ${shown.part}`);
      assert.equal(shown.height, 3);
      assert.deepEqual(shown.motion, ['0s', 'steps(1, start)'], 'nothing to move from yet: drawn at once');

      // Each next status moves it on, in as many steps as it moves whole pixels (one at least, 54
      // at most), and it ends where that status says. A single step is taken at once, so it has
      // no transition to run.
      const moves = [
        { remaining: 900, part: 0.5, steps: Math.min(54, Math.round(0.25 * shown.track)) },
        { remaining: 899, part: 899 / 1800, steps: 1 }, // a fraction of a pixel: one step, at once
        { remaining: 897, part: 897 / 1800, steps: Math.max(1, Math.round((2 / 1800) * shown.track)) },
      ];
      for (const move of moves) {
        await p.emit('status', timed(move.remaining));
        await eventually(async () => Math.abs((await drawn()).part - move.part) < 0.001, {
          message: `bar at ${move.part}`,
        });
        shown = await drawn();
        assert.equal(shown.left, 0);
        const duration = move.steps === 1 ? '0s' : '0.9s';
        assert.deepEqual(shown.motion, [duration, `steps(${move.steps}, start)`], `to ${move.remaining}`);
      }
    } finally {
      await p.close();
    }
  });
});

describe('command rules', () => {
  it('of two overlapping commands only the later one decides the error line', async () => {
    const p = await open_page(env, { manual: ['command'] });
    try {
      const { page } = p;
      const error_line = page.locator('p.error-line');
      await page.getByRole('button', { name: '30 minutes' }).click();
      await page.getByRole('button', { name: '2 hours' }).click();
      const first = await p.nth_call('command', 1);
      const second = await p.nth_call('command', 2);
      await p.answer(second.id);
      await eventually(async () => (await text(p, '.hero-value')) === '2:00:00', { message: 'second reply' });
      await p.reject(first.id, 'Could not keep the computer awake: no power manager.');
      await page.waitForFunction(() => window.__host.calls().every((c) => c.settled));
      assert.equal(await error_line.count(), 0, 'the older refusal shows nothing');
      assert.equal(await text(p, '.hero-value'), '2:00:00');

      // Now the other way round: the newer one is refused, the older one succeeds late.
      await page.getByRole('button', { name: '1 hour', exact: true }).click();
      await page.getByRole('button', { name: /^Settings/ }).click();
      await page.getByRole('switch', { name: 'Keep display awake' }).click();
      const third = await p.nth_call('command', 3);
      const fourth = await p.nth_call('command', 4);
      assert.deepEqual(fourth.args.request, { cmd: 'set', key: 'display', value: 'off' });
      await p.reject(fourth.id, 'Could not save settings: disk full');
      await error_line.waitFor();
      await p.answer(third.id);
      await eventually(async () => (await text(p, '.hero-value')) === '1:00:00', { message: 'late reply still lands' });
      assert.equal(await error_line.innerText(), 'Could not save settings: disk full');
      assert.equal(await page.getByRole('alert').filter({ hasText: 'disk full' }).count(), 1);
    } finally {
      await p.close();
    }
  });

  it('a refused start shows the text and "Could not turn on" for five seconds; a success clears both', async () => {
    const p = await open_page(env, { clock: true });
    try {
      const { page } = p;
      const error_line = page.locator('p.error-line');
      await p.refuse_next('command', 'On battery power. Turn off "Stop on battery" or plug in.');
      await page.getByRole('switch', { name: 'Keep awake' }).click();
      await error_line.waitFor();
      assert.equal(await error_line.innerText(), 'On battery power. Turn off "Stop on battery" or plug in.');
      assert.equal(await text(p, '.hero-sub'), 'Could not turn on');

      await page.clock.fastForward(4000);
      assert.equal(await error_line.count(), 1);
      await page.clock.fastForward(1100);
      await error_line.waitFor({ state: 'detached' });
      assert.equal(await text(p, '.hero-sub'), 'Your computer sleeps normally');

      // Within the five seconds, a successful command clears both at once.
      await p.refuse_next('command', 'Duration must be longer than zero.');
      await page.getByRole('button', { name: '15 minutes', exact: true }).click();
      await error_line.waitFor();
      await page.getByRole('button', { name: /^Settings/ }).click();
      await page.getByRole('switch', { name: 'Stop on battery' }).click();
      await error_line.waitFor({ state: 'detached' });
    } finally {
      await p.close();
    }
  });

  it('a second error three seconds after the first stays its own five seconds', async () => {
    const p = await open_page(env, { clock: true });
    try {
      const { page } = p;
      const error_line = page.locator('p.error-line');
      await page.getByRole('button', { name: /^Settings/ }).click();
      await p.refuse_next('command', 'First.');
      await page.getByRole('switch', { name: 'Stop on battery' }).click();
      await eventually(async () => (await error_line.count()) === 1 && (await error_line.innerText()) === 'First.');
      await page.clock.fastForward(3000);
      await p.refuse_next('command', 'Second.');
      await page.getByRole('switch', { name: 'Stop on battery' }).click();
      await eventually(async () => (await error_line.innerText()) === 'Second.');
      // Past the end of the first error's five seconds, and well short of the second's: the
      // installed clock also moves with real time, so the margin keeps a slow run from crossing it.
      await page.clock.fastForward(2500);
      assert.equal(await error_line.innerText(), 'Second.');
      await page.clock.fastForward(2600);
      await error_line.waitFor({ state: 'detached' });
    } finally {
      await p.close();
    }
  });

  it('a refused hotkey marks the recorder for as long as the error line lasts', async () => {
    const p = await open_page(env, { clock: true });
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      const recorder = page.locator('#hotkey');
      await recorder.click();
      await page.keyboard.press('KeyK');
      const call = await p.nth_call('command');
      assert.deepEqual(call.args.request, { cmd: 'set', key: 'hotkey', value: 'K' });
      await page.locator('p.error-line').waitFor();
      assert.equal(await text(p, 'p.error-line'), 'Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).');
      assert.match(await recorder.getAttribute('class'), /recorder-invalid/);
      // The recorder still has the (keyboard) focus, and the ring drawn is the danger one, not the
      // focus ring.
      const ring = () =>
        recorder.evaluate((e) => ({
          focused: document.activeElement === e && e.matches(':focus-visible'),
          shadow: getComputedStyle(e).boxShadow,
        }));
      assert.deepEqual(await ring(), { focused: true, shadow: 'rgb(196, 0, 26) 0px 0px 0px 2px' });
      assert.equal(await text(p, '.hero-sub'), 'Your computer sleeps normally', 'a hotkey refusal is no failed start');
      await page.clock.fastForward(5100);
      await page.locator('p.error-line').waitFor({ state: 'detached' });
      assert.doesNotMatch(await recorder.getAttribute('class'), /recorder-invalid/);
      assert.deepEqual(await ring(), { focused: true, shadow: 'rgb(255, 159, 10) 0px 0px 0px 2px' }, 'the focus ring is back');
    } finally {
      await p.close();
    }
  });

  it('a rejection that carries no text shows "Something went wrong."', async () => {
    const p = await open_page(env, { manual: ['command'] });
    try {
      await p.page.getByRole('button', { name: '4 hours' }).click();
      const call = await p.nth_call('command');
      await p.page.evaluate((id) => window.__host.reject_raw(id, 42), call.id);
      await p.page.locator('p.error-line').waitFor();
      assert.equal(await text(p, 'p.error-line'), 'Something went wrong.');
      assert.equal(await text(p, '.hero-sub'), 'Could not turn on');
    } finally {
      await p.close();
    }
  });
});

describe('confirm box', () => {
  const held = base_status({ active: true, commands: [command(1, 'make', 5), command(2, 'npm test', 9)] });

  it('turning off while commands are held asks first; Cancel sends nothing, Turn off sends off', async () => {
    const p = await open_page(env, { status: held });
    try {
      const { page } = p;
      const hero = page.getByRole('switch', { name: 'Keep awake' });
      const box = page.getByRole('alertdialog', { name: 'Turn off' });
      await hero.click();
      await box.waitFor();
      assert.equal(
        await box.locator('p').innerText(),
        '2 commands are keeping your computer awake. Turn off anyway? They keep running.',
      );
      await box.getByRole('button', { name: 'Cancel' }).click();
      await box.waitFor({ state: 'detached' });
      assert.deepEqual(await requests(p), []);

      await hero.click();
      await box.getByRole('button', { name: 'Turn off' }).click();
      await box.waitFor({ state: 'detached' });
      await eventually(async () => (await requests(p)).length === 1);
      assert.deepEqual(await requests(p), [{ cmd: 'off' }]);
      await eventually(async () => (await text(p, '.hero-value')) === 'Off');
    } finally {
      await p.close();
    }
  });

  it('reads in the singular for one command', async () => {
    const p = await open_page(env, { status: base_status({ active: true, commands: [command(1, 'make', 5)] }) });
    try {
      await p.page.getByRole('switch', { name: 'Keep awake' }).click();
      assert.equal(
        await p.page.getByRole('alertdialog', { name: 'Turn off' }).locator('p').innerText(),
        '1 command is keeping your computer awake. Turn off anyway? It keeps running.',
      );
    } finally {
      await p.close();
    }
  });

  it('a "confirm-off" event with nothing held waits until commands are held, then stays until answered', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      const box = page.getByRole('alertdialog', { name: 'Turn off' });
      await p.emit('confirm-off', null);
      await page.waitForTimeout(50);
      assert.equal(await box.count(), 0);
      await p.publish({ active: true, commands: [command(7, 'pytest', 1)] });
      await box.waitFor();
      await p.publish({ commands: [command(7, 'pytest', 2), command(8, 'make', 1)] });
      assert.match(await box.locator('p').innerText(), /^2 commands are/);
      await box.getByRole('button', { name: 'Cancel' }).click();
      await box.waitFor({ state: 'detached' });
    } finally {
      await p.close();
    }
  });
});

describe('notification permission', () => {
  it('switching "Notify when time is up" on asks for the permission and sends the setting even when asking fails', async () => {
    const p = await open_page(env, { permission_request_fails: true });
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      await page.getByRole('switch', { name: 'Notify when time is up' }).click();
      await p.nth_call('plugin:notification|is_permission_granted');
      await p.nth_call('plugin:notification|request_permission');
      await eventually(async () => (await requests(p)).length === 1);
      assert.deepEqual(await requests(p), [{ cmd: 'set', key: 'notify', value: 'on' }]);
      await eventually(async () => (await page.getByRole('switch', { name: 'Notify when time is up' }).getAttribute('aria-checked')) === 'true');
      assert.deepEqual(await p.page.locator('p.error-line').count(), 0);
    } finally {
      await p.close();
    }
  });

  it('a status that has notifications on starts the check; granted asks nothing more', async () => {
    const p = await open_page(env, { status: base_status({}, { notifyOnEnd: true }), notification_granted: true });
    try {
      await p.nth_call('plugin:notification|is_permission_granted');
      await p.page.waitForTimeout(50);
      assert.deepEqual(await p.calls('plugin:notification|request_permission'), []);
    } finally {
      await p.close();
    }
  });
});
