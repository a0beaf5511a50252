import type { TooltipProps } from '@mantine/core';
import { cloneElement, useEffect, useLayoutEffect, useRef, useState, type PointerEvent, type ReactElement, type Ref, type RefObject } from 'react';
import { afterNextPaint, deferredModule, useDeferredModule } from './deferred';

const tooltipModule = deferredModule(() => import('./tooltip'));

// Mantine's tooltip names itself in its element's aria-describedby while open, but not an element it finds by
// reference: this part of the label does it instead, for as long as the label is shown.
function DescribesTarget({ target }: { target: RefObject<HTMLElement | null> }) {
  const marker = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const element = target.current;
    const tooltip = marker.current?.closest('[role="tooltip"]');
    if (!element || !tooltip?.id) return;
    element.setAttribute('aria-describedby', tooltip.id);
    return () => element.removeAttribute('aria-describedby');
  }, [target]);
  return <span ref={marker} hidden />;
}

type TargetProps = { ref?: Ref<HTMLElement | null>; onPointerEnter?: (e: PointerEvent<HTMLElement>) => void };

/**
 * Mantine's tooltip for an element of the mailbox window's first paint: its code (positioning, hover
 * tracking, portal) is fetched and set up after that paint, or when the pointer first reaches the element if
 * sooner, rather than parsed and run before it. The element is rendered once and kept; the tooltip finds it
 * by reference, so arming it neither replaces the element nor moves its focus.
 */
export function DeferredTooltip({ children, ...props }: Omit<TooltipProps, 'children' | 'target'> & { children: ReactElement<TargetProps> }) {
  const target = useRef<HTMLElement | null>(null);
  const [wanted, want] = useState(false);
  useEffect(() => afterNextPaint(() => want(true)), []);
  const module = useDeferredModule(tooltipModule, wanted);
  const ownPointerEnter = children.props.onPointerEnter;
  return (
    <>
      {cloneElement(children, {
        ref: target,
        onPointerEnter: (e: PointerEvent<HTMLElement>) => {
          want(true);
          ownPointerEnter?.(e);
        },
      })}
      {module ? (
        <module.Tooltip
          {...props}
          target={target}
          label={
            <>
              {props.label}
              <DescribesTarget target={target} />
            </>
          }
        />
      ) : null}
    </>
  );
}
