// The two optional cards: the update banner and the sign-up form.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { APP_INFO, base_status, eventually, open_page, page_env } from './harness.mjs';

const env = page_env();

const update = (patch = {}) => ({
  version: '0.4.0',
  notes: null,
  dismissed: false,
  ready: false,
  installing: false,
  progress: null,
  error: null,
  ...patch,
});

const buttons_in = (locator) => locator.getByRole('button').evaluateAll((els) => els.map((e) => e.textContent));

describe('update banner', () => {
  const cases = [
    { name: 'available', update: update(), title: 'Vigilwright 0.4.0 is available', buttons: ['What’s new', 'Later', 'Update'] },
    {
      name: 'ready with automatic updates off',
      update: update({ ready: true }),
      title: 'Vigilwright 0.4.0 is available',
      buttons: ['What’s new', 'Later', 'Update'],
    },
    {
      name: 'ready with automatic updates on',
      update: update({ ready: true }),
      settings: { installUpdates: true },
      title: 'Vigilwright 0.4.0 is ready',
      buttons: ['What’s new', 'Later', 'Restart to Update'],
    },
    {
      name: 'downloading at 42 percent',
      update: update({ installing: true, progress: 42 }),
      title: 'Vigilwright 0.4.0 is available',
      line: 'Downloading… 42%',
      progress: '42',
      buttons: ['What’s new'],
    },
    {
      name: 'installing without progress',
      update: update({ installing: true }),
      title: 'Vigilwright 0.4.0 is available',
      line: 'Installing…',
      buttons: ['What’s new'],
    },
    {
      name: 'failed',
      update: update({ error: 'The download could not be verified.' }),
      title: 'Vigilwright 0.4.0 is available',
      error: 'The download could not be verified.',
      buttons: ['What’s new', 'Later', 'Retry'],
    },
    { name: 'dismissed', update: update({ dismissed: true }), hidden: true },
    {
      name: 'dismissed, then failing',
      update: update({ dismissed: true, error: 'Disk full.' }),
      title: 'Vigilwright 0.4.0 is available',
      error: 'Disk full.',
      buttons: ['What’s new', 'Later', 'Retry'],
    },
    {
      name: 'dismissed, then installing',
      update: update({ dismissed: true, installing: true, progress: 5 }),
      title: 'Vigilwright 0.4.0 is available',
      line: 'Downloading… 5%',
      progress: '5',
      buttons: ['What’s new'],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const p = await open_page(env, { status: base_status({ update: c.update }, c.settings ?? {}) });
      try {
        const banner = p.page.getByRole('region', { name: 'Update' });
        if (c.hidden) {
          assert.equal(await banner.count(), 0);
          return;
        }
        assert.equal(await banner.locator('.banner-title').innerText(), c.title);
        assert.deepEqual(await buttons_in(banner), c.buttons);
        const status_line = banner.getByRole('status');
        assert.equal(await status_line.count(), c.line ? 1 : 0);
        if (c.line) assert.equal(await status_line.innerText(), c.line);
        const bar = banner.getByRole('progressbar', { name: 'Download progress' });
        assert.equal(await bar.count(), c.progress ? 1 : 0);
        if (c.progress) assert.equal(await bar.getAttribute('aria-valuenow'), c.progress);
        const alert = banner.getByRole('alert');
        assert.equal(await alert.count(), c.error ? 1 : 0);
        if (c.error) assert.equal(await alert.innerText(), c.error);
      } finally {
        await p.close();
      }
    });
  }

  it('Later, Update and What’s new without notes ask the host; the banner follows its status', async () => {
    const p = await open_page(env, { status: base_status({ update: update() }), manual: ['open_whats_new'] });
    try {
      const banner = p.page.getByRole('region', { name: 'Update' });
      await banner.getByRole('button', { name: 'What’s new' }).click();
      const whats_new = await p.nth_call('open_whats_new');
      await p.reject(whats_new.id, 'Could not open https://example.invalid: no browser');
      assert.equal(await banner.getByRole('button', { name: 'What’s new' }).getAttribute('aria-expanded'), null);
      await banner.getByRole('button', { name: 'Update' }).click();
      await p.nth_call('install_update');
      await banner.getByRole('button', { name: 'Later' }).click();
      const dismiss = await p.nth_call('dismiss_update');
      assert.deepEqual(dismiss.args, { version: '0.4.0' });
      // The banner stays until the host's status says the version is dismissed.
      assert.equal(await banner.count(), 1);
      await p.publish({ update: update({ dismissed: true }) });
      await banner.waitFor({ state: 'detached' });
      // An install error for the same version brings it back with "Retry".
      await p.publish({ update: update({ dismissed: true, error: 'Disk full.' }) });
      await banner.getByRole('button', { name: 'Retry' }).waitFor();
      assert.equal(await p.page.locator('p.error-line').count(), 0, 'banner failures are not on the error line');
    } finally {
      await p.close();
    }
  });

  it('What’s new shows and hides the notes, which scroll beyond 160 pixels', async () => {
    const notes = Array.from({ length: 40 }, (_, i) => `- change number ${i + 1}`).join('\n');
    const p = await open_page(env, { status: base_status({ update: update({ notes }) }) });
    try {
      const banner = p.page.getByRole('region', { name: 'Update' });
      const toggle = banner.getByRole('button', { name: 'What’s new' });
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      await toggle.click();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      const box = banner.locator('.banner-notes');
      const metrics = await box.evaluate((e) => ({ height: e.clientHeight, scroll: e.scrollHeight, text: e.innerText }));
      assert.equal(metrics.height, 160);
      assert.ok(metrics.scroll > 160);
      assert.equal(metrics.text.split('\n')[1], '- change number 2', 'line breaks kept');
      assert.deepEqual(await p.calls('open_whats_new'), []);
      await toggle.click();
      assert.equal(await box.count(), 0);
    } finally {
      await p.close();
    }
  });
});

describe('sign-up form', () => {
  const ask = base_status({}, { signup: 'ask' });
  const form_of = (p) => p.page.getByRole('form', { name: 'Product emails' });
  const sign_ups = (p) => p.calls('sign_up');
  const requests = async (p) => (await p.calls('command')).map((c) => c.args.request);

  it('first run: validation, trimmed values, and the form goes once signed up', async () => {
    const p = await open_page(env, { status: ask, manual: ['sign_up'] });
    try {
      const { page } = p;
      const form = form_of(p);
      const name = form.getByRole('textbox', { name: 'Name' });
      const email = form.getByRole('textbox', { name: 'Email' });
      await form.getByRole('button', { name: 'Sign up' }).click();
      assert.deepEqual(await form.getByRole('alert').allInnerTexts(), [
        'Enter your name.',
        'Enter a valid email address.',
        'Tick the box to sign up.',
      ]);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'name');
      assert.equal(await name.getAttribute('aria-invalid'), 'true');
      assert.equal(await name.getAttribute('aria-describedby'), 'signup-name-error');
      assert.equal(await page.locator('#signup-email-error').innerText(), 'Enter a valid email address.');
      assert.deepEqual(await sign_ups(p), []);

      // After the first submit each message follows its field.
      await name.fill('  Ada Lovelace  ');
      await page.locator('#signup-name-error').waitFor({ state: 'detached' });
      await email.fill('ada@example.c');
      assert.equal(await page.locator('#signup-email-error').innerText(), 'Enter a valid email address.');
      await email.fill('ada@example.com ');
      await page.locator('#signup-email-error').waitFor({ state: 'detached' });
      await form.getByRole('checkbox', { name: 'Email me product updates and help about Vigilwright.' }).check();
      await page.locator('#signup-consent-error').waitFor({ state: 'detached' });

      await form.getByRole('button', { name: 'Sign up' }).click();
      const call = await p.nth_call('sign_up');
      assert.deepEqual(call.args, {
        name: 'Ada Lovelace',
        email: 'ada@example.com',
        consentText:
          'Get product updates and help from Brackenfold. Optional. We email you only about Vigilwright and you can unsubscribe anytime. Email me product updates and help about Vigilwright.',
      });
      assert.equal(await form.getByRole('button', { name: 'Sign up' }).isDisabled(), true, 'disabled while sending');
      await p.answer(call.id);
      await form.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: /^Settings/ }).click();
      await page.getByText('Product emails: signed up').waitFor();
      await page.getByRole('button', { name: 'Change…' }).waitFor();
    } finally {
      await p.close();
    }
  });

  it('a failed sign-up keeps the values and shows the text in the form', async () => {
    const p = await open_page(env, { status: ask, manual: ['sign_up'] });
    try {
      const form = form_of(p);
      await form.getByRole('textbox', { name: 'Name' }).fill('Ada');
      await form.getByRole('textbox', { name: 'Email' }).fill('ada@example.com');
      await form.getByRole('checkbox').check();
      await form.getByRole('button', { name: 'Sign up' }).click();
      await p.reject((await p.nth_call('sign_up')).id, 'Could not sign up. Check your connection and try again.');
      await form.getByRole('alert').waitFor();
      assert.equal(await form.getByRole('alert').innerText(), 'Could not sign up. Check your connection and try again.');
      assert.equal(await form.getByRole('textbox', { name: 'Name' }).inputValue(), 'Ada');
      assert.equal(await form.getByRole('button', { name: 'Sign up' }).isEnabled(), true);
      assert.equal(await p.page.locator('p.error-line').count(), 0);

      // The next submit clears the text before it sends again.
      await form.getByRole('button', { name: 'Sign up' }).click();
      await p.nth_call('sign_up', 2);
      assert.equal(await form.getByRole('alert').count(), 0);
    } finally {
      await p.close();
    }
  });

  it('first run offers automatic updates in the direct edition; "No thanks" sends the skipped state', async () => {
    const p = await open_page(env, { status: ask });
    try {
      const form = form_of(p);
      const row = form.getByRole('switch', { name: 'Install updates automatically' });
      assert.equal(await row.getAttribute('aria-checked'), 'false');
      await row.click();
      await eventually(async () => (await row.getAttribute('aria-checked')) === 'true');
      await form.getByRole('button', { name: 'No thanks' }).click();
      await form.waitFor({ state: 'detached' });
      assert.deepEqual(await requests(p), [
        { cmd: 'set', key: 'update', value: 'on' },
        { cmd: 'set', key: 'signup', value: 'skipped' },
      ]);
    } finally {
      await p.close();
    }
  });

  it('a refused "No thanks" shows on the error line and the form stays', async () => {
    const p = await open_page(env, { status: ask });
    try {
      await p.refuse_next('command', 'Could not save settings: read-only file system');
      await form_of(p).getByRole('button', { name: 'No thanks' }).click();
      await p.page.locator('p.error-line').waitFor();
      assert.equal(await form_of(p).count(), 1);
      assert.equal(await form_of(p).getByRole('button', { name: 'No thanks' }).count(), 1);
    } finally {
      await p.close();
    }
  });

  it('from the settings: no update row, "Cancel" sends nothing, and a reopened form starts empty', async () => {
    const p = await open_page(env);
    try {
      const { page } = p;
      await page.getByRole('button', { name: /^Settings/ }).click();
      await page.getByRole('button', { name: 'Sign up…' }).click();
      const form = form_of(p);
      await form.waitFor();
      assert.equal(await form.getByRole('switch').count(), 0);
      await form.getByRole('textbox', { name: 'Name' }).fill('Ada');
      await form.getByRole('button', { name: 'Cancel' }).click();
      await form.waitFor({ state: 'detached' });
      assert.deepEqual(await requests(p), []);
      await page.getByRole('button', { name: 'Sign up…' }).click();
      assert.equal(await form.getByRole('textbox', { name: 'Name' }).inputValue(), '');
    } finally {
      await p.close();
    }
  });

  const without_updates = [
    { name: 'the app-store edition', info: { ...APP_INFO, edition: 'app-store' } },
    {
      name: 'a build that cannot verify updates',
      info: {
        ...APP_INFO,
        updatesUnavailable:
          'This build has no update public key, so no downloaded update can be verified and none is installed.',
      },
    },
  ];
  for (const c of without_updates) it(`${c.name} has no automatic-update setting anywhere`, async () => {
    const p = await open_page(env, { status: ask, info: c.info });
    try {
      const { page } = p;
      assert.equal(await form_of(p).getByRole('switch').count(), 0);
      await page.getByRole('button', { name: /^Settings/ }).click();
      const names = await page
        .locator('.settings-body')
        .getByRole('switch')
        .evaluateAll((els) => els.map((e) => document.getElementById(e.getAttribute('aria-labelledby')).textContent));
      assert.deepEqual(names, [
        'Keep display awake',
        'Stop on battery',
        'Turn on at app launch',
        'Notify when time is up',
        'Start at login',
        'Share anonymous usage counts',
      ]);
    } finally {
      await p.close();
    }
  });
});
