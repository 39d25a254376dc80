import { useRef, useState } from 'react';
import { Backdrop, modalKeys, useFocusOnOpen } from '../ui/Dialog';
import { normalizeTaskLink } from './taskList';
import type { Task } from './taskList';

const INVALID_LINK = '请输入有效的 http:// 或 https:// 网址';

/** The link of `task`: saved as `onSave` gets it (normalised, or '' to remove it), or left as it was. */
export function TaskLinkDialog({ task, onSave, onClose }: { task: Task; onSave: (url: string) => void; onClose: () => void }) {
  const [draft, setDraft] = useState(task.link);
  const [error, setError] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useFocusOnOpen(input);
  return (
    <Backdrop busy={false} onDismiss={onClose}>
      <section
        tabIndex={-1}
        className="todo-link-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="todo-link-heading"
        onKeyDown={modalKeys(onClose)}
      >
        <h2 id="todo-link-heading">任务跳转链接</h2>
        <p>按住 Command 点击任务可在默认浏览器中打开。</p>
        <form
          onSubmit={(event) => {
            event.preventDefault();
            const link = normalizeTaskLink(draft);
            if (link.valid) onSave(link.url);
            else setError(INVALID_LINK);
          }}
        >
          <input
            ref={input}
            type="text"
            inputMode="url"
            aria-label="网址"
            placeholder="https://example.com/plan"
            value={draft}
            onChange={(event) => {
              setDraft(event.target.value);
              setError('');
            }}
          />
          {error !== '' && (
            <p className="todo-link-error" role="alert">
              {error}
            </p>
          )}
          <div className="todo-link-dialog-actions">
            {task.link !== '' && (
              <button type="button" className="todo-link-remove" onClick={() => onSave('')}>
                移除链接
              </button>
            )}
            <button type="button" className="dialog-cancel" onClick={onClose}>
              取消
            </button>
            <button type="submit" className="todo-link-save">
              保存
            </button>
          </div>
        </form>
      </section>
    </Backdrop>
  );
}
