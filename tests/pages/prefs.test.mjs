// The preferences page of the "main" window.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INJECTION, assertNoInjection, steps, useBrowser, withPage } from './harness.mjs';

const PAGE = 'index.html';
const NEUTRAL = 'rgb(110, 110, 115)';
const SUCCESS = 'rgb(26, 127, 60)';
const ERROR = 'rgb(214, 54, 56)';
const BUILD = { version: '0.3.15', build_id: '20260616T005505Z' };
const SETTINGS = { max_mb: 0, used_mb: 0, used_bytes: 0, unlimited: true, perf_log_enabled: false };

useBrowser();

const plan = (settings = SETTINGS, extra = {}) => ({
  invoke: { get_app_build_info: { result: BUILD }, get_cache_settings: { result: settings }, ...extra },
});

async function hint(p) {
  return { text: await p.text('cacheHint'), colour: (await p.style('cacheHint', ['color'])).color };
}

async function fields(p) {
  return p.page.evaluate(() => ({
    value: document.getElementById('cacheMaxMb').value,
    checked: document.getElementById('perfLogEnabled').checked,
  }));
}

describe('start-up', () => {
  test('first texts, then build info, then cache settings, each after the one before', async () => {
    await withPage(PAGE, { plan: { invoke: { get_app_build_info: { hold: true }, get_cache_settings: { hold: true } } } }, async (p) => {
      assert.equal(await p.title(), 'Tolvo');
      assert.equal(await p.text('versionBadge'), 'v—');
      assert.deepEqual(await fields(p), { value: '', checked: false });
      assert.equal(await p.call(() => document.getElementById('cacheMaxMb').placeholder), '0');
      assert.deepEqual(await hint(p), { text: 'Loading…', colour: NEUTRAL });
      assert.deepEqual(steps(await p.log()), ['invoke:get_app_build_info']);

      await p.settle('get_app_build_info', { result: BUILD });
      assert.equal(await p.text('versionBadge'), 'v0.3.15 (built 20260616T005505Z)');
      assert.deepEqual(steps(await p.log()), ['invoke:get_app_build_info', 'invoke:get_cache_settings']);

      await p.settle('get_cache_settings', { result: SETTINGS });
      assert.deepEqual(await fields(p), { value: '0', checked: false });
      assert.deepEqual(await hint(p), { text: '0 KB used \u00b7 0 = unlimited', colour: NEUTRAL });
    });
  });

  // answer of get_app_build_info -> badge text, tooltip
  const badges = [
    ['build info', { result: BUILD }, 'v0.3.15 (built 20260616T005505Z)', 'Version 0.3.15\nBuild 20260616T005505Z'],
    ['empty build id', { result: { version: '0.3.15', build_id: '' } }, 'v0.3.15 (built unknown)', 'Version 0.3.15\nBuild unknown'],
    ['missing version', { result: { build_id: 'b1' } }, 'vunknown (built b1)', 'Version unknown\nBuild b1'],
    ['failed request', { error: 'Command get_app_build_info not found' }, 'vunknown', ''],
  ];
  for (const [name, rule, text, tooltip] of badges) {
    test(`badge: ${name}`, async () => {
      await withPage(PAGE, { plan: { invoke: { get_app_build_info: rule, get_cache_settings: { result: SETTINGS } } } }, async (p) => {
        assert.equal(await p.text('versionBadge'), text);
        assert.equal(await p.call(() => versionBadge.title), tooltip);
        assert.equal(await p.text('cacheHint'), '0 KB used \u00b7 0 = unlimited');
      });
    });
  }

  // cache settings -> field, checkbox, hint line (decimal units)
  const settings = [
    ['no limit, empty folder', {}, '0', false, '0 KB used \u00b7 0 = unlimited'],
    ['499 bytes', { used_bytes: 499 }, '0', false, '0 KB used \u00b7 0 = unlimited'],
    ['500 bytes', { used_bytes: 500 }, '0', false, '1 KB used \u00b7 0 = unlimited'],
    ['999,499 bytes', { used_bytes: 999_499 }, '0', false, '999 KB used \u00b7 0 = unlimited'],
    ['999,500 bytes', { used_bytes: 999_500 }, '0', false, '1000 KB used \u00b7 0 = unlimited'],
    ['1,000,000 bytes', { used_mb: 1, used_bytes: 1_000_000 }, '0', false, '1 MB used \u00b7 0 = unlimited'],
    ['1,999,999 bytes', { used_mb: 1, used_bytes: 1_999_999 }, '0', false, '1 MB used \u00b7 0 = unlimited'],
    ['a limit is stored', { max_mb: 500, used_mb: 350, used_bytes: 350_400_000, unlimited: false }, '500', false, '350 MB used'],
    ['a limit below one megabyte', { max_mb: 0, unlimited: false, used_bytes: 2000 }, '0', false, '2 KB used'],
    ['the largest limit, as plain digits', { max_mb: 18_446_744_073_709, unlimited: false }, '18446744073709', false, '0 KB used'],
    ['performance log on', { perf_log_enabled: true }, '0', true, '0 KB used \u00b7 0 = unlimited'],
  ];
  for (const [name, fieldsGiven, value, checked, text] of settings) {
    test(`settings: ${name}`, async () => {
      await withPage(PAGE, { plan: plan({ ...SETTINGS, ...fieldsGiven }) }, async (p) => {
        assert.deepEqual(await fields(p), { value, checked });
        assert.deepEqual(await hint(p), { text, colour: NEUTRAL });
      });
    });
  }

  test('failed settings request: empty hint, untouched field and checkbox', async () => {
    await withPage(PAGE, { plan: { invoke: { get_app_build_info: { result: BUILD }, get_cache_settings: { error: 'x' } } } }, async (p) => {
      assert.deepEqual(await hint(p), { text: '', colour: NEUTRAL });
      assert.deepEqual(await fields(p), { value: '', checked: false });
    });
  });
});

describe('saving the limit', () => {
  // field text, command answer -> mb sent, hint text, hint colour
  const refusal = 'invalid args `mb` for command `set_cache_limit`: invalid value: integer `-5`, expected u64';
  const cases = [
    ['', { result: { ok: true, max_bytes: 0 } }, 0, 'Cache limit removed (unlimited).', SUCCESS],
    ['0', { result: { ok: true, max_bytes: 0 } }, 0, 'Cache limit removed (unlimited).', SUCCESS],
    ['0.5', { result: { ok: true, max_bytes: 0 } }, 0, 'Cache limit removed (unlimited).', SUCCESS],
    ['-0', { result: { ok: true, max_bytes: 0 } }, 0, 'Cache limit removed (unlimited).', SUCCESS],
    ['12.7', { result: { ok: true, max_bytes: 12_000_000 } }, 12, 'Cache limit set to 12 MB.', SUCCESS],
    ['1e3', { result: { ok: true, max_bytes: 1_000_000 } }, 1, 'Cache limit set to 1 MB.', SUCCESS],
    ['2500', { result: { ok: true, max_bytes: 2_500_000_000 } }, 2500, 'Cache limit set to 2500 MB.', SUCCESS],
    ['18446744073710', { result: { ok: true, max_bytes: 18_446_744_073_709_551_615 } }, 18_446_744_073_710,
      'Cache limit set to 18446744073710 MB.', SUCCESS],
    ['-5', { error: refusal }, -5, `Error: ${refusal}`, ERROR],
    ['7', { error: 'write preferences failed: Permission denied' }, 7, 'Error: write preferences failed: Permission denied', ERROR],
  ];
  for (const [typed, rule, mb, text, colour] of cases) {
    test(`field "${typed}"`, async () => {
      await withPage(PAGE, { plan: plan(SETTINGS, { set_cache_limit: rule }) }, async (p) => {
        await p.page.fill('#cacheMaxMb', typed);
        await p.page.click('#saveBtn');
        await p.flush();
        assert.deepEqual(await p.invoked('set_cache_limit'), [{ mb }]);
        assert.deepEqual(await hint(p), { text, colour });
        assert.equal((await fields(p)).value, typed);
      });
    });
  }

  test('Save turns the hint neutral with "Saving…" until the answer', async () => {
    await withPage(PAGE, { plan: plan(SETTINGS, { open_cache_dir: { error: 'cache directory not found' }, set_cache_limit: { hold: true } }) }, async (p) => {
      await p.page.click('#openFolderBtn');
      await p.flush();
      assert.deepEqual(await hint(p), { text: 'Error: cache directory not found', colour: ERROR });
      await p.page.fill('#cacheMaxMb', '100');
      await p.page.click('#saveBtn');
      assert.deepEqual(await hint(p), { text: 'Saving…', colour: NEUTRAL });
      await p.settle('set_cache_limit', { result: { ok: true, max_bytes: 100_000_000 } });
      assert.deepEqual(await hint(p), { text: 'Cache limit set to 100 MB.', colour: SUCCESS });
    });
  });
});

describe('performance log, folder, website and closing', () => {
  test('every switch of the checkbox is stored; success leaves an earlier message', async () => {
    await withPage(PAGE, { plan: plan(SETTINGS, { set_cache_limit: { error: 'refused' } }) }, async (p) => {
      await p.page.click('#saveBtn');
      await p.flush();
      await p.page.click('#perfLogEnabled');
      await p.page.click('#perfLogEnabled');
      await p.flush();
      assert.deepEqual(await p.invoked('set_perf_log'), [{ enabled: true }, { enabled: false }]);
      assert.deepEqual(await hint(p), { text: 'Error: refused', colour: ERROR });
    });
  });

  test('a failed switch shows its error and keeps the new state', async () => {
    await withPage(PAGE, { plan: plan(SETTINGS, { set_perf_log: { error: 'write preferences failed: disk full' } }) }, async (p) => {
      await p.page.click('#perfLogEnabled');
      await p.flush();
      assert.deepEqual(await hint(p), { text: 'Error saving perf log setting: write preferences failed: disk full', colour: ERROR });
      assert.equal((await fields(p)).checked, true);
    });
  });

  test('Open Folder: success shows nothing, failure its error', async () => {
    await withPage(PAGE, { plan: plan() }, async (p) => {
      await p.page.click('#openFolderBtn');
      await p.flush();
      assert.deepEqual(await p.invoked('open_cache_dir'), [null]);
      assert.deepEqual(await hint(p), { text: '0 KB used \u00b7 0 = unlimited', colour: NEUTRAL });
      await p.setRule('invoke', 'open_cache_dir', { error: 'cache directory not found' });
      await p.page.click('#openFolderBtn');
      await p.flush();
      assert.deepEqual(await hint(p), { text: 'Error: cache directory not found', colour: ERROR });
    });
  });

  test('website, Cancel and OK send their command without waiting and show nothing', async () => {
    const never = { never: true };
    await withPage(PAGE, { plan: plan(SETTINGS, { open_website: { error: 'no opener' }, close_prefs: never }) }, async (p) => {
      await p.page.click('#websiteBtn');
      await p.page.click('#cancelBtn');
      await p.page.click('#okBtn');
      await p.flush();
      const sent = steps(await p.log()).slice(2);
      assert.deepEqual(sent, ['invoke:open_website', 'invoke:close_prefs', 'invoke:close_prefs']);
      assert.deepEqual(await hint(p), { text: '0 KB used \u00b7 0 = unlimited', colour: NEUTRAL });
      assert.deepEqual(steps(await p.log()).filter((s) => s.includes('set_')), []);
    });
  });
});

test('error texts with markup show as text', async () => {
  await withPage(PAGE, { plan: plan(SETTINGS, { set_cache_limit: { error: INJECTION }, open_cache_dir: { error: INJECTION } }) }, async (p) => {
    await p.page.click('#saveBtn');
    await p.flush();
    assert.equal(await p.text('cacheHint'), `Error: ${INJECTION}`);
    await p.page.click('#openFolderBtn');
    await p.flush();
    assert.equal(await p.text('cacheHint'), `Error: ${INJECTION}`);
    await assertNoInjection(p);
  });
});

describe('screenshots', () => {
  test('loading', async () => {
    await withPage(PAGE, { plan: { invoke: { get_app_build_info: { never: true } } } }, async (p) => {
      await p.screenshot('loading');
    });
  });

  test('loaded', async () => {
    await withPage(PAGE, { plan: plan({ max_mb: 2000, used_mb: 350, used_bytes: 350_400_000, unlimited: false, perf_log_enabled: true }) }, async (p) => {
      await p.screenshot('loaded');
    });
  });

  test('saved, with the field focused', async () => {
    await withPage(PAGE, { plan: plan() }, async (p) => {
      await p.page.fill('#cacheMaxMb', '1500');
      await p.page.click('#saveBtn');
      await p.page.focus('#cacheMaxMb');
      await p.flush();
      await p.screenshot('saved');
    });
  });

  test('error', async () => {
    await withPage(PAGE, { plan: plan(SETTINGS, { set_cache_limit: { error: 'invalid args `mb` for command `set_cache_limit`: invalid value: integer `-5`, expected u64' } }) }, async (p) => {
      await p.page.fill('#cacheMaxMb', '-5');
      await p.page.click('#saveBtn');
      await p.flush();
      await p.screenshot('error');
    });
  });
});
