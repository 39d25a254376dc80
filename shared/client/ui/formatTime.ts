/**
 * A time stamp as a short local time in the zh-CN way: month/day and a 24-hour HH:mm, no year (3/7 09:05).
 * A text that is no time stamp is shown as it came rather than as "NaN".
 */
export function formatShortDateTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${date.getMonth() + 1}/${date.getDate()} ${two(date.getHours())}:${two(date.getMinutes())}`;
}
