const pad = (n) => String(n).padStart(2, '0');

// Minutes and seconds; hours are not split off (3725 reads 62:05).
export function formatDuration(seconds) {
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}
