import { appWindow, dialog } from './shell/index.js';
import { exit } from './commands.js';

// The window is held at its built-in size, in logical pixels.
const WIDTH = 1000;
const HEIGHT = 618;

// Registered once, after the application has been mounted; no registration is awaited.
export function registerWindowHandlers() {
  appWindow.onResized(() => appWindow.setSize(WIDTH, HEIGHT));
  window.addEventListener('resize', () => window.resizeTo(WIDTH, HEIGHT));
  appWindow.onCloseRequested(async (event) => {
    // On Yes the native core closes the window itself, after the running task.
    event.preventDefault();
    if (await dialog.ask('Are you sure exit?', { title: 'Vocalith' })) await exit();
  });
}
