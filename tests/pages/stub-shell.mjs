// The stand-in for the shell's script object. It is serialised into every
// page before the page's own script runs (page.addInitScript), so it must be
// self-contained: no closures over module state.
//
// plan = { invoke: { <command>: rule }, listen: { <event>: rule } }
// rule = { result: value }            answer at once
//      | { error: 'text' }            reject with that text (a plain string)
//      | { result|error, delayMs: n } answer late
//      | { hold: true }               wait until the test calls __stub.settle(name, outcome)
//      | { never: true }              never settle
// Without a rule, invoke answers null and listen registers at once.
export function installStub(plan) {
  const log = [];
  const handlers = new Map();
  const held = new Map();
  const rules = { invoke: { ...(plan.invoke || {}) }, listen: { ...(plan.listen || {}) } };

  function answer(kind, name, onResolve) {
    const rule = rules[kind][name];
    return new Promise((resolve, reject) => {
      const settle = (outcome) => {
        if (outcome && Object.prototype.hasOwnProperty.call(outcome, 'error')) {
          reject(outcome.error);
        } else {
          onResolve();
          resolve(outcome && Object.prototype.hasOwnProperty.call(outcome, 'result') ? outcome.result : null);
        }
      };
      if (!rule) return settle({ result: kind === 'listen' ? undefined : null });
      if (rule.never) return undefined;
      if (rule.hold) {
        const queue = held.get(name) || [];
        queue.push(settle);
        held.set(name, queue);
        return undefined;
      }
      if (rule.delayMs) return setTimeout(() => settle(rule), rule.delayMs);
      return settle(rule);
    });
  }

  window.__TOLVO__ = {
    invoke(cmd, args) {
      log.push({ type: 'invoke', name: cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      return answer('invoke', cmd, () => {});
    },
    listen(event, handler) {
      log.push({ type: 'listen', name: event });
      const unlisten = () => {
        const list = handlers.get(event) || [];
        handlers.set(event, list.filter((h) => h !== handler));
      };
      // The handler counts as registered only once the registration is
      // confirmed, as in the shell: events sent earlier are not delivered.
      return answer('listen', event, () => {
        handlers.set(event, [...(handlers.get(event) || []), handler]);
      }).then(() => unlisten);
    },
  };

  window.__stub = {
    log,
    rules,
    // Delivers an event the way the shell does; answers how many handlers heard it.
    emit(event, payload) {
      const list = handlers.get(event) || [];
      for (const h of list) h({ event, payload });
      return list.length;
    },
    settle(name, outcome) {
      const queue = held.get(name) || [];
      const next = queue.shift();
      if (!next) throw new Error('nothing held for ' + name);
      next(outcome);
    },
    heldCount(name) {
      return (held.get(name) || []).length;
    },
    invoked(cmd) {
      return log.filter((e) => e.type === 'invoke' && e.name === cmd);
    },
  };
}
