import type { EditorProps } from './editorContract';

/** A plain multi-line field: shows `value`, reports the whole text after every edit. Tab keeps moving focus. */
export function PlainTextEditor({ value, onChange }: EditorProps) {
  return (
    <textarea
      className="editor"
      aria-label="文档正文"
      placeholder="开始输入……"
      value={value}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}
