import { isInsideShell, invoke } from '../shell/shell';

/** The window's own drag strip: the windows have no title bar of their own above the content. */
export function WindowDragRegion({ className = 'window-drag-region' }: { className?: string }) {
  return (
    <div
      className={className}
      aria-hidden="true"
      data-pelso-drag-region=""
      onMouseDown={(e) => {
        if (e.button !== 0 || !isInsideShell()) return;
        void invoke('plugin:window|start_dragging').catch(() => {});
      }}
    />
  );
}

export function EmptyState({ icon, title, body, children }: { icon?: React.ReactNode; title: string; body?: string; children?: React.ReactNode }) {
  return (
    <div className="empty-state">
      <div className="empty-state-inner">
        {icon ? <div className="empty-symbol">{icon}</div> : null}
        <h2 className="empty-title">{title}</h2>
        {body ? <p className="empty-body">{body}</p> : null}
        {children}
      </div>
    </div>
  );
}
