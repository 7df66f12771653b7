import { createApp } from 'vue';
import './style.css';
import App from './App.vue';
import { registerWindowHandlers } from './window.js';

createApp(App).mount('#app');
registerWindowHandlers();
