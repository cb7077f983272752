// The first view: a page hands the host the view it shows, and the next page shows that view from its
// first script, before the rest of its script has loaded, with the clocks of its own status. While
// it is only looked at, the kept view stays the page's view and follows the clocks; its first use
// (or a status or question it cannot show) loads the rest, whose view renders over it without a pixel
// changing and does what was done to the kept one. A kept view of another status, another build or
// with markup that is not the view's own is not shown.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { base_status, command, eventually, open_page, page_env } from './harness.mjs';

const env = page_env();

// A session of an hour, `left` seconds of it left, ending at `ends` (Unix seconds).
const timed = (left, ends, patch = {}) =>
  base_status({ active: true, session: true, remainingSeconds: left, totalSeconds: 3600, endsAt: ends, ...patch });

const ENDS = Date.UTC(2026, 11, 17, 18, 30) / 1000;

// The view a page kept for `status`, once it has handed one over, and the height it asked for: the
// host makes the next page's window at that height.
async function kept_view(status, context_options) {
  const p = await open_page(env, { status }, context_options);
  try {
    const view = await eventually(() => p.first_view(), { message: 'a kept view' });
    const { height } = (await p.nth_call('resize_popover')).args;
    return { view, height };
  } finally {
    await p.close();
  }
}

// A new page in a window of `height`, showing the kept `view`, with the rest of its script held back.
// `options`: the browser's locale, a script to run before the page's.
async function open_kept(status, { view, height }, { locale, before_page } = {}) {
  const p = await open_page(env, { status, first_view: view, hold_rest: true, wait: false, before_page }, {
    viewport: { width: 300, height },
    ...(locale ? { locale } : {}),
  });
  await p.page.locator('.popover').waitFor();
  // The bar's value for assistive technology comes just after the view is on the screen, and the
  // page decides then whether the kept view stays.
  await p.page.waitForFunction(() => {
    const bar = document.querySelector('.hero-progress');
    return bar === null || bar.hasAttribute('aria-valuetext');
  });
  return p;
}

// The popover hidden, as the page sees it when the host hides the window.
const hide = (p) =>
  p.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });

const root_html = (p) => p.page.locator('#root').evaluate((e) => e.innerHTML);
const text = (p, selector) => p.page.locator(selector).innerText();
const spoken = (p) =>
  p.page.evaluate(() => document.querySelector('.hero-progress')?.getAttribute('aria-valuetext') ?? null);

describe('first view', () => {
  it('is shown before the rest of the script, follows the clocks until used, and the rendered view looks the same', async () => {
    const cases = [
      { name: 'a timed session', kept: timed(3000, ENDS), now: timed(1800, ENDS + 600), tick: { remainingSeconds: 1799 } },
      { name: 'off', kept: base_status(), now: base_status() },
      {
        name: 'held commands',
        kept: base_status({ active: true, commands: [command(1, 'make', 65), command(2, 'npm test', 5)] }),
        now: base_status({ active: true, commands: [command(7, 'make', 4000), command(8, 'npm test', 12)] }),
        tick: { commands: [command(7, 'make', 4001), command(8, 'npm test', 13)] },
      },
    ];
    const clocks = async (p) => ({
      value: await text(p, '.hero-value'),
      sub: await text(p, '.hero-sub'),
      times: await p.page.locator('.command-time').allInnerTexts(),
      spoken: await spoken(p),
    });
    for (const { name, kept, now, tick } of cases) {
      const p = await open_kept(now, await kept_view(kept));
      try {
        if (tick) {
          const before = await clocks(p);
          await p.publish(tick);
          await eventually(async () => JSON.stringify(await clocks(p)) !== JSON.stringify(before), {
            message: `${name}: the kept view's clocks move`,
          });
        }
        assert.equal(p.rest_was_asked(), false, `${name}: a view only looked at loads nothing more`);
        assert.deepEqual(await p.calls('resize_popover'), [], name);

        // The pointer over the card's text is a use, and changes nothing on the screen.
        await p.page.locator('.hero-value').hover();
        await p.rest_asked();
        const early = await clocks(p);
        const before = await p.page.screenshot();
        p.release_rest();
        await p.nth_call('resize_popover');
        assert.deepEqual(await clocks(p), early, `${name}: the clocks of the page's own status`);
        const after = await p.page.screenshot();
        assert.ok(before.equals(after), `${name}: the rendered view draws what the kept one drew`);
        assert.deepEqual(await p.page.evaluate(() => window.__csp_violations), [], name);
        assert.deepEqual(p.errors, [], name);
      } finally {
        await p.close();
      }
    }
  });

  it("says the bar's value in the page's number format, from the texts kept with the view when they are in its language", async () => {
    // Counts the number formats the page makes: the kept texts spare it the one it would make itself.
    const count_number_formats = () => {
      window.__number_formats = 0;
      const count = () => (window.__number_formats += 1);
      Intl.NumberFormat = new Proxy(Intl.NumberFormat, {
        construct: (made, args) => (count(), Reflect.construct(made, args)),
        apply: (made, self, args) => (count(), Reflect.apply(made, self, args)),
      });
    };
    const in_language = (locale) => new Intl.NumberFormat(locale, { style: 'percent' }).format(0.5);
    const cases = [
      { kept_in: 'en-US', shown_in: 'en-US', formats: 0 },
      { kept_in: 'de-DE', shown_in: 'de-DE', formats: 0 },
      { kept_in: 'de-DE', shown_in: 'en-US', formats: 1 },
      { kept_in: 'en-US', shown_in: 'fr-FR', formats: 1 },
      // Texts that are not one for each whole percent are not taken.
      { kept_in: 'en-US', shown_in: 'en-US', texts: '["50%"]', formats: 1 },
      { kept_in: 'en-US', shown_in: 'en-US', texts: 'not a list', formats: 1 },
    ];
    assert.notEqual(in_language('de-DE'), in_language('en-US'), 'the languages say a percent apart');
    for (const { kept_in, shown_in, texts, formats } of cases) {
      const name = `kept in ${kept_in}, shown in ${shown_in}${texts ? `, texts ${texts}` : ''}`;
      const kept = await kept_view(timed(3000, ENDS), { locale: kept_in });
      assert.match(kept.view.html, /data-kept-percents="[^"]+"/, name);
      if (texts) kept.view.html = kept.view.html.replace(/data-kept-percents="[^"]*"/, `data-kept-percents="${texts.replaceAll('"', '&quot;')}"`);
      const p = await open_kept(timed(1800, ENDS), kept, { locale: shown_in, before_page: count_number_formats });
      try {
        assert.equal(await spoken(p), in_language(shown_in), name);
        assert.equal(await p.page.evaluate(() => window.__number_formats), formats, `${name}: number formats made`);
        assert.equal(await p.page.locator('[data-kept-percents], [data-kept-language]').count(), 0, `${name}: no kept texts in the view`);
        assert.equal(p.rest_was_asked(), false, name);
      } finally {
        await p.close();
      }
    }
  });

  it('that is used before the rest has rendered does the click and keeps the focus on the rendered view', async () => {
    const kept = await kept_view(timed(3000, ENDS));

    const clicked = await open_kept(timed(1800, ENDS), kept);
    try {
      await clicked.page.getByRole('button', { name: '2 hours', exact: true }).click();
      await clicked.rest_asked();
      assert.deepEqual(await clicked.calls('command'), [], 'the kept view sends nothing itself');
      clicked.release_rest();
      const sent = await clicked.nth_call('command');
      assert.equal(sent.args.request.cmd, 'on');
      await eventually(async () => (await text(clicked, '.hero-value')) === '2:00:00', { message: 'the new session' });
      assert.equal((await clicked.calls('command')).length, 1, 'one click, one command');
    } finally {
      await clicked.close();
    }

    const focused = await open_kept(timed(1800, ENDS), kept);
    try {
      await focused.page.keyboard.press('Tab');
      const name = () =>
        focused.page.evaluate(() => {
          const active = document.activeElement;
          return active && active !== document.body ? `${active.tagName} ${active.getAttribute('aria-label') ?? active.textContent}` : null;
        });
      const first = await name();
      assert.ok(first, 'the kept view takes the focus');
      await focused.rest_asked();
      focused.release_rest();
      await focused.nth_call('resize_popover');
      await eventually(async () => (await name()) === first, { message: 'the focus on the rendered control' });
      assert.ok(await focused.page.evaluate(() => document.getElementById('root').contains(document.activeElement)));
    } finally {
      await focused.close();
    }
  });

  it('loads the rest for a status it does not show, a question, or a window it does not fit', async () => {
    const kept = await kept_view(timed(3000, ENDS));
    const cases = [
      {
        name: 'the session ends',
        act: (p) => p.publish({ active: false, session: false, remainingSeconds: null, totalSeconds: null, endsAt: null }),
        shows: (p) => p.page.getByText('Off', { exact: true }).first().waitFor(),
      },
      {
        name: 'a request to ask before turning off',
        status: base_status({ active: true, commands: [command(1, 'make', 65)] }),
        own_view: true,
        act: (p) => p.emit('confirm-off'),
        shows: (p) => p.page.getByRole('alertdialog', { name: 'Turn off' }).waitFor(),
      },
      { name: 'a taller window', height: kept.height + 40, act: async () => {}, shows: async () => {} },
    ];
    for (const { name, status = timed(1800, ENDS), own_view, act, shows, height } of cases) {
      const view = own_view ? await kept_view(status) : kept;
      const p = await open_kept(status, { ...view, height: height ?? view.height });
      try {
        await act(p);
        await p.rest_asked();
        p.release_rest();
        await p.nth_call('resize_popover');
        await shows(p);
        assert.deepEqual(p.errors, [], name);
      } finally {
        await p.close();
      }
    }
  });

  it('of another status, another build or with markup not its own is not shown', async () => {
    const { view } = await kept_view(timed(3000, ENDS));
    const cases = [
      { name: 'another status', status: base_status(), view },
      { name: 'another build', status: timed(1800, ENDS), view: { ...view, key: view.key.replace('.js', '.old.js') } },
      { name: 'a handler', view: { ...view, html: view.html.replace('<header', '<img src="x" onerror="window.__ran=1"><header') } },
      { name: 'a style that loads', view: { ...view, html: view.html.replace('data-kept-style="', 'data-kept-style="background: url(x); ') } },
      { name: 'no card', view: { ...view, html: '<div>Vigilwright</div>' } },
      { name: 'not a view', view: { key: 5, html: null } },
    ];
    assert.ok(view.html.includes('data-kept-style="'), 'the bar keeps a style');
    for (const { name, status = timed(1800, ENDS), view: kept } of cases) {
      const p = await open_page(env, { status, first_view: kept, hold_rest: true, wait: false });
      try {
        await p.nth_call('first_view');
        await p.nth_call('get_status');
        // The first script is done once it has asked for the rest of the page; nothing of the kept
        // view is in the page then.
        await p.rest_asked();
        assert.equal(await root_html(p), '', name);
        p.release_rest();
        await p.page.getByRole('main', { name: 'Vigilwright' }).waitFor();
        assert.equal(await p.page.evaluate(() => window.__ran ?? null), null, name);
      } finally {
        await p.close();
      }
    }
  });

  it('is kept only while the page shows nothing of its own, and not on the first run', async () => {
    const p = await open_page(env, { status: timed(3000, ENDS) });
    try {
      const first = await eventually(() => p.first_view(), { message: 'a kept view' });
      await p.page.getByRole('button', { name: /^Settings/ }).click();
      await p.page.getByText('Keep display awake').waitFor();
      await p.page.getByRole('button', { name: '2 hours' }).click();
      await eventually(async () => (await text(p, '.hero-value')) === '2:00:00', { message: 'the new session' });
      await hide(p);
      assert.deepEqual(await p.first_view(), first, 'the open settings are not kept');
      await p.page.getByRole('button', { name: /^Settings/ }).click();
      await p.page.getByText('Keep display awake').waitFor({ state: 'hidden' });
      await hide(p);
      await eventually(async () => (await p.first_view()).key !== first.key, { message: 'the new view kept' });
    } finally {
      await p.close();
    }

    const fresh = await open_page(env, { status: base_status({}, { signup: 'ask' }) });
    try {
      await fresh.page.getByRole('button', { name: 'No thanks' }).waitFor();
      assert.deepEqual(await fresh.calls('keep_first_view'), []);
    } finally {
      await fresh.close();
    }
  });
});
