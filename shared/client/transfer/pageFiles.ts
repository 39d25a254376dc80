// The page's own ways for files to leave and arrive: a download for each export, and drops that never
// send the window away.

/** How long a saved file's address stays valid: a save dialog may stay open a while before it reads it. */
const KEEP_ADDRESS_MS = 10 * 60_000;

/** Hands a file to the browser's download (in the desktop program, its save dialog). */
export function saveFile(name: string, file: Blob): void {
  const address = URL.createObjectURL(file);
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.rel = 'noopener';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), KEEP_ADDRESS_MS);
}

/** Whether a drag carries files (from the system's file manager, say). */
export function carriesFiles(event: DragEvent | { dataTransfer: DataTransfer | null }): boolean {
  return Array.from(event.dataTransfer?.types ?? []).includes('Files');
}

function editable(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || target.closest('input, textarea') !== null);
}

/**
 * Keeps drops from taking the window away: a file or link dropped where nothing takes it would otherwise
 * be opened in the window's place, leaving the page and what is unsaved. Text dropped into a text field,
 * and a link too, still lands there; places that take files (the document list) handle their drops first.
 */
export function guardDrops(target: Window): () => void {
  const refused = (event: DragEvent) => !event.defaultPrevented && (carriesFiles(event) || !editable(event.target));
  const onOver = (event: DragEvent) => {
    if (!refused(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
  };
  const onDrop = (event: DragEvent) => {
    if (refused(event)) event.preventDefault();
  };
  target.addEventListener('dragover', onOver);
  target.addEventListener('drop', onDrop);
  return () => {
    target.removeEventListener('dragover', onOver);
    target.removeEventListener('drop', onDrop);
  };
}
