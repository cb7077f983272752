// Browser test harness: serves the built page on loopback, drives Debian's Chromium through
// playwright-core, and stands in for the host bridge with a recording stand-in that answers
// like the host does.

import { after, before } from 'node:test';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const DIST = resolve(fileURLToPath(new URL('../../dist/', import.meta.url)));
export const CHROMIUM = process.env.VIGILWRIGHT_CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// What the page may load, and nothing else: a policy as strict as the host's own, so that
// inline script or style, or any network access, shows up as a failure here.
export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; base-uri 'none'; form-action 'none'";

// A static server for dist/ on a free loopback port; anything outside dist/ is a 404. It keeps
// the path of every request, so tests can check that the page loads nothing but its files.
// The page server and the browser of one test file: started before its tests, closed after them.
// The object returned gets `server` and `browser` once they are up.
export function page_env() {
  const env = {};
  before(async () => {
    env.server = await start_server();
    env.browser = await launch_browser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export async function start_server(root = DIST) {
  if (!existsSync(join(root, 'index.html'))) {
    throw new Error(`No built page in ${root}: run "npm run build" first.`);
  }
  const requested = [];
  const server = createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
      requested.push(path);
      const file = normalize(join(root, path === '/' ? 'index.html' : path));
      if (!file.startsWith(root + sep)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'content-security-policy': CSP,
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requested,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// Playwright starts the browser on a fresh temporary profile of its own and removes it again.
export async function launch_browser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    new_context: (options) => browser.newContext(options),
    close: () => browser.close(),
  };
}

export function base_status(patch = {}, settings = {}) {
  return {
    active: false,
    session: false,
    forever: false,
    remainingSeconds: null,
    totalSeconds: null,
    endsAt: null,
    commands: [],
    startAtLogin: false,
    settings: {
      keepDisplayAwake: true,
      stopOnBattery: false,
      activateAtLaunch: false,
      notifyOnEnd: false,
      defaultSeconds: 3600,
      hotkey: 'Ctrl+Alt+C',
      installUpdates: false,
      shareUsage: true,
      signup: 'skipped',
      ...settings,
    },
    update: null,
    ...patch,
  };
}

export const APP_INFO = { platform: 'linux', version: '0.3.0', edition: 'direct' };

export function command(id, name, elapsedSeconds, cwd = '/home/ada/src/project') {
  return { id, name, cwd, pid: 4000 + id, startedAt: 1_700_000_000, elapsedSeconds };
}

// Runs in the page before its script. Replaces window.webkit.messageHandlers.host with a
// recording stand-in: every call is recorded; calls named in config.manual wait until the test
// answers them, the others are answered at once by a small model of the host. The test hands
// the configuration over in the page address, so one tab can serve many tests.
function install_host() {
  const given = new URLSearchParams(location.search).get('host');
  if (given === null) return;
  const config = JSON.parse(given);
  window.__csp_violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp_violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const state = {
    status: clone(config.status),
    info: clone(config.info),
    events: 0,
    first_view: clone(config.first_view) ?? null,
  };
  const manual = new Set(config.manual ?? []);
  // Calls to refuse, each once, with its text: given by the test up front or later (refuse_next).
  const refusals = [...(config.refuse ?? [])];
  const calls = [];
  let next_id = 1;

  const now = () => Math.floor(Date.now() / 1000);
  const turn_on = (seconds) => {
    const s = state.status;
    s.active = true;
    s.session = true;
    s.forever = seconds === null;
    s.remainingSeconds = seconds;
    s.totalSeconds = seconds;
    s.endsAt = seconds === null ? null : now() + seconds;
  };
  const turn_off = () => {
    Object.assign(state.status, {
      active: false, session: false, forever: false,
      remainingSeconds: null, totalSeconds: null, endsAt: null, commands: [],
    });
  };
  const SWITCHES = {
    display: 'keepDisplayAwake', battery: 'stopOnBattery', launch: 'activateAtLaunch',
    notify: 'notifyOnEnd', update: 'installUpdates', usage: 'shareUsage',
  };

  function apply(request) {
    const s = state.status;
    switch (request.cmd) {
      case 'status':
        return;
      case 'on': {
        const length = request.length;
        const seconds = length === 'default' ? s.settings.defaultSeconds : length === 'forever' ? null : length.seconds;
        if (seconds === 0) throw 'Duration must be longer than zero.';
        turn_on(seconds);
        if (length !== 'default') s.settings.defaultSeconds = seconds;
        return;
      }
      case 'off':
        turn_off();
        return;
      case 'toggle':
        if (s.active) turn_off();
        else turn_on(s.settings.defaultSeconds);
        return;
      case 'extend':
        if (!s.session) return turn_on(request.seconds);
        if (s.forever) throw 'Already on with no time limit.';
        s.remainingSeconds += request.seconds;
        s.totalSeconds += request.seconds;
        s.endsAt += request.seconds;
        return;
      case 'set': {
        const { key, value } = request;
        if (key in SWITCHES) s.settings[SWITCHES[key]] = value === 'on';
        else if (key === 'login') s.startAtLogin = value === 'on';
        else if (key === 'signup') s.settings.signup = value;
        else if (key === 'hotkey') {
          if (!/^(Super|Ctrl|Alt|Shift)\+/.test(value)) throw 'Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).';
          s.settings.hotkey = value;
        } else throw `Unknown setting '${key}'.`;
        return;
      }
      case 'quit':
        turn_off();
        return;
      default:
        throw `unknown variant \`${request.cmd}\``;
    }
  }

  function serve(cmd, args) {
    switch (cmd) {
      case 'get_status':
        return state.status;
      case 'app_info':
        return state.info;
      case 'plugin:event|listen':
        return ++state.events;
      case 'plugin:event|unlisten':
        return null;
      case 'plugin:notification|is_permission_granted':
        return config.notification_granted ?? false;
      case 'plugin:notification|request_permission':
        if (config.permission_request_fails) throw 'Notifications are not available.';
        return 'granted';
      case 'command':
        apply(args.request);
        return state.status;
      case 'sign_up':
        state.status.settings.signup = 'done';
        return state.status;
      case 'first_view':
        return state.first_view;
      case 'keep_first_view':
        state.first_view = args.view;
        return null;
      case 'dismiss_update':
        if (state.status.update) state.status.update.dismissed = true;
        return null;
      case 'hide_popover':
      case 'resize_popover':
      case 'install_update':
      case 'open_whats_new':
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  window.webkit = {
    messageHandlers: {
      host: {
        postMessage(message) {
          const entry = { id: next_id++, cmd: message.cmd, args: clone(message.args), settled: null };
          calls.push(entry);
          return new Promise((resolve, reject) => {
            entry.resolve = (value) => {
              entry.settled = 'resolved';
              resolve(clone(value));
            };
            // WebKit rejects a script-message reply with an Error carrying the host's text.
            entry.reject = (text) => {
              entry.settled = 'rejected';
              reject(new Error(text));
            };
            entry.reject_raw = (value) => {
              entry.settled = 'rejected';
              reject(value);
            };
            if (manual.has(entry.cmd)) return;
            const refusal = refusals.findIndex((r) => r.cmd === entry.cmd);
            if (refusal >= 0) {
              entry.reject(refusals.splice(refusal, 1)[0].text);
              return;
            }
            try {
              entry.resolve(serve(entry.cmd, entry.args));
            } catch (text) {
              entry.reject(String(text));
            }
          });
        },
      },
    },
  };

  window.__host = {
    calls: () => calls.map(({ id, cmd, args, settled }) => ({ id, cmd, args, settled })),
    // Answers a waiting call with the model's own answer, or with the given value.
    answer(id, ...value) {
      const entry = calls.find((c) => c.id === id);
      if (value.length) return entry.resolve(value[0]);
      try {
        entry.resolve(serve(entry.cmd, entry.args));
      } catch (text) {
        entry.reject(String(text));
      }
    },
    reject(id, text) {
      calls.find((c) => c.id === id).reject(text);
    },
    reject_raw(id, value) {
      calls.find((c) => c.id === id).reject_raw(value);
    },
    refuse_next(cmd, text) {
      refusals.push({ cmd, text });
    },
    set_manual(cmd, on) {
      if (on) manual.add(cmd);
      else manual.delete(cmd);
    },
    status: () => clone(state.status),
    first_view: () => clone(state.first_view),
    // Changes the model's status and publishes it, as the host does after every change.
    publish(patch) {
      Object.assign(state.status, clone(patch));
      window.__vigilwright_event('status', clone(state.status));
    },
    emit(name, payload) {
      window.__vigilwright_event(name, clone(payload));
    },
  };
}

// Runs in the page before its script, for tests that count renders. It stands in for React's
// developer-tools hook, which React calls after every commit in production builds too, and records
// for each commit which components rendered (the same test React's own tools use: the fiber did
// work in this commit) and where on the page: the part that holds the first element a component
// draws. The built page has no component names, so the parts of the view name them.
function install_render_counter() {
  const PERFORMED_WORK = 1;
  // Function, class, forwardRef and simple memo components (a plain memo's inner component is a
  // fiber of its own and counts there).
  const COMPONENT_TAGS = new Set([0, 1, 11, 15]);
  const PARTS = [
    ['.hero-text', 'header text'],
    ['.hero', 'switch'],
    ['.hero-progress', 'bar'],
    ['[role="alertdialog"]', 'confirm'],
    ['.commands', 'commands'],
    ['.presets', 'presets'],
    ['.settings', 'settings'],
    ['.footer', 'footer'],
    ['.popover', 'view'],
  ];
  const first_element = (fiber) => {
    const stack = [fiber];
    while (stack.length) {
      const f = stack.pop();
      if (f.stateNode instanceof Element) return f.stateNode;
      const children = [];
      for (let c = f.child; c; c = c.sibling) children.push(c);
      stack.push(...children.reverse());
    }
    return null;
  };
  // A component that draws nothing (a closed panel) belongs where its parent draws.
  const nearest_element = (fiber) => {
    for (let f = fiber; f; f = f.return) {
      const element = first_element(f);
      if (element) return element;
    }
    return null;
  };
  const part_of = (fiber) => {
    const element = nearest_element(fiber);
    if (!element) return 'nothing drawn';
    for (const [selector, name] of PARTS) if (element.closest(selector)) return name;
    return 'outside the view';
  };
  const mounted = (fiber, out) => {
    if (COMPONENT_TAGS.has(fiber.tag)) out.push(part_of(fiber));
    for (let c = fiber.child; c; c = c.sibling) mounted(c, out);
  };
  const updated = (next, prev, out) => {
    if (COMPONENT_TAGS.has(next.tag) && (next.flags & PERFORMED_WORK) === PERFORMED_WORK) out.push(part_of(next));
    // An untouched subtree keeps its children: nothing below rendered.
    if (next.child === prev.child) return;
    for (let c = next.child; c; c = c.sibling) {
      if (c.alternate) updated(c, c.alternate, out);
      else mounted(c, out);
    }
  };
  const commits = [];
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      const out = [];
      const current = root.current;
      if (current.alternate) updated(current, current.alternate, out);
      else mounted(current, out);
      const header = document.querySelector('.hero-value')?.textContent ?? null;
      commits.push({ header, parts: out });
    },
  };
  window.__renders = { commits: () => commits.slice() };
}

async function new_tab(env, context_options = {}, count_renders = false, before_page = null) {
  const context = await env.browser.new_context({ viewport: { width: 300, height: 720 }, ...context_options });
  const page = await context.newPage();
  await page.addInitScript(install_host);
  if (count_renders) await page.addInitScript(install_render_counter);
  if (before_page) await page.addInitScript(before_page);
  const tab = { context, page, errors: [] };
  page.on('pageerror', (error) => tab.errors.push(error));
  return tab;
}

// Opens the page with the stand-in in place and returns the page with a few helpers. Tests that
// need a fake clock or other browser options get a tab of their own; the others share one tab
// per file and load the page afresh in it. With config.count_renders, p.commits() lists every
// commit React made: the header's text after it and the parts of the view that rendered in it.
// config.before_page, a function, runs in the page before its script too (in a tab of its own).
// With config.hold_rest (a tab of its own too), the rest of the page's script, after its first
// script, is not served until p.release_rest(). config.first_view is the view the host has kept.
export async function open_page(env, config = {}, context_options) {
  const own = Boolean(config.clock || context_options || config.count_renders || config.before_page || config.hold_rest);
  let tab;
  if (own) {
    tab = await new_tab(env, context_options, config.count_renders, config.before_page);
  } else {
    env.shared ??= await new_tab(env);
    tab = env.shared;
    tab.errors.length = 0;
  }
  const { page } = tab;
  if (config.clock) await page.clock.install();
  let release_rest = () => {};
  let rest_asked = null;
  let rest_was_asked = false;
  if (config.hold_rest) {
    const held = new Promise((ok) => {
      release_rest = ok;
    });
    let asked;
    rest_asked = new Promise((ok) => {
      asked = ok;
    });
    await page.route(/\/assets\/main-[^/]+\.js$/, async (route) => {
      rest_was_asked = true;
      asked();
      await held;
      await route.continue();
    });
  }
  const host = {
    status: config.status ?? base_status(),
    info: config.info ?? APP_INFO,
    manual: config.manual ?? [],
    refuse: config.refuse ?? [],
    notification_granted: config.notification_granted,
    permission_request_fails: config.permission_request_fails,
    first_view: config.first_view,
  };
  await page.goto(`${env.server.url}?host=${encodeURIComponent(JSON.stringify(host))}`);
  if (config.wait !== false) await page.getByRole('main', { name: 'Vigilwright' }).waitFor();
  return {
    page,
    errors: tab.errors,
    calls: (cmd) => page.evaluate((c) => window.__host.calls().filter((x) => !c || x.cmd === c), cmd ?? null),
    // Waits for the n-th call (1-based) of cmd and returns it.
    nth_call: async (cmd, n = 1) => {
      await page.waitForFunction(([c, k]) => window.__host.calls().filter((x) => x.cmd === c).length >= k, [cmd, n]);
      return (await page.evaluate((c) => window.__host.calls().filter((x) => x.cmd === c), cmd))[n - 1];
    },
    answer: (id, ...value) => page.evaluate(([i, v]) => window.__host.answer(i, ...v), [id, value]),
    reject: (id, text) => page.evaluate(([i, t]) => window.__host.reject(i, t), [id, text]),
    refuse_next: (cmd, text) => page.evaluate(([c, t]) => window.__host.refuse_next(c, t), [cmd, text]),
    set_manual: (cmd, on) => page.evaluate(([c, o]) => window.__host.set_manual(c, o), [cmd, on]),
    publish: (patch) => page.evaluate((p) => window.__host.publish(p), patch),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__host.emit(n, p), [name, payload ?? null]),
    commits: () => page.evaluate(() => window.__renders.commits()),
    first_view: () => page.evaluate(() => window.__host.first_view()),
    release_rest,
    // Settles when the page has asked for the rest of its script (config.hold_rest); whether it has.
    rest_asked: () => rest_asked,
    rest_was_asked: () => rest_was_asked,
    close: async () => {
      if (own) await tab.context.close();
    },
  };
}

// Polls until fn() returns a truthy value; fails after the time-out with the last value seen.
export async function eventually(fn, { timeout = 10_000, interval = 25, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${message}; last value: ${JSON.stringify(last)}`);
    await new Promise((ok) => setTimeout(ok, interval));
  }
}
