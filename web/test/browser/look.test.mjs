// The look: light and dark tokens, the platform tokens, and long texts that must not widen the
// popover.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { APP_INFO, base_status, command, eventually, open_page, page_env } from './harness.mjs';

const env = page_env();

const requests_of = async (p) => (await p.calls('command')).map((c) => c.args.request);

const style_of = (locator, ...props) =>
  locator.evaluate((e, names) => {
    const s = getComputedStyle(e);
    return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n)]));
  }, props);

describe('look', () => {
  it('follows the system appearance at once, without a reload', async () => {
    const p = await open_page(env, { status: base_status({ active: true, session: true, forever: true }) }, { colorScheme: 'light' });
    try {
      const { page } = p;
      const main = page.locator('main');
      const value = page.locator('.hero-value');
      assert.deepEqual(await style_of(main, 'background-color', 'color'), {
        'background-color': 'rgb(245, 245, 247)',
        color: 'rgb(29, 29, 31)',
      });
      assert.equal((await style_of(value, 'color')).color, 'rgb(179, 95, 0)');
      await page.evaluate(() => (window.__same_document = true));
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.deepEqual(await style_of(main, 'background-color', 'color'), {
        'background-color': 'rgb(38, 38, 40)',
        color: 'rgb(242, 242, 247)',
      });
      assert.equal((await style_of(value, 'color')).color, 'rgb(255, 179, 64)');
      assert.equal(await page.evaluate(() => window.__same_document), true);
      assert.deepEqual(await style_of(page.locator('body'), 'background-color'), { 'background-color': 'rgba(0, 0, 0, 0)' });
    } finally {
      await p.close();
    }
  });

  it("takes the host's word on the appearance over the browser's, and follows its changes live", async () => {
    const card = async (page) => (await style_of(page.locator('main'), 'background-color'))['background-color'];
    const p = await open_page(env, { info: { ...APP_INFO, appearance: 'dark' } }, { colorScheme: 'light' });
    try {
      const { page } = p;
      assert.equal(await card(page), 'rgb(38, 38, 40)');
      await page.evaluate(() => (window.__same_document = true));
      // The browser's own preference no longer decides once the host has said.
      await page.emulateMedia({ colorScheme: 'dark' });
      await p.emit('appearance', 'light');
      await eventually(async () => (await card(page)) === 'rgb(245, 245, 247)', { message: 'light after the event' });
      assert.equal((await style_of(page.locator('main'), 'color')).color, 'rgb(29, 29, 31)');
      await p.emit('appearance', 'dark');
      await eventually(async () => (await card(page)) === 'rgb(38, 38, 40)', { message: 'dark after the event' });
      assert.equal(await page.evaluate(() => window.__same_document), true);
      // A payload that is neither changes nothing.
      await p.emit('appearance', 'sepia');
      assert.equal(await card(page), 'rgb(38, 38, 40)');
    } finally {
      await p.close();
    }
  });

  it('on linux uses the neutral set with its own fonts; on windows its own corners and the outlined switch', async () => {
    const fonts = async (page) => ({
      text: (await style_of(page.locator('main'), 'font-family'))['font-family'],
      mono: await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--mono').trim()),
    });
    const linux = await open_page(env);
    try {
      const { page } = linux;
      assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), 'linux');
      assert.equal((await style_of(page.locator('main'), 'border-top-left-radius'))['border-top-left-radius'], '14px');
      assert.equal((await style_of(page.getByRole('button', { name: '2 hours' }), 'border-top-left-radius'))['border-top-left-radius'], '8px');
      assert.deepEqual(await fonts(page), { text: 'sans-serif', mono: '"Cascadia Mono", monospace' });
      const hero = await page.getByRole('switch', { name: 'Keep awake' }).boundingBox();
      assert.deepEqual([hero.width, hero.height], [46, 28]);
    } finally {
      await linux.close();
    }
    const other = await open_page(env, { info: { ...APP_INFO, platform: 'macos' } });
    try {
      assert.deepEqual(await fonts(other.page), {
        text: '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Helvetica Neue", sans-serif',
        mono: 'ui-monospace, "SF Mono", "Cascadia Mono", Menlo, monospace',
      });
    } finally {
      await other.close();
    }
    const windows = await open_page(env, { info: { ...APP_INFO, platform: 'windows' } });
    try {
      const { page } = windows;
      assert.equal((await style_of(page.locator('main'), 'border-top-left-radius'))['border-top-left-radius'], '8px');
      assert.equal((await style_of(page.getByRole('button', { name: '2 hours' }), 'border-top-left-radius'))['border-top-left-radius'], '4px');
      const hero = page.getByRole('switch', { name: 'Keep awake' });
      const box = await hero.boundingBox();
      assert.deepEqual([box.width, box.height], [44, 22]);
      // Chromium snaps computed border widths to whole pixels, so read the declared outline.
      const declared = await page.evaluate(() =>
        [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .find((rule) => rule.selectorText === ':root[data-platform="windows"] .switch-hero')?.style.border,
      );
      assert.match(declared, /^1\.5px solid var\(--secondary\)$/);
    } finally {
      await windows.close();
    }
  });

  it('controls have their sizes', async () => {
    const p = await open_page(env, { status: base_status({}, { signup: 'ask' }) });
    try {
      const { page } = p;
      const size = async (locator) => {
        const box = await locator.boundingBox();
        return [box.width, box.height];
      };
      const form = page.getByRole('form', { name: 'Product emails' });
      assert.equal((await size(form.getByRole('textbox', { name: 'Name' })))[1], 26);
      assert.equal((await size(form.getByRole('button', { name: 'Sign up' })))[1], 28);
      assert.equal((await size(form.getByRole('button', { name: 'No thanks' })))[1], 28);
      assert.equal((await size(page.getByRole('button', { name: '2 hours' })))[1], 32);
      await page.getByRole('button', { name: /^Settings/ }).click();
      assert.deepEqual(await size(page.locator('#hotkey')), [110, 26]);
      assert.deepEqual(await size(page.getByRole('switch', { name: 'Stop on battery' })), [32, 19]);
      // An invalid field carries the danger ring.
      await form.getByRole('button', { name: 'Sign up' }).click();
      assert.match((await style_of(form.getByRole('textbox', { name: 'Email' }), 'box-shadow'))['box-shadow'], /^rgb\(196, 0, 26\) 0px 0px 0px 2px$/);
    } finally {
      await p.close();
    }
  });

  it('long command names and folders are cut and never widen the popover', async () => {
    const long = 'npm run build:everything -- --with-a-very-long-list-of-flags --and-more-flags-still';
    const status = base_status({
      active: true,
      commands: [command(1, long, 59, `/home/ada/${'deeply/nested/'.repeat(8)}project`)],
    });
    const p = await open_page(env, { status });
    try {
      const { page } = p;
      assert.equal((await page.locator('main').boundingBox()).width, 300);
      for (const selector of ['.command-name', '.command-cwd']) {
        const m = await page.locator(selector).evaluate((e) => ({
          overflow: getComputedStyle(e).textOverflow,
          cut: e.scrollWidth > e.clientWidth,
        }));
        assert.deepEqual(m, { overflow: 'ellipsis', cut: true });
      }
      assert.equal(await page.locator('.command-time').innerText(), '0:59');
    } finally {
      await p.close();
    }
  });

  it('content taller than the window scrolls inside the card and the error line stays in sight', async () => {
    // The first run with the settings open: taller than the 720-pixel window the host allows.
    const p = await open_page(env, { status: base_status({}, { signup: 'ask' }) });
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      const main = page.locator('main');
      // The page still asks for its whole height; the host clamps it.
      const asked = async () => (await p.calls('resize_popover')).at(-1).args.height;
      await eventually(async () => (await asked()) > 720, { message: 'a height above 720' });
      assert.equal((await main.boundingBox()).height, 720, 'the card fits the window');

      const in_sight = (locator) =>
        locator.evaluate((e) => {
          const r = e.getBoundingClientRect();
          const x = r.left + r.width / 2;
          const y = r.top + r.height / 2;
          const on_top = document.elementFromPoint(x, y);
          return r.top >= 0 && r.bottom <= innerHeight && (on_top === e || e.contains(on_top));
        });
      const quit = page.getByRole('button', { name: 'Quit', exact: true });
      assert.equal(await in_sight(quit), false, 'Quit starts below the fold');

      // The wheel over the card scrolls it until the footer is reached.
      await page.mouse.move(150, 300);
      await page.mouse.wheel(0, 2000);
      await eventually(() => main.evaluate((e) => e.scrollTop > 0), { message: 'the card scrolled' });
      await eventually(() => in_sight(quit), { message: 'Quit in sight' });
      await quit.click();
      await eventually(async () => (await requests_of(p)).some((r) => r.cmd === 'quit'), { message: 'quit sent' });

      // Back at the top, a refusal of a switch near the top shows its error line in sight, over the
      // content beneath it, and the switch has not moved away from under the pointer.
      await main.evaluate((e) => e.scrollTo(0, 0));
      const display = page.getByRole('switch', { name: 'Keep display awake' });
      const before = await display.boundingBox();
      await p.refuse_next('command', 'Could not change the setting.');
      await display.click();
      const error_line = page.locator('p.error-line');
      await error_line.waitFor();
      assert.equal(await error_line.innerText(), 'Could not change the setting.');
      assert.equal(await in_sight(error_line), true, 'the error line is in sight');
      assert.deepEqual(await display.boundingBox(), before);
    } finally {
      await p.close();
    }
  });
  it('the error line wraps a long word of the real logind error inside its box', async () => {
    const text =
      'Could not keep the computer awake: system: The name org.freedesktop.login1 was not provided by any ' +
      '.service files (org.freedesktop.DBus.Error.ServiceUnknown)';
    const p = await open_page(env, { refuse: [{ cmd: 'command', text }] });
    try {
      const { page } = p;
      await page.getByRole('switch', { name: 'Keep awake' }).click();
      const error_line = page.locator('p.error-line');
      await error_line.waitFor();
      assert.equal(await error_line.innerText(), text);
      assert.equal((await page.locator('main').boundingBox()).width, 300);
      // Every line box of the text lies inside the red box's padding edge, and nothing scrolls
      // sideways within it or the card.
      const m = await error_line.evaluate((e) => {
        const box = e.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(e);
        const lines = [...range.getClientRects()];
        const style = getComputedStyle(e);
        const left = box.left + parseFloat(style.paddingLeft);
        const right = box.right - parseFloat(style.paddingRight);
        const main = document.querySelector('main');
        return {
          lines: lines.length,
          outside: lines.filter((r) => r.left < left - 0.5 || r.right > right + 0.5).length,
          box_inside_main: box.left >= main.getBoundingClientRect().left && box.right <= main.getBoundingClientRect().right,
          scrolls: e.scrollWidth > e.clientWidth || main.scrollWidth > main.clientWidth,
        };
      });
      assert.ok(m.lines > 1, 'the text wraps');
      assert.deepEqual({ ...m, lines: undefined }, { lines: undefined, outside: 0, box_inside_main: true, scrolls: false });
    } finally {
      await p.close();
    }
  });
});
