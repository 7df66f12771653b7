// The page's side of the desktop shell. The shell's own script (injected before the page runs)
// provides window.__VOCALITH_IPC__ with:
//   invokeKey          the run's random key; a message without it is dropped unanswered
//   post(message)      sends one message object to the native side
//   register(fn)       keeps a one-shot callback, returns its numeric id
//   onEvent(fn)        fn({event, windowLabel, payload, id}) for every event of the native side
// A message carries `cmd`, the ids `callback` and `error`, `__invokeKey`, `__module` for the
// shell's own requests ("dialog", "window"; absent for the program's commands) and the
// arguments at the top level.

const bridge = () => window.__VOCALITH_IPC__;

// A lone surrogate has no UTF-8 form: a call that holds one is refused here rather than sent.
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

function wellFormed(args) {
  let ok = true;
  JSON.stringify(args, (key, value) => {
    if (loneSurrogate.test(key) || (typeof value === 'string' && loneSurrogate.test(value))) ok = false;
    return value;
  });
  return ok;
}

function request(module, cmd, args = {}) {
  return new Promise((resolve, reject) => {
    if (!wellFormed(args)) return reject('invalid message: lone surrogate in a string');
    const b = bridge();
    const message = { ...args, cmd, callback: b.register(resolve), error: b.register(reject), __invokeKey: b.invokeKey };
    if (module) message.__module = module;
    b.post(message);
  });
}

export function invoke(cmd, args = {}) {
  return request(null, cmd, args);
}

const listeners = new Map();
let dispatching = false;

function ensureDispatch() {
  if (dispatching) return;
  dispatching = true;
  bridge().onEvent((record) => {
    for (const handler of listeners.get(record.event) ?? []) handler(record);
  });
}

// Global: handlers see the event whichever window it was emitted on. Never removed.
export function listen(event, handler) {
  ensureDispatch();
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(handler);
  return Promise.resolve(() => {});
}

export const dialog = {
  // options: { multiple, filters: [{ name, extensions }] } -> null | path | [paths]
  open: (options = {}) => request('dialog', 'open', { options }),
  // -> true for "Yes", false for "No"
  ask: (message, options = {}) => request('dialog', 'ask', { message, title: options.title ?? '' }),
};

export const appWindow = {
  onResized: (handler) => listen('window/resized', (e) => handler(e)),
  // The handler gets an event with preventDefault(); the window closes only when not prevented.
  onCloseRequested: (handler) =>
    listen('window/close-requested', async (e) => {
      let prevented = false;
      await handler({ ...e, preventDefault: () => { prevented = true; } });
      if (!prevented) await request('window', 'close');
    }),
  // payload: the dropped files' paths
  onFileDrop: (handler) => listen('window/file-drop', (e) => handler(e)),
  setSize: (width, height) => request('window', 'setSize', { width, height }),
};
