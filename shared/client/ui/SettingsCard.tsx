import { useId } from 'react';

/** A switch with its title and description; `disabled` dims the card and stops the switch. */
export function SettingsCard({
  title,
  description,
  on,
  onToggle,
  dependent = false,
  disabled = false,
}: {
  title: string;
  description: string;
  on: boolean;
  onToggle: () => void;
  dependent?: boolean;
  disabled?: boolean;
}) {
  const id = useId();
  const classes = ['settings-card'];
  if (dependent) classes.push('settings-card-dependent');
  if (disabled) classes.push('disabled');
  return (
    <div className={classes.join(' ')}>
      <div className="settings-card-text">
        <h3 id={`${id}-title`}>{title}</h3>
        <p id={`${id}-description`}>{description}</p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-description`}
        className={on ? 'settings-switch on' : 'settings-switch'}
        disabled={disabled}
        onClick={onToggle}
      >
        <span className="settings-switch-knob" />
      </button>
    </div>
  );
}
