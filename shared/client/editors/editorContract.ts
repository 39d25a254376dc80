/** What every editor shares with the editing session: the content in, the complete new content out. */
export interface EditorProps {
  /** The open document's content draft. */
  readonly value: string;
  /** Called with the whole new content after each change the editor makes. */
  readonly onChange: (content: string) => void;
}
