// The product website, shown and opened by the About dialog.
export const websiteUrl = 'https://vocalith.app';
