// The connection diagnostics page of the "diag" window.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INJECTION, assertNoInjection, steps, useBrowser, withPage } from './harness.mjs';

const PAGE = 'diag.html';
const TARGET = { invoke: { get_diag_target: { result: { host: 'storage.example.test', wan_ip: '203.0.113.7' } } } };

// Chart geometry of the 520 px window: the canvas is the card's inner width.
const W = 478;
const CHART_W = W - 42 - 10;
const BAR_W = (CHART_W - 3 * 19) / 20;
const STEP = BAR_W + 3;
const BASE = 158;
const centre = (slot) => Math.floor(42 + slot * STEP + BAR_W / 2);
const yOf = (t, yMax) => 14 + 144 * (1 - t / yMax);

const GREEN = '#34c759';
const ORANGE = '#ff9500';
const RED = '#ff3b30';
const GREY = '#d1d1d6';
const PLACEHOLDER = '#f0f0f2';

useBrowser();

// Colours of single canvas pixels: '#rrggbb' when opaque, 'clear' when empty,
// 'partial' for anti-aliased or translucent pixels.
async function pixels(p, points) {
  return p.page.evaluate((pts) => {
    const ctx = document.getElementById('chart').getContext('2d');
    return pts.map(([x, y]) => {
      const [r, g, b, a] = ctx.getImageData(x, y, 1, 1).data;
      if (a === 0) return 'clear';
      if (a < 255) return 'partial';
      return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
    });
  }, points);
}

// Rows of one canvas column that hold any paint, merged into [first, last] runs.
async function paintedRuns(p, x) {
  return p.page.evaluate((col) => {
    const canvas = document.getElementById('chart');
    const data = canvas.getContext('2d').getImageData(col, 0, 1, canvas.height).data;
    const runs = [];
    for (let y = 0; y < canvas.height; y++) {
      if (data[y * 4 + 3] === 0) continue;
      const last = runs[runs.length - 1];
      if (last && last[1] === y - 1) last[1] = y; else runs.push([y, y]);
    }
    return runs;
  }, x);
}

const probe = (ms) => ({ attempt: 1, ms, success: ms !== null, total: 20 });

async function probes(p, list) {
  for (const item of list) await p.emit('diag:result', typeof item === 'object' && item !== null ? item : probe(item));
}

async function stats(p) {
  return p.texts(['statMin', 'statAvg', 'statMax', 'statSuccess']);
}

describe('start-up', () => {
  test('listeners first, then the target; probes sent while the target is asked for are kept', async () => {
    await withPage(PAGE, { plan: { invoke: { get_diag_target: { hold: true } } } }, async (p) => {
      assert.deepEqual(steps(await p.log()), ['listen:diag:result', 'listen:diag:done', 'invoke:get_diag_target']);
      assert.deepEqual(await p.texts(['targetLabel', 'statusBadge']), { targetLabel: 'Loading…', statusBadge: 'Running…' });
      assert.deepEqual(await stats(p), { statMin: '—', statAvg: '—', statMax: '—', statSuccess: '0 / 20' });
      assert.equal(await p.call(() => btnRerun.hidden), true);

      await probes(p, [12, 30]);
      await p.settle('get_diag_target', { result: { host: 'h', wan_ip: '198.51.100.1' } });
      assert.equal(await p.text('targetLabel'), '198.51.100.1 <--> h');
      assert.equal((await stats(p)).statSuccess, '2 / 20');
      assert.deepEqual(await pixels(p, [[centre(0), BASE - 5], [centre(1), BASE - 5], [centre(2), BASE - 2]]), [GREEN, GREEN, PLACEHOLDER]);
    });
  });

  // answer of get_diag_target -> target line
  const targets = [
    ['address and host', { result: { host: 'storage.example.test', wan_ip: '203.0.113.7' } }, '203.0.113.7 <--> storage.example.test'],
    ['empty address', { result: { host: 'h.test', wan_ip: '' } }, 'WAN IP unavailable <--> h.test'],
    ['blank address', { result: { host: 'h.test', wan_ip: '  \t ' } }, 'WAN IP unavailable <--> h.test'],
    ['address shown untrimmed', { result: { host: 'h.test', wan_ip: ' 203.0.113.7 ' } }, ' 203.0.113.7  <--> h.test'],
    ['failed request', { error: 'Command get_diag_target not found' }, 'Loading…'],
  ];
  for (const [name, rule, line] of targets) {
    test(`target line: ${name}`, async () => {
      await withPage(PAGE, { plan: { invoke: { get_diag_target: rule } } }, async (p) => {
        assert.equal(await p.text('targetLabel'), line);
        await probes(p, [20]);
        assert.equal((await stats(p)).statSuccess, '1 / 20');
      });
    });
  }

  test('a refused listener still leaves the target and the empty chart', async () => {
    await withPage(PAGE, { plan: { ...TARGET, listen: { 'diag:result': { error: 'not allowed' } } } }, async (p) => {
      assert.equal(await p.text('targetLabel'), '203.0.113.7 <--> storage.example.test');
      assert.deepEqual(await pixels(p, [[centre(0), BASE - 2], [centre(19), BASE - 2]]), [PLACEHOLDER, PLACEHOLDER]);
    });
  });
});

describe('chart', () => {
  test('twenty placeholders 3 px high, 3 px apart, on a 1 px baseline', async () => {
    await withPage(PAGE, { plan: TARGET }, async (p) => {
      assert.equal(await p.call(() => document.getElementById('chart').width), W);
      for (let slot = 0; slot < 20; slot++) {
        assert.deepEqual(await pixels(p, [[centre(slot), BASE - 3], [centre(slot), BASE - 1], [centre(slot), BASE - 4], [centre(slot), BASE]]),
          [PLACEHOLDER, PLACEHOLDER, 'clear', GREY], `slot ${slot}`);
      }
      // the gap after the first slot
      const gapX = Math.ceil(42 + BAR_W) + 1;
      assert.deepEqual(await pixels(p, [[gapX, BASE - 2], [gapX, BASE]]), ['clear', GREY]);
    });
  });

  // probe -> colour, drawn height in px (ceiling 200 ms: the highest time is 173)
  const bars = [
    [probe(0), GREEN, 3],
    [probe(49), GREEN, 49 / 200 * 144],
    [probe(50), ORANGE, 50 / 200 * 144],
    [probe(99), ORANGE, 99 / 200 * 144],
    [probe(100), RED, 100 / 200 * 144],
    [probe(173), RED, 173 / 200 * 144],
    [probe(null), GREY, 6],
    [{ attempt: 8, ms: 80, success: false, total: 20 }, ORANGE, 6],
  ];
  test('bars take the colour and height of their time; probes without a time are stubs', async () => {
    await withPage(PAGE, { plan: TARGET }, async (p) => {
      await probes(p, bars.map(([payload]) => payload));
      for (const [slot, [payload, colour, height]] of bars.entries()) {
        const top = BASE - height;
        const shown = await pixels(p, [[centre(slot), Math.ceil(top) + 1], [centre(slot), BASE - 1], [centre(slot), Math.floor(top) - 3]]);
        assert.equal(shown[0], colour, `top of ${JSON.stringify(payload)}`);
        assert.equal(shown[1], colour, `foot of ${JSON.stringify(payload)}`);
        assert.notEqual(shown[2], colour, `above ${JSON.stringify(payload)}`);
      }
    });
  });

  // times -> ceiling; checked by the top of the tallest bar and by the two
  // reference lines in an empty slot's column
  const ceilings = [
    ['one 40 ms probe keeps 200', [40], 200],
    ['a 173 ms peak keeps 200', [173, 20], 200],
    ['a 300 ms peak lifts it to 345', [300, 20], 345],
  ];
  for (const [name, times, yMax] of ceilings) {
    test(`ceiling: ${name}`, async () => {
      await withPage(PAGE, { plan: TARGET }, async (p) => {
        await probes(p, times);
        const top = BASE - times[0] / yMax * 144;
        const [inside, above] = await pixels(p, [[centre(0), Math.ceil(top) + 1], [centre(0), Math.floor(top) - 3]]);
        assert.notEqual(inside, 'clear');
        assert.equal(above === 'clear' || above === 'partial', true);
        // a column where the dashed 50 ms line is painted (4 on, 3 off from x = 42)
        const x = 42 + 7 * 30 + 1;
        const runs = await paintedRuns(p, x);
        const near = (y) => runs.some(([a, b]) => a <= Math.ceil(y) && b >= Math.floor(y));
        assert.ok(near(yOf(100, yMax)), `100 ms line at ${yOf(100, yMax)} in ${JSON.stringify(runs)}`);
        assert.ok(near(yOf(50, yMax)), `50 ms line at ${yOf(50, yMax)} in ${JSON.stringify(runs)}`);
        assert.equal(runs.length, 3, `only the two lines and the slot: ${JSON.stringify(runs)}`);
      });
    });
  }

  test('only the first twenty probes are drawn, all of them count', async () => {
    await withPage(PAGE, { plan: TARGET }, async (p) => {
      await probes(p, [...Array(19).fill(10), 120, ...Array(5).fill(190)]);
      assert.deepEqual(await stats(p), { statMin: '10 ms', statAvg: '50 ms', statMax: '190 ms', statSuccess: '25 / 20' });
      // the 20th slot holds the 120 ms probe, drawn under the ceiling that the 190 ms probes lift
      const top = BASE - 120 / (190 * 1.15) * 144;
      assert.deepEqual(await pixels(p, [[centre(19), Math.ceil(top) + 1], [centre(19), Math.floor(top) - 3]]), [RED, 'clear']);
    });
  });

  test('a canvas laid out without width is drawn 480 px wide', async () => {
    await withPage(PAGE, { plan: TARGET }, async (p) => {
      await p.call(() => { document.getElementById('chart').style.display = 'none'; });
      await probes(p, [25]);
      assert.equal(await p.call(() => document.getElementById('chart').width), 480);
    });
  });
});

describe('statistics', () => {
  // times (null: no time) -> Min, Avg, Max, Success, Avg colour
  const cases = [
    ['a 0 ms probe is a success', [0], ['0 ms', '0 ms', '0 ms', '1 / 20'], 'rgb(26, 127, 60)'],
    ['average 49.5 rounds up into orange', [49, 50], ['49 ms', '50 ms', '50 ms', '2 / 20'], 'rgb(184, 96, 0)'],
    ['average 49.4 stays green', [49, 49, 50, 49, 50], ['49 ms', '49 ms', '50 ms', '5 / 20'], 'rgb(26, 127, 60)'],
    ['average 100 is red', [90, 110], ['90 ms', '100 ms', '110 ms', '2 / 20'], 'rgb(214, 54, 56)'],
    ['probes without a time count nowhere', [null, 30, null], ['30 ms', '30 ms', '30 ms', '1 / 20'], 'rgb(26, 127, 60)'],
    ['every probe failed', [null, null], ['—', '—', '—', '0 / 20'], 'rgb(29, 29, 31)'],
  ];
  for (const [name, times, [min, avg, max, success], colour] of cases) {
    test(name, async () => {
      await withPage(PAGE, { plan: TARGET }, async (p) => {
        await probes(p, times);
        assert.deepEqual(await stats(p), { statMin: min, statAvg: avg, statMax: max, statSuccess: success });
        assert.equal((await p.style('statAvg', ['color'])).color, colour);
        assert.equal((await p.style('statMin', ['color'])).color, 'rgb(29, 29, 31)');
      });
    });
  }
});

describe('end of a run and rerun', () => {
  // diag:done -> badge text, badge style, its text colour
  const badges = [
    [{ success_count: 20, total: 20, min_ms: 1, max_ms: 9, avg_ms: 4 }, 'Complete', 'done-ok', 'rgb(26, 127, 60)'],
    [{ success_count: 17, total: 20, min_ms: 1, max_ms: 9, avg_ms: 4 }, '17/20 OK', 'done-ok', 'rgb(26, 127, 60)'],
    [{ success_count: 0, total: 20, min_ms: null, max_ms: null, avg_ms: null }, 'Failed', 'done-err', 'rgb(214, 54, 56)'],
  ];
  for (const [payload, text, style, colour] of badges) {
    test(`badge ${text}`, async () => {
      await withPage(PAGE, { plan: TARGET }, async (p) => {
        assert.equal((await p.style('statusBadge', ['color'])).color, 'rgb(44, 123, 229)');
        await p.emit('diag:done', payload);
        assert.equal(await p.text('statusBadge'), text);
        assert.equal(await p.call(() => document.getElementById('statusBadge').className), `status-badge ${style}`);
        assert.equal((await p.style('statusBadge', ['color'])).color, colour);
        assert.equal(await p.call(() => btnRerun.hidden), false);
        assert.notEqual((await p.style('btnRerun', ['display'])).display, 'none');
      });
    });
  }

  test('Rerun clears the page and asks for a new run; the figures are the page\'s own', async () => {
    await withPage(PAGE, { plan: TARGET }, async (p) => {
      await probes(p, [120, null, 80]);
      await p.emit('diag:done', { success_count: 2, total: 20, min_ms: 1, max_ms: 2, avg_ms: 1 });
      assert.deepEqual(await stats(p), { statMin: '80 ms', statAvg: '100 ms', statMax: '120 ms', statSuccess: '2 / 20' });
      assert.equal(await p.text('statusBadge'), '2/20 OK');

      await p.page.click('#btnRerun');
      assert.deepEqual(await p.invoked('rerun_diag'), [null]);
      assert.deepEqual(await stats(p), { statMin: '—', statAvg: '—', statMax: '—', statSuccess: '0 / 20' });
      assert.equal((await p.style('statAvg', ['color'])).color, 'rgb(29, 29, 31)');
      assert.deepEqual([await p.text('statusBadge'), await p.call(() => statusBadge.className)], ['Running…', 'status-badge running']);
      assert.equal(await p.call(() => btnRerun.hidden), true);
      assert.deepEqual(await pixels(p, [[centre(0), BASE - 2], [centre(0), BASE - 5]]), [PLACEHOLDER, 'clear']);

      await probes(p, [5]);
      assert.deepEqual(await pixels(p, [[centre(0), BASE - 2], [centre(1), BASE - 2]]), [GREEN, PLACEHOLDER]);
      assert.equal((await stats(p)).statSuccess, '1 / 20');
    });
  });

  test('Close quits in every state, without waiting for an answer', async () => {
    await withPage(PAGE, { plan: { ...TARGET, invoke: { ...TARGET.invoke, quit_app: { never: true } } } }, async (p) => {
      await p.page.click('.btn-close');
      await p.emit('diag:done', { success_count: 0, total: 20 });
      await p.page.click('.btn-close');
      assert.deepEqual(await p.invoked('quit_app'), [null, null]);
      assert.equal(await p.text('statusBadge'), 'Failed');
    });
  });
});

test('outside texts with markup show as text', async () => {
  await withPage(PAGE, { plan: { invoke: { get_diag_target: { result: { host: INJECTION, wan_ip: INJECTION } } } } }, async (p) => {
    assert.equal(await p.text('targetLabel'), `${INJECTION} <--> ${INJECTION}`);
    await assertNoInjection(p);
  });
});

describe('screenshots', () => {
  const mixed = [14, 18, 22, 35, 48, 52, 61, 17, null, 24, 95, 19, 16, 21, 130, 23, 20, 18, null, 26];
  const shots = [
    ['loading', { invoke: { get_diag_target: { never: true } } }, [], null],
    ['running', TARGET, mixed.slice(0, 9), null],
    ['done-partial', TARGET, mixed, { success_count: 18, total: 20 }],
    ['done-complete', { invoke: { get_diag_target: { result: { host: 's3.eu-central-1.example.test', wan_ip: '' } } } },
      Array.from({ length: 20 }, (_, i) => 8 + (i * 7) % 13), { success_count: 20, total: 20 }],
    ['done-failed', TARGET, Array(20).fill(null), { success_count: 0, total: 20 }],
    ['high-peak', TARGET, [40, 60, 300, 120, 80, 45, 210, 30], null],
  ];
  for (const [name, plan, times, done] of shots) {
    test(name, async () => {
      await withPage(PAGE, { plan }, async (p) => {
        await probes(p, times);
        if (done) await p.emit('diag:done', done);
        await p.screenshot(name);
      });
    });
  }
});
