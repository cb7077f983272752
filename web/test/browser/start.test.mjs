// Page start: the two answers, the two subscriptions, events that arrive early, and the window
// size sent to the host.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { DIST, base_status, command, eventually, open_page, page_env } from './harness.mjs';

const env = page_env();

const root_html = (p) => p.page.locator('#root').evaluate((e) => e.innerHTML);
const hero_value = (p) => p.page.locator('.hero-value').innerText();

describe('page start', () => {
  it('asks once for both answers, subscribes to its events, and renders only when both are there', async () => {
    const p = await open_page(env, { manual: ['get_status', 'app_info'], wait: false });
    try {
      const status_call = await p.nth_call('get_status');
      const info_call = await p.nth_call('app_info');
      await p.nth_call('plugin:event|listen', 3);
      const listens = await p.calls('plugin:event|listen');
      assert.deepEqual(
        listens.map((c) => c.args),
        [
          { event: 'status', target: { kind: 'Any' } },
          { event: 'confirm-off', target: { kind: 'Any' } },
          { event: 'appearance', target: { kind: 'Any' } },
        ],
      );
      assert.equal(await root_html(p), '');

      await p.answer(info_call.id);
      await p.page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
      assert.equal(await root_html(p), '', 'the application information alone shows nothing');
      assert.deepEqual(await p.calls('resize_popover'), []);

      await p.answer(status_call.id);
      await p.page.getByRole('main', { name: 'Vigilwright' }).waitFor();
      const resize = await p.nth_call('resize_popover');
      const height = await p.page.locator('main').evaluate((e) => Math.ceil(e.getBoundingClientRect().height));
      assert.equal(resize.args.height, height);
      assert.ok(Number.isInteger(resize.args.height));

      assert.equal((await p.calls('get_status')).length, 1);
      assert.equal((await p.calls('app_info')).length, 1);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('a "status" event before the status answer fills the view; the later answer then wins', async () => {
    const p = await open_page(env, { manual: ['get_status'], wait: false });
    try {
      const call = await p.nth_call('get_status');
      await p.nth_call('plugin:event|listen', 2);
      await p.emit('status', base_status({ active: true, session: true, forever: true }));
      await p.page.getByRole('main', { name: 'Vigilwright' }).waitFor();
      assert.equal(await hero_value(p), '∞');

      await p.answer(call.id, base_status());
      await eventually(async () => (await hero_value(p)) === 'Off', { message: 'the late answer' });
    } finally {
      await p.close();
    }
  });

  it('a failed status answer shows nothing until a "status" event arrives', async () => {
    const p = await open_page(env, { manual: ['get_status'], wait: false });
    try {
      const call = await p.nth_call('get_status');
      await p.reject(call.id, 'Busy.');
      await p.page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
      assert.equal(await root_html(p), '');
      await p.emit('status', base_status({ active: true, commands: [command(1, 'make', 65)] }));
      await p.page.getByRole('main', { name: 'Vigilwright' }).waitFor();
      assert.equal(await hero_value(p), '▶ 1:05');
      assert.equal((await p.calls('get_status')).length, 1, 'not asked again');
    } finally {
      await p.close();
    }
  });

  it('a failed application-information answer leaves the page empty', async () => {
    const p = await open_page(env, { manual: ['app_info'], wait: false });
    try {
      const call = await p.nth_call('app_info');
      await p.reject(call.id, 'Busy.');
      await p.nth_call('get_status');
      await p.emit('status', base_status());
      await p.page.waitForTimeout(100);
      assert.equal(await root_html(p), '');
      assert.equal((await p.calls('app_info')).length, 1, 'not asked again');
    } finally {
      await p.close();
    }
  });

  // The two questions go out before the view exists; one refused that early must count as asked.
  for (const { cmd, shown } of [
    { cmd: 'get_status', shown: true },
    { cmd: 'app_info', shown: false },
  ]) {
    it(`${cmd} refused before the view is there is not asked again when the view comes`, async () => {
      const p = await open_page(env, { refuse: [{ cmd, text: 'Busy.' }], wait: false });
      try {
        await p.nth_call('plugin:event|listen', 2);
        await p.emit('status', base_status({ active: true, session: true, forever: true }));
        if (shown) {
          await p.page.getByRole('main', { name: 'Vigilwright' }).waitFor();
          assert.equal(await hero_value(p), '∞');
        } else {
          await p.page.waitForTimeout(100);
          assert.equal(await root_html(p), '');
        }
        assert.deepEqual((await p.calls(cmd)).map((c) => c.settled), ['rejected']);
      } finally {
        await p.close();
      }
    });
  }

  it('sends the new height whenever the page changes size', async () => {
    const p = await open_page(env);
    try {
      const main = p.page.locator('main');
      const height = () => main.evaluate((e) => Math.ceil(e.getBoundingClientRect().height));
      const last_sent = async () => (await p.calls('resize_popover')).at(-1)?.args.height;
      await eventually(async () => (await last_sent()) === (await height()), { message: 'first height' });
      const closed = await height();

      await p.page.getByRole('button', { name: /^Settings/ }).click();
      await eventually(async () => (await last_sent()) === (await height()) && (await height()) > closed, {
        message: 'height with the settings open',
      });
      const open = await height();

      await p.publish({
        update: { version: '0.4.0', notes: null, dismissed: false, ready: false, installing: false, progress: null, error: null },
      });
      await p.page.getByRole('region', { name: 'Update' }).waitFor();
      await eventually(async () => (await last_sent()) === (await height()) && (await height()) > open, {
        message: 'height with the update banner',
      });
    } finally {
      await p.close();
    }
  });

  it('loads nothing but its own files, with no inline script or style', async () => {
    const p = await open_page(env, {
      status: base_status(
        {
          active: true,
          session: true,
          remainingSeconds: 100,
          totalSeconds: 900,
          endsAt: 1_900_000_000,
          commands: [command(1, 'make', 5)],
          update: { version: '0.4.0', notes: 'Notes.', dismissed: false, ready: false, installing: true, progress: 30, error: null },
        },
        { signup: 'ask' },
      ),
    });
    try {
      await p.page.getByRole('button', { name: /^Settings/ }).click();
      await p.page.getByRole('button', { name: 'What’s new' }).click();
      await p.page.getByRole('form', { name: 'Product emails' }).getByRole('button', { name: 'Sign up' }).click();
      assert.deepEqual(await p.page.evaluate(() => window.__csp_violations), []);
      const html = await p.page.evaluate(() => document.documentElement.outerHTML);
      const script = html.match(/<script type="module" src="\.\/assets\/(index-[\w-]+\.js)"><\/script>/)?.[1];
      const style = html.match(/<link rel="stylesheet" href="\.\/assets\/(index-[\w-]+\.css)">/)?.[1];
      assert.ok(script && style, 'one script and one stylesheet from ./assets/');
      // Besides those, only the build's own scripts that the page loads on demand (the sign-up form).
      const chunks = readdirSync(`${DIST}/assets`).filter((name) => name.endsWith('.js') && name !== script);
      const own = ['/', `/assets/${script}`, `/assets/${style}`, ...chunks.map((name) => `/assets/${name}`)];
      const files = new Set(env.server.requested);
      for (const path of files) assert.ok(own.includes(path), `unexpected load of ${path}`);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('the card does not scroll until the host has fitted the window to it', async () => {
    // The first frame is drawn in the window as the host made it; a scroll bar there would flash
    // until the window has grown. A tall status: more than the short windows below hold.
    const tall = base_status({ active: true, session: true, forever: true, commands: [1, 2, 3, 4].map((n) => command(n, `job ${n}`, 10)) });
    const scrolls = (p) => p.page.locator('main').evaluate((card) => getComputedStyle(card).overflowY);
    const cases = [
      // A window as tall as the content: the card scrolls from the host's answer on.
      { name: 'tall enough', viewport: { width: 300, height: 720 }, fit: async () => {} },
      // A window that the host then makes taller.
      { name: 'grown', viewport: { width: 300, height: 200 }, fit: async (p) => p.page.setViewportSize({ width: 300, height: 720 }) },
      // A window that stays shorter than the content (a short work area): the card scrolls a moment later.
      { name: 'capped', viewport: { width: 300, height: 200 }, fit: async (p) => p.page.clock.fastForward(1000) },
    ];
    for (const c of cases) {
      const p = await open_page(env, { status: tall, manual: ['resize_popover'], clock: true }, { viewport: c.viewport });
      try {
        const resize = await p.nth_call('resize_popover');
        assert.equal(await scrolls(p), 'hidden', `${c.name}: before the answer`);
        await p.answer(resize.id);
        await c.fit(p);
        await eventually(async () => (await scrolls(p)) === 'auto', { message: `${c.name}: scrolls once fitted` });
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    }
  });

  it('replaces the view with every "status" event', async () => {
    const p = await open_page(env);
    try {
      await p.publish({ active: true, session: true, forever: false, remainingSeconds: 125, totalSeconds: 900, endsAt: 1_900_000_000 });
      await eventually(async () => (await hero_value(p)) === '0:02:05', { message: 'countdown' });
      await p.publish({ remainingSeconds: 124 });
      await eventually(async () => (await hero_value(p)) === '0:02:04', { message: 'next second' });
      assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'get_status').length, 1, 'never polls');
    } finally {
      await p.close();
    }
  });
});
