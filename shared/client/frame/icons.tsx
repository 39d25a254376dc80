// Line icons drawn in the colour of the surrounding text.

const stroke = {
  fill: 'none',
  stroke: 'currentColor',
  strokeLinecap: 'round',
  strokeLinejoin: 'round',
} as const;

/** Chevron on a 20-unit grid. */
export function Chevron({ direction, className }: { direction: 'up' | 'down' | 'left' | 'right'; className?: string }) {
  const points = { up: '5 12.5 10 7.5 15 12.5', down: '5 7.5 10 12.5 15 7.5', left: '12.5 5 7.5 10 12.5 15', right: '7.5 5 12.5 10 7.5 15' }[direction];
  return (
    <svg className={className} viewBox="0 0 20 20" aria-hidden="true" {...stroke} strokeWidth={1.8}>
      <polyline points={points} />
    </svg>
  );
}

export function ExitIcon({ className }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 24 24" aria-hidden="true" {...stroke} strokeWidth={1.7}>
      <path d="M10 4H6.5A2.5 2.5 0 0 0 4 6.5v11A2.5 2.5 0 0 0 6.5 20H10" />
      <path d="M15 8l4 4-4 4" />
      <path d="M19 12H9.5" />
    </svg>
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}
