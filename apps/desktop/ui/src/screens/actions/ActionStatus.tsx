import { ActionIcon, Button } from '@mantine/core';
import { IconAlertCircle, IconCircleCheck, IconX } from '@tabler/icons-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import './actions.css';
import { nextToast, TOAST_MS, type ActionStatusMessage, type ToastAction, type ToastTone } from '../../model/mailActions';

export interface ActionStatusProps {
  message: string;
  tone: ToastTone;
  action?: ToastAction;
  dismiss: { label: string; handler: () => void };
}

/** The one toast of a window: the outcome of the last action, with an optional follow-up button. */
export function ActionStatus({ message, tone, action, dismiss }: ActionStatusProps) {
  return (
    <div className="action-status" data-tone={tone} role="status" aria-live="polite" aria-atomic="true">
      {tone === 'error' ? <IconAlertCircle size={18} className="action-status-icon" /> : <IconCircleCheck size={18} className="action-status-icon" />}
      <span className="action-status-message">{message}</span>
      {action && (
        <Button className="action-status-action" size="compact-sm" variant="light" disabled={action.disabled} onClick={action.onAction}>
          {action.label}
        </Button>
      )}
      <ActionIcon className="action-status-dismiss" variant="subtle" color="gray" size="sm" aria-label={dismiss.label} title={dismiss.label} onClick={dismiss.handler}>
        <IconX size={14} />
      </ActionIcon>
    </div>
  );
}

/** The window's toast: each new one replaces the last; one without an action leaves after 2.5 s. */
export function useActionStatus() {
  const [toast, setToast] = useState<ActionStatusMessage | null>(null);
  const last = useRef<ActionStatusMessage | null>(null);
  const show = useCallback((message: string, tone: ToastTone = 'success', action?: ToastAction) => {
    const next = nextToast(last.current, message, tone, action);
    last.current = next;
    setToast(next);
  }, []);
  const hide = useCallback(() => setToast(null), []);
  useEffect(() => {
    if (!toast || toast.action) return;
    const timer = setTimeout(() => setToast((current) => (current?.id === toast.id ? null : current)), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  return { toast, show, hide };
}
