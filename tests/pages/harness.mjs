// Drives the helper's pages in the system's headless Chromium. Pages are
// served from helper/ui/ by a request handler inside the browser context, so
// no request leaves the browser; the page's own URL is on loopback in case
// anything slipped past the handler.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installStub } from './stub-shell.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '../../helper/ui');
export const ARTIFACTS = process.env.TOLVO_PAGE_ARTIFACTS || join(here, 'artifacts');
const ORIGIN = 'http://127.0.0.1:9';

// Inner sizes of the windows the pages run in.
export const WINDOW = {
  'index.html': { width: 520, height: 580 },
  'progress.html': { width: 420, height: 148 },
  'copy-progress.html': { width: 420, height: 240 },
  'transcribe-progress.html': { width: 460, height: 168 },
  'diag.html': { width: 520, height: 465 },
};

const LAUNCH_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  // Nothing may resolve to an outside address, whatever a page asks for.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

let browser = null;

// Registers one shared browser for the suite file that calls it.
export function useBrowser() {
  before(async () => {
    browser = await chromium.launch({
      executablePath: process.env.TOLVO_CHROMIUM || '/usr/bin/chromium',
      args: LAUNCH_ARGS,
      headless: true,
    });
  });
  after(async () => {
    if (browser) await browser.close();
    browser = null;
    sharedTab = null;
  });
}

class PageHandle {
  constructor(name, context, page) {
    this.name = name;
    this.context = context;
    this.page = page;
    this.errors = [];
    this.foreignRequests = [];
  }

  // Lets every queued task and promise reaction of the page run.
  async flush() {
    await this.page.evaluate(() => new Promise((done) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done();
      channel.port2.postMessage(0);
    }));
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async texts(ids) {
    return this.page.evaluate((list) => Object.fromEntries(
      list.map((i) => [i, document.getElementById(i).textContent])), ids);
  }

  async title() {
    return this.page.evaluate(() => document.title);
  }

  // Computed style values of the element with that id.
  async style(id, props) {
    return this.page.evaluate(([i, list]) => {
      const cs = getComputedStyle(document.getElementById(i));
      return Object.fromEntries(list.map((p) => [p, cs.getPropertyValue(p)]));
    }, [id, props]);
  }

  async inlineWidth(id) {
    return this.page.evaluate((i) => document.getElementById(i).style.width, id);
  }

  async emit(event, payload) {
    const heard = await this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
    assert.ok(heard > 0, `no listener for ${event}`);
    await this.flush();
  }

  async settle(name, outcome) {
    await this.page.waitForFunction((n) => window.__stub.heldCount(n) > 0, name);
    await this.page.evaluate(([n, o]) => window.__stub.settle(n, o), [name, outcome]);
    await this.flush();
  }

  async setRule(kind, name, rule) {
    await this.page.evaluate(([k, n, r]) => { window.__stub.rules[k][n] = r; }, [kind, name, rule]);
  }

  async log() {
    return this.page.evaluate(() => window.__stub.log.map((e) => ({ ...e })));
  }

  async invoked(cmd) {
    return this.page.evaluate((c) => window.__stub.invoked(c).map((e) => e.args), cmd);
  }

  async call(expr) {
    return this.page.evaluate(expr);
  }

  async screenshot(label) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = join(ARTIFACTS, `${this.name.replace('.html', '')}--${label}.png`);
    await this.page.screenshot({ path: file, animations: 'disabled' });
    return file;
  }
}

// The stand-in goes into every document of a tab; each document takes its
// answer plan from its own address, so one tab serves test after test.
const STUB_SCRIPT = `(${installStub})(JSON.parse(new URLSearchParams(location.search).get('plan') || '{}'));`;

async function newTab(viewport, withShell, owner) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('pageerror', (err) => owner.current && owner.current.errors.push(err.message));
  await context.route('**/*', (route) => {
    const handle = owner.current;
    const url = new URL(route.request().url());
    if (handle && url.origin === ORIGIN && url.pathname === `/${handle.name}`) {
      return route.fulfill({
        status: 200,
        contentType: 'text/html; charset=utf-8',
        body: readFileSync(join(UI_DIR, handle.name)),
      });
    }
    if (handle) handle.foreignRequests.push(route.request().url());
    return route.abort();
  });
  if (withShell) await page.addInitScript({ content: STUB_SCRIPT });
  return { context, page };
}

// A new tab costs a renderer process; most tests reuse one per suite file.
let sharedTab = null;

// Opens one page at its window size.
// options.plan: the stand-in's answer plan; options.shell false: no script object;
// options.clockAt: a fixed start time (ms) for the page's clock, then moved by
// page.clock.runFor / setSystemTime. Both of these get a tab of their own.
export async function openPage(name, options = {}) {
  const own = options.clockAt !== undefined || options.shell === false;
  const owner = own ? { current: null } : (sharedTab ??= { current: null, tab: null });
  let tab;
  if (own) {
    tab = await newTab(WINDOW[name], options.shell !== false, owner);
  } else {
    owner.tab ??= await newTab(WINDOW[name], true, owner);
    tab = owner.tab;
    await tab.page.setViewportSize(WINDOW[name]);
  }
  const handle = new PageHandle(name, tab.context, tab.page);
  handle.ownTab = own;
  owner.current = handle;
  if (options.clockAt !== undefined) {
    // The installed clock runs until paused, and pausing cannot go back in
    // time: start it well before the wanted moment, then stop there.
    await tab.page.clock.install({ time: options.clockAt - 60_000 });
    await tab.page.clock.pauseAt(options.clockAt);
  }
  const query = new URLSearchParams({ plan: JSON.stringify(options.plan || {}) });
  await tab.page.goto(`${ORIGIN}/${name}?${query}`, { waitUntil: 'load' });
  await handle.flush();
  return handle;
}

// Runs body with a fresh page and checks, whatever the body asserted, that
// the page threw nothing and asked for nothing but itself.
export async function withPage(name, options, body) {
  const handle = await openPage(name, options);
  try {
    await body(handle);
    assert.deepEqual(handle.errors, options.expectErrors ? handle.errors : [], 'page errors');
    assert.deepEqual(handle.foreignRequests, [], 'requests beyond the page itself');
  } finally {
    if (handle.ownTab) await handle.context.close();
  }
}

// The stand-in's log reduced to "listen:<event>" / "invoke:<command>" steps.
export function steps(log) {
  return log.map((e) => `${e.type}:${e.name}`);
}

export const INJECTION = '<img src=x onerror="window.__injected=1">';

// After a payload with markup has been shown: no element was made from it.
export async function assertNoInjection(handle) {
  const found = await handle.page.evaluate(() => ({
    images: document.querySelectorAll('img').length,
    ran: window.__injected === 1,
  }));
  assert.deepEqual(found, { images: 0, ran: false });
}
