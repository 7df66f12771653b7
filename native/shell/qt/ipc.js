// The shell's own script, run at document creation in the page's main world (after Qt's
// qwebchannel.js, inside the same function scope). It defines window.__VOCALITH_IPC__ for the
// page's shell module (web/src/shell/index.js), and only on the program's own origin.
if (location.origin === 'vocalith://localhost') {
  const callbacks = new Map();
  const eventHandlers = [];
  const waiting = [];
  let nextId = 1;
  let native = null;

  const receive = (text) => {
    const message = JSON.parse(text);
    if ('event' in message) {
      for (const handler of eventHandlers.slice()) {
        try {
          handler(message.event);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const fn = callbacks.get(message.answer);
    callbacks.delete(message.answer);
    callbacks.delete(message.other);
    if (fn) fn(message.payload);
  };

  // The channel connects asynchronously; what the page posts before that waits here.
  new QWebChannel(qt.webChannelTransport, (channel) => {
    native = channel.objects.vocalith;
    native.message.connect(receive);
    for (const text of waiting.splice(0)) native.post(text);
    native.connected();
  });

  Object.defineProperty(window, '__VOCALITH_IPC__', {
    value: Object.freeze({
      invokeKey: '@INVOKE_KEY@',
      post(message) {
        const text = JSON.stringify(message);
        if (native) native.post(text);
        else waiting.push(text);
      },
      register(fn) {
        const id = nextId++;
        callbacks.set(id, fn);
        return id;
      },
      onEvent(fn) {
        eventHandlers.push(fn);
      },
    }),
  });
}
