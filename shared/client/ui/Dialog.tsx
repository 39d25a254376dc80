import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from 'react';

const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), [tabindex]:not([tabindex="-1"])';

/**
 * Moves the keyboard into an overlay as it opens and hands it back to where it was when it closes, so a
 * keyboard user never lands at the top of the page.
 */
export function useFocusOnOpen(target: RefObject<HTMLElement | null>, select = false) {
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const element = target.current;
    element?.focus();
    if (select && element instanceof HTMLInputElement) element.select();
    return () => {
      if (before && before.isConnected && document.activeElement === document.body) before.focus();
    };
    // Once per opening: the overlay's mount.
  }, []);
}

/** Keeps Tab and Shift+Tab cycling inside the dialog box while it is modal, also while nothing in it can take the focus. */
export function trapTab(event: KeyboardEvent<HTMLElement>) {
  if (event.key !== 'Tab') return;
  const items = [...event.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE)];
  const first = items[0];
  const last = items[items.length - 1];
  if (!first || !last) {
    event.preventDefault();
    return;
  }
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

/** A modal dialog box's keys: Escape cancels it, and Tab stays inside. */
export const modalKeys = (onCancel: () => void) => (event: KeyboardEvent<HTMLElement>) => {
  if (event.key === 'Escape') onCancel();
  trapTab(event);
};

/**
 * While the dialog's request is in flight its buttons are disabled and the one that held the focus drops
 * it; the dialog box itself keeps it, so the keyboard stays in the dialog instead of falling to the page.
 */
export function useHoldFocusWhileBusy(box: RefObject<HTMLElement | null>, busy: boolean) {
  useEffect(() => {
    if (busy) box.current?.focus();
  }, [busy, box]);
}

/** Centres a dialog over the tinted backdrop; a press on the backdrop itself closes it unless `busy`. */
export function Backdrop({ onDismiss, busy, children }: { onDismiss: () => void; busy: boolean; children: ReactNode }) {
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onDismiss();
      }}
    >
      {children}
    </div>
  );
}

/**
 * A confirmation in the look of the delete dialog: the warning mark, a question, what follows, and the
 * buttons. The keyboard starts on "取消", so Enter never confirms by accident. `busy` (with its label) is
 * for a confirmation that waits on a request.
 */
export function ConfirmDialog({
  heading,
  text,
  confirmLabel,
  busyLabel = confirmLabel,
  busy = false,
  onCancel,
  onConfirm,
}: {
  heading: string;
  text: string;
  confirmLabel: string;
  busyLabel?: string;
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLElement>(null);
  useFocusOnOpen(cancel);
  useHoldFocusWhileBusy(box, busy);
  return (
    <Backdrop busy={busy} onDismiss={onCancel}>
      <section
        ref={box}
        tabIndex={-1}
        className="delete-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="delete-dialog-heading"
        aria-describedby="delete-dialog-text"
        onKeyDown={modalKeys(onCancel)}
      >
        <div className="delete-dialog-icon" aria-hidden="true">
          !
        </div>
        <h2 id="delete-dialog-heading">{heading}</h2>
        <p id="delete-dialog-text">{text}</p>
        <div className="dialog-actions">
          <button ref={cancel} type="button" className="dialog-cancel" disabled={busy} onClick={onCancel}>
            取消
          </button>
          <button type="button" className="dialog-confirm" disabled={busy} onClick={onConfirm}>
            {busy ? busyLabel : confirmLabel}
          </button>
        </div>
      </section>
    </Backdrop>
  );
}
