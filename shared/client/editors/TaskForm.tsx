import type { TaskFields } from './todoEditing';
import { TITLE_MAX_LENGTH } from './taskList';

export interface TaskFormProps {
  readonly className: string;
  readonly titleLabel: string;
  readonly titlePlaceholder?: string;
  readonly autoFocus: boolean;
  readonly value: TaskFields;
  readonly onChange: (fields: Partial<TaskFields>) => void;
  readonly submitLabel: string;
  readonly onSubmit: () => void;
  /** Shows "取消" where the form can be left without saving. */
  readonly onCancel?: () => void;
}

/** A task's title (required) and description: the new-task form and the full edit form. */
export function TaskForm({ className, titleLabel, titlePlaceholder, autoFocus, value, onChange, submitLabel, onSubmit, onCancel }: TaskFormProps) {
  return (
    <form
      className={className}
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    >
      <input
        aria-label={titleLabel}
        placeholder={titlePlaceholder}
        maxLength={TITLE_MAX_LENGTH}
        required
        autoFocus={autoFocus}
        value={value.title}
        onChange={(event) => onChange({ title: event.target.value })}
      />
      <textarea
        rows={2}
        aria-label="详细描述（选填）"
        placeholder="详细描述（选填）"
        value={value.description}
        onChange={(event) => onChange({ description: event.target.value })}
      />
      <div className="todo-form-actions">
        <button type="submit" className="todo-submit">
          {submitLabel}
        </button>
        {onCancel && (
          <button type="button" className="todo-cancel" onClick={onCancel}>
            取消
          </button>
        )}
      </div>
    </form>
  );
}
