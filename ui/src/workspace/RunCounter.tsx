// The rolling character counter of a PDF run and the run's elapsed time.
import { useEffect, useRef, useState } from "react";
import { formatElapsed } from "./toolbar-logic";
import { useContentWidth } from "./WidthFollow";

const ROLL_MS = 220;

function Digit({ value }: { value: string }) {
  const [previous, setPrevious] = useState<string | null>(null);
  const last = useRef(value);
  useEffect(() => {
    if (last.current === value) return;
    setPrevious(last.current);
    last.current = value;
    const timer = window.setTimeout(() => setPrevious(null), ROLL_MS);
    return () => window.clearTimeout(timer);
  }, [value]);
  return (
    <span className="kestrin-run-count-digit" data-rolling={previous !== null ? "true" : "false"}>
      {previous !== null && <span className="kestrin-run-count-digit-previous">{previous}</span>}
      <span className="kestrin-run-count-digit-current">{value}</span>
    </span>
  );
}

export function RunCountValue({ value }: { value: number }) {
  const whole = Math.max(0, Math.floor(Number.isFinite(value) ? value : 0));
  const text = whole.toLocaleString();
  const { ref, width } = useContentWidth<HTMLSpanElement>();
  return (
    <span className="kestrin-run-count-value" aria-label={`${text} 字`} style={{ width: width ?? undefined }}>
      <span ref={ref} className="kestrin-run-count-content" aria-hidden>
        <span className="kestrin-run-count-number">
          {[...text].map((char, index) =>
            /\d/.test(char) ? (
              <Digit key={index} value={char} />
            ) : (
              <span key={index} className="kestrin-run-count-separator">
                {char}
              </span>
            ),
          )}
        </span>
        <span className="kestrin-run-count-unit">字</span>
      </span>
    </span>
  );
}

// Milliseconds since the run started, refreshed every second; 0 without a run.
export function useElapsed(running: boolean, startedAtMs: number | null | undefined): number {
  const firstSeen = useRef<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  if (!running) firstSeen.current = null;
  else if (firstSeen.current === null) firstSeen.current = Date.now();
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running]);
  if (!running) return 0;
  const start = startedAtMs ?? firstSeen.current ?? now;
  return Math.max(0, now - start);
}

export function ElapsedTime({ ms }: { ms: number }) {
  return <span className="kestrin-run-time-value">{formatElapsed(ms)}</span>;
}
