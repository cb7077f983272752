// What a status renders: while a session counts down the host sends a status every second. One in
// which only the clocks moved renders nothing (its clocks are told directly); for any other change
// only the parts that show a changed value may render again. Counted in the real browser through
// React's developer-tools hook (see install_render_counter), as render counts, never times.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { base_status, command, open_page, page_env } from './harness.mjs';

const env = page_env();

const timed = (remainingSeconds, patch = {}, settings = {}) =>
  base_status(
    { active: true, session: true, remainingSeconds, totalSeconds: 28_800, endsAt: 1_900_000_000, ...patch },
    settings,
  );

const held = (elapsed) => [command(1, 'cargo build', elapsed), command(2, 'npm test', elapsed + 30)];

// Sends `next` and waits until the page shows the text `shows`; returns the commits since.
async function commits_for(p, next, shows) {
  const before = (await p.commits()).length;
  await p.emit('status', next);
  await p.page.getByText(shows, { exact: true }).waitFor();
  return (await p.commits()).slice(before);
}

describe('renders per status', () => {
  const cases = [
    {
      name: 'a tick of a timed session renders nothing',
      from: timed(20_000),
      to: timed(19_999),
      shows: '5:33:19',
      renders: [],
      view: false,
    },
    {
      name: 'a tick with commands held renders nothing either',
      from: timed(20_000, { commands: held(100) }),
      to: timed(19_999, { commands: held(101) }),
      shows: '5:33:19',
      renders: [],
      view: false,
    },
    {
      name: 'a tick that also ends a command renders the commands',
      from: timed(20_000, { commands: held(100) }),
      to: timed(19_999, { commands: held(101).slice(0, 1) }),
      shows: '5:33:19',
      renders: ['header text', 'bar', 'commands'],
    },
    {
      name: 'a changed setting renders what shows it and leaves the countdown alone',
      from: timed(20_000),
      to: timed(20_000, {}, { hotkey: 'Ctrl+Alt+K' }),
      shows: 'Ctrl+Alt+K toggles',
      renders: ['settings', 'footer'],
    },
    {
      // The desktop holds no key for the hotkey: the footer names none.
      name: 'a hotkey the desktop does not hold renders the footer alone, without a key',
      from: timed(20_000),
      to: timed(20_000, { hotkeyUnbound: 'the desktop did not bind it' }),
      shows: 'Hotkey not bound',
      renders: ['footer'],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const p = await open_page(env, { status: c.from, count_renders: true });
      try {
        assert.ok((await p.commits()).length > 0, 'the hook sees the first render');
        await p.page.getByText('5:33:20', { exact: true }).waitFor();
        const commits = await commits_for(p, c.to, c.shows);
        // The view itself renders for every new status but a tick; every other part only when it
        // shows a change.
        const parts = new Set(commits.flatMap((commit) => commit.parts));
        assert.equal(parts.has('view'), c.view ?? true, 'the view rendered');
        const rendered = [...parts].filter((part) => part !== 'view').sort();
        assert.deepEqual(rendered, [...c.renders].sort());
        assert.equal(p.errors.length, 0, String(p.errors));
      } finally {
        await p.close();
      }
    });
  }

  it('a status equal to the one shown renders nothing, and neither do the ticks after it', async () => {
    const p = await open_page(env, { status: timed(20_000, { commands: held(100) }), count_renders: true });
    try {
      await p.page.getByText('5:33:20', { exact: true }).waitFor();
      const start = (await p.commits()).length;
      await p.emit('status', timed(20_000, { commands: held(100) }));
      for (const [left, shows] of [[19_999, '5:33:19'], [19_998, '5:33:18']]) {
        await p.emit('status', timed(left, { commands: held(20_000 - left + 100) }));
        await p.page.getByText(shows, { exact: true }).waitFor();
      }
      await p.page.getByText('1:42', { exact: true }).waitFor();
      assert.deepEqual((await p.commits()).slice(start), [], 'a commit for a status that changed no more than the clocks');
      // A render after the ticks starts from the time now: opening the settings leaves the clocks.
      await p.page.getByRole('button', { name: /Settings/ }).click();
      await p.page.getByText('Keep display awake').waitFor();
      assert.equal(await p.page.locator('.hero-value').textContent(), '5:33:18');
      assert.deepEqual(await p.page.locator('.command-time').allTextContents(), ['1:42', '2:12']);
      assert.equal(p.errors.length, 0, String(p.errors));
    } finally {
      await p.close();
    }
  });

  it('a tick moves the bar and tells assistive technology its value, as a render does', async () => {
    const p = await open_page(env, { status: timed(14_400), count_renders: true });
    const bar = () =>
      p.page.evaluate(() => {
        const root = document.querySelector('.hero-progress');
        const indicator = document.querySelector('.progress-indicator');
        return { now: root.getAttribute('aria-valuenow'), text: root.getAttribute('aria-valuetext'), transform: indicator.style.transform };
      });
    try {
      await p.page.getByText('4:00:00', { exact: true }).waitFor();
      assert.deepEqual(await bar(), { now: '50', text: '50%', transform: 'scaleX(0.5)' });
      const start = (await p.commits()).length;
      await p.emit('status', timed(7_200));
      await p.page.getByText('2:00:00', { exact: true }).waitFor();
      assert.deepEqual(await bar(), { now: '25', text: '25%', transform: 'scaleX(0.25)' });
      assert.deepEqual((await p.commits()).slice(start), []);
    } finally {
      await p.close();
    }
  });

  it('a tick stays inside the page: no message channel carries its work', async () => {
    // In WebKit a MessageChannel passes through the network process; the page's renders must not
    // wake it. Every channel the page makes, and every message sent on one, is counted.
    const count_channels = () => {
      const Real = window.MessageChannel;
      window.__channels = { made: 0, posted: 0 };
      window.MessageChannel = class extends Real {
        constructor() {
          super();
          window.__channels.made += 1;
          for (const port of [this.port1, this.port2]) {
            const post = port.postMessage.bind(port);
            port.postMessage = (...args) => {
              window.__channels.posted += 1;
              return post(...args);
            };
          }
        }
      };
    };
    const p = await open_page(env, { status: timed(20_000, { commands: held(100) }), before_page: count_channels });
    try {
      await p.page.getByText('5:33:20', { exact: true }).waitFor();
      for (const [left, shows] of [[19_999, '5:33:19'], [19_998, '5:33:18']]) {
        await p.emit('status', timed(left, { commands: held(20_000 - left + 100) }));
        await p.page.getByText(shows, { exact: true }).waitFor();
      }
      assert.deepEqual(await p.page.evaluate(() => window.__channels), { made: 0, posted: 0 });
    } finally {
      await p.close();
    }
  });

  it('a tick puts the changed clocks in as new text, never as an edit of the old', async () => {
    // WebKitGTK draws an edited text node through its display link, an inserted one without it.
    const p = await open_page(env, { status: timed(20_000, { commands: held(100) }) });
    try {
      await p.page.getByText('5:33:20', { exact: true }).waitFor();
      await p.page.evaluate(() => {
        window.__edits = [];
        window.__inserted = [];
        new MutationObserver((records) => {
          for (const r of records) {
            if (r.type === 'characterData') window.__edits.push(r.target.data);
            for (const node of r.addedNodes) window.__inserted.push(node.textContent);
          }
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await p.emit('status', timed(19_999, { commands: held(101) }));
      await p.page.getByText('5:33:19', { exact: true }).waitFor();
      await p.page.getByText('1:41', { exact: true }).waitFor();
      const { edits, inserted } = await p.page.evaluate(() => ({ edits: window.__edits, inserted: window.__inserted }));
      assert.deepEqual(edits, []);
      for (const text of ['5:33:19', '1:41', '2:11']) assert.ok(inserted.includes(text), `${text} inserted`);
    } finally {
      await p.close();
    }
  });
});
