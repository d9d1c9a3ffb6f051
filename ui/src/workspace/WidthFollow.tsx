// A container whose width follows its content's, so a label that changes
// widens or narrows the control smoothly.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

export function useContentWidth<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => {
      const next = Math.ceil(Math.max(element.scrollWidth, element.getBoundingClientRect().width));
      setWidth((old) => (old === next ? old : next));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  return { ref, width };
}

export function WidthFollow({ children, className = "" }: { children: ReactNode; className?: string }) {
  const { ref, width } = useContentWidth<HTMLDivElement>();
  return (
    <div
      className={`kestrin-width-follow inline-flex overflow-hidden ${className}`}
      style={{ width: width ?? undefined }}
    >
      <div ref={ref} className="inline-flex w-max shrink-0 items-center">
        {children}
      </div>
    </div>
  );
}
