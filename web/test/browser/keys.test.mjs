// Keys: Escape hides the popover except in form fields, with a modifier, or while the hotkey
// recorder records; the recorder names keys by their position.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { base_status, eventually, open_page, page_env } from './harness.mjs';

const env = page_env();

const hides = async (p) => (await p.calls('hide_popover')).length;
const hotkey_requests = async (p) =>
  (await p.calls('command')).map((c) => c.args.request).filter((r) => r.cmd === 'set' && r.key === 'hotkey');

// A key press that nothing answers leaves no trace; give the page a moment before looking.
const settle = (p) => p.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 30))));

describe('Escape', () => {
  it('hides the popover from anywhere outside form fields, without waiting for the answer', async () => {
    const p = await open_page(env, { manual: ['hide_popover'] });
    try {
      await p.page.keyboard.press('Escape');
      await p.nth_call('hide_popover');
      // A focused button or switch is no form field.
      await p.page.getByRole('button', { name: '2 hours' }).focus();
      await p.page.keyboard.press('Escape');
      await p.nth_call('hide_popover', 2);
      await p.page.getByRole('switch', { name: 'Keep awake' }).focus();
      await p.page.keyboard.press('Escape');
      await p.nth_call('hide_popover', 3);
      assert.deepEqual((await p.calls('hide_popover')).map((c) => c.args), [{}, {}, {}]);
    } finally {
      await p.close();
    }
  });

  it('hides on the release of a press the page took itself, and a press forgotten on blur hides nothing', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      // Hidden on the release: a window hidden during the press would leave the web view's handling
      // of it unfinished.
      await page.keyboard.down('Escape');
      await settle(p);
      assert.equal(await hides(p), 0);
      await page.keyboard.up('Escape');
      await p.nth_call('hide_popover');
      // The page lost the focus while the key was down: its release is no Escape of this page's.
      await page.keyboard.down('Escape');
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await page.keyboard.up('Escape');
      // A release whose press went to another window.
      await page.evaluate(() =>
        document.body.dispatchEvent(new KeyboardEvent('keyup', { key: 'Escape', code: 'Escape', bubbles: true })),
      );
      await settle(p);
      assert.equal(await hides(p), 1);
      // And the next whole press hides again.
      await page.keyboard.press('Escape');
      await p.nth_call('hide_popover', 2);
    } finally {
      await p.close();
    }
  });

  it('with a modifier held it does nothing', async () => {
    const p = await open_page(env);
    try {
      for (const combo of ['Shift+Escape', 'Control+Escape', 'Alt+Escape']) await p.page.keyboard.press(combo);
      await settle(p);
      assert.equal(await hides(p), 0);
    } finally {
      await p.close();
    }
  });

  it('in the sign-up form fields it does nothing', async () => {
    const p = await open_page(env, { status: base_status({}, { signup: 'ask' }) });
    try {
      const form = p.page.getByRole('form', { name: 'Product emails' });
      for (const field of [form.getByRole('textbox', { name: 'Name' }), form.getByRole('textbox', { name: 'Email' }), form.getByRole('checkbox')]) {
        await field.focus();
        await p.page.keyboard.press('Escape');
      }
      await settle(p);
      assert.equal(await hides(p), 0);
      await form.getByRole('button', { name: 'Sign up' }).focus();
      await p.page.keyboard.press('Escape');
      await p.nth_call('hide_popover');
    } finally {
      await p.close();
    }
  });

  it('while the recorder records it ends the recording and does not hide', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      const recorder = page.locator('#hotkey');
      await recorder.click();
      assert.equal(await recorder.innerText(), 'Press keys…');
      assert.equal(await recorder.getAttribute('aria-label'), 'Press a shortcut');
      assert.equal(await recorder.getAttribute('data-recording'), '');
      await page.keyboard.down('Shift');
      assert.equal(await recorder.innerText(), 'Shift+…');
      await page.keyboard.press('Escape');
      await page.keyboard.up('Shift');
      await eventually(async () => (await recorder.getAttribute('data-recording')) === null, { message: 'recording ended' });
      assert.equal(await recorder.innerText(), 'Ctrl+Alt+C');
      assert.equal(await recorder.getAttribute('aria-label'), 'Hotkey Ctrl+Alt+C');
      await settle(p);
      assert.equal(await hides(p), 0);
      assert.deepEqual(await hotkey_requests(p), []);
      // Once the recording is over, Escape hides again.
      await page.keyboard.press('Escape');
      await p.nth_call('hide_popover');
    } finally {
      await p.close();
    }
  });
});

describe('hotkey recorder', () => {
  const cases = [
    ['Ctrl, Alt, C', ['Control', 'Alt', 'KeyC'], 'Ctrl+Alt+C'],
    ['Alt, Ctrl, C', ['Alt', 'Control', 'KeyC'], 'Ctrl+Alt+C'],
    ['Super and Space', ['Meta', 'Space'], 'Super+Space'],
    ['Shift and the digit 1', ['Shift', 'Digit1'], 'Shift+1'],
    ['Ctrl, Shift and F5', ['Control', 'Shift', 'F5'], 'Ctrl+Shift+F5'],
    ['Ctrl and the arrow up', ['Control', 'ArrowUp'], 'Ctrl+Arrowup'],
    ['Alt and the keypad 7', ['Alt', 'Numpad7'], 'Alt+7'],
  ];

  for (const [name, keys, sent] of cases) {
    it(`${name} sends ${sent}`, async () => {
      const p = await open_page(env);
      try {
        const { page } = p;
        await page.getByRole('button', { name: /^Settings/ }).click();
        const recorder = page.locator('#hotkey');
        await recorder.click();
        for (const key of keys) await page.keyboard.down(key);
        for (const key of [...keys].reverse()) await page.keyboard.up(key);
        await eventually(async () => (await hotkey_requests(p)).length === 1, { message: 'hotkey request' });
        assert.deepEqual(await hotkey_requests(p), [{ cmd: 'set', key: 'hotkey', value: sent }]);
        await eventually(async () => (await recorder.innerText()) === sent, { message: 'the host accepted it' });
        await settle(p);
        // Releasing the keys neither starts a new recording nor hides the popover.
        assert.equal(await recorder.getAttribute('data-recording'), null);
        assert.equal(await page.locator('footer').innerText(), `${sent} toggles\nQuit`);
      } finally {
        await p.close();
      }
    });
  }

  it('modifiers show while they are held; a second click or leaving the button ends without a change', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      const recorder = page.locator('#hotkey');
      await recorder.click();
      await page.keyboard.down('Alt');
      await page.keyboard.down('Control');
      assert.equal(await recorder.innerText(), 'Ctrl+Alt+…');
      await page.keyboard.up('Control');
      await page.keyboard.up('Alt');
      assert.equal(await recorder.innerText(), 'Ctrl+Alt+…', 'a released key stays recorded');
      await recorder.click();
      assert.equal(await recorder.getAttribute('data-recording'), null);

      await recorder.click();
      await page.keyboard.down('Shift');
      await page.getByRole('button', { name: '2 hours' }).focus();
      await page.keyboard.up('Shift');
      assert.equal(await recorder.getAttribute('data-recording'), null);
      assert.equal(await recorder.innerText(), 'Ctrl+Alt+C');
      assert.deepEqual(await hotkey_requests(p), []);
    } finally {
      await p.close();
    }
  });

  it('keys during a recording do not reach the page', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      await page.evaluate(() => {
        window.__seen = [];
        document.addEventListener('keydown', (e) => window.__seen.push(e.code));
      });
      await page.locator('#hotkey').click();
      await page.keyboard.down('Control');
      await page.keyboard.press('KeyQ');
      await page.keyboard.up('Control');
      await eventually(async () => (await hotkey_requests(p)).length === 1);
      assert.deepEqual(await page.evaluate(() => window.__seen), []);
    } finally {
      await p.close();
    }
  });
});
