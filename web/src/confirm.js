import { createApp, reactive } from 'vue';
import Confirm from './components/Confirm.vue';

// The one box on screen, drawn into the body outside the application's own tree.
let shown = null;

function remove() {
  shown.app.unmount();
  shown.el.remove();
  shown = null;
}

// Resolves with true for "Yes", false for "No". A call while a box is shown takes that box over:
// its message and callbacks are replaced, and the earlier promise never settles.
export function confirm(message) {
  return new Promise((resolve) => {
    const state = {
      message,
      yesCallback: () => { remove(); resolve(true); },
      cancelCallback: () => { remove(); resolve(false); },
    };
    if (shown) {
      Object.assign(shown.state, state);
      return;
    }
    const el = document.createElement('div');
    document.body.appendChild(el);
    const box = reactive(state);
    const app = createApp(Confirm, { state: box });
    shown = { app, el, state: box };
    app.mount(el);
  });
}
