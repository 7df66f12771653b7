// Runs the page's benchmarks with the page's own build settings: npx vitest run --config bench/vitest.config.js
import base from '../vite.config.js';

export default { ...base, test: { ...base.test, include: ['bench/**/*.bench.js'] } };
