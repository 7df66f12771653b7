/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{vue,js}'],
  theme: {
    // The page's whole palette; nothing outside it can be used by mistake.
    colors: {
      transparent: 'transparent',
      current: 'currentColor',
      white: '#ffffff',
      neutral: {
        200: '#e5e5e5',
        400: '#a3a3a3',
        500: '#737373',
        600: '#525252',
        700: '#404040',
        800: '#262626',
        900: '#171717',
      },
      emerald: { 500: '#10b981' },
      green: { 500: '#22c55e' },
      blue: { 400: '#60a5fa' },
      red: { 600: '#dc2626' },
      slate: { 400: '#94a3b8' },
      thumb: '#444444',
    },
    boxShadow: {
      large: '0 25px 50px -12px rgb(0 0 0 / 0.25)',
      medium: '0 20px 25px -5px rgb(0 0 0 / 0.1), 0 8px 10px -6px rgb(0 0 0 / 0.1)',
      small: '0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)',
      none: 'none',
    },
    borderRadius: {
      none: '0',
      lg: '.5rem',
      xl: '.75rem',
      '3xl': '1.5rem',
      scroll: '10px',
    },
    extend: {
      fontFamily: {
        sans: [
          'ui-sans-serif', 'system-ui', '-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'Roboto',
          '"Helvetica Neue"', 'Arial', '"Noto Sans"', 'sans-serif',
          '"Apple Color Emoji"', '"Segoe UI Emoji"', '"Segoe UI Symbol"', '"Noto Color Emoji"',
        ],
      },
    },
  },
  // Words of the scripts that would otherwise turn into unused utilities.
  blocklist: ['visible', 'resize', 'filter'],
  // Scope Tailwind's variable defaults to the rules that use them: on every element they make the
  // web view's style work several times slower for a long task list.
  experimental: { optimizeUniversalDefaults: true },
  plugins: [],
};
