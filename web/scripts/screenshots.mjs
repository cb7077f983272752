// Takes screenshots of the built page for a person to look at: the main view in the light and
// the dark appearance with a session running and two held commands, and a few other states.
// Writes PNG files to web/screenshots/ (not kept in the repository). Run "npm run build" first.

import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { APP_INFO, base_status, command, launch_browser, open_page, start_server } from '../test/browser/harness.mjs';

const out = fileURLToPath(new URL('../screenshots/', import.meta.url));
await mkdir(out, { recursive: true });

const now = Math.floor(Date.now() / 1000);
const running = base_status({
  active: true,
  session: true,
  remainingSeconds: 2843,
  totalSeconds: 3600,
  endsAt: now + 2843,
  commands: [
    command(1, 'npm run test:watch', 754, '/home/ada/src/vigilwright/web'),
    command(2, 'cargo build --release --workspace', 3725, '/home/ada/src/engine'),
  ],
});

const shots = [
  { file: 'main-light.png', scheme: 'light', status: running },
  { file: 'main-dark.png', scheme: 'dark', status: running },
  { file: 'settings-light.png', scheme: 'light', status: running, settings: true },
  { file: 'settings-dark.png', scheme: 'dark', status: running, settings: true },
  { file: 'idle-light.png', scheme: 'light', status: base_status() },
  {
    file: 'update-dark.png',
    scheme: 'dark',
    status: base_status({
      active: true,
      session: true,
      forever: true,
      update: {
        version: '0.4.0',
        notes: 'Faster start.\nThe popover follows the tray icon across monitors.',
        dismissed: false,
        ready: true,
        installing: false,
        progress: null,
        error: null,
      },
    }, { installUpdates: true }),
    notes: true,
  },
  { file: 'signup-light.png', scheme: 'light', status: base_status({}, { signup: 'ask' }), submit: true },
  { file: 'error-dark.png', scheme: 'dark', status: base_status(), refuse: true },
];

const server = await start_server();
const browser = await launch_browser();
const env = { server, browser };
try {
  for (const shot of shots) {
    const p = await open_page(env, { status: shot.status, info: APP_INFO }, { colorScheme: shot.scheme, deviceScaleFactor: 2, bypassCSP: true });
    const { page } = p;
    // A desktop-like backdrop behind the transparent window, so the card's edges show.
    await page.addStyleTag({
      content: `html { background: ${shot.scheme === 'dark' ? '#101418' : '#c9d3dc'} !important; } body { padding: 20px; }`,
    });
    await page.setViewportSize({ width: 340, height: 900 });
    if (shot.settings) await page.getByRole('button', { name: /^Settings/ }).click();
    if (shot.notes) await page.getByRole('button', { name: 'What’s new' }).click();
    if (shot.submit) await page.getByRole('button', { name: 'Sign up' }).click();
    if (shot.refuse) {
      await p.refuse_next('command', 'On battery power. Turn off "Stop on battery" or plug in.');
      await page.getByRole('switch', { name: 'Keep awake' }).click();
      await page.locator('p.error-line').waitFor();
    }
    await page.mouse.move(0, 0);
    await page.waitForTimeout(1000);
    const box = await page.locator('main').boundingBox();
    await page.screenshot({
      path: `${out}${shot.file}`,
      clip: { x: box.x - 20, y: box.y - 20, width: box.width + 40, height: box.height + 40 },
    });
    await p.close();
    console.log(`${out}${shot.file}`);
  }
} finally {
  await browser.close();
  await server.close();
}
