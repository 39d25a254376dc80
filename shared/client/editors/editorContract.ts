/** What every editor shares with the editing session: the content in, the complete new content out. */
export interface EditorProps {
  /** The open document's content draft. */
  readonly value: string;
  /**
   * Called with the whole new content after each change the editor makes, and the `value` that change was
   * made on when the editor reports later than it edits (a newer `value` may have come in between).
   */
  readonly onChange: (content: string, basedOn?: string) => void;
}
