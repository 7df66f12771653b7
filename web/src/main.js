import './style.css';
import { listen } from './shell/index.js';

// The components mount here; until then the page only shows that it loaded.
window.__vocalithPage = { listen };
