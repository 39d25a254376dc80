import { EditorView, placeholder } from '@codemirror/view';
import type { EditorProps } from './editorContract';
import { TextField } from './TextField';

export { REPORT_AFTER_FRAME_ABOVE } from './TextField';

const plainText = [
  placeholder('开始输入……'),
  EditorView.contentAttributes.of({ 'aria-label': '文档正文', spellcheck: 'false' }),
];

/** A plain text document: the text field and nothing else. */
export function PlainTextEditor({ value, onChange }: EditorProps) {
  return <TextField className="editor" value={value} onChange={onChange} extensions={plainText} />;
}
