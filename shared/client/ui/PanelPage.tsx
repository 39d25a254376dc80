import type { ReactNode } from 'react';

/**
 * The page pattern the panels share: it fills the editor area and scrolls by itself, with the header
 * (back button, centred title, optional action) scrolling along at its top.
 */
export function PanelPage({
  className,
  title,
  backLabel,
  onBack,
  action,
  children,
}: {
  className: 'settings-page' | 'about-page' | 'feedback-page' | 'history-panel' | 'trash-page';
  title: string;
  backLabel: string;
  onBack: () => void;
  action?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className={className}>
      <header className={action ? 'settings-header has-action' : 'settings-header'}>
        <button type="button" className="page-back" aria-label={backLabel} title={backLabel} onClick={onBack}>
          ‹
        </button>
        <h1>{title}</h1>
        {action ?? <span aria-hidden="true" />}
      </header>
      {children}
    </div>
  );
}
