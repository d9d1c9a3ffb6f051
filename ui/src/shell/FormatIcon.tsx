// A document format's small symbol: PDF, the Markdown mark, or a letter T.
export function FormatIcon({ format, className = "" }: { format: string | undefined; className?: string }) {
  const common = {
    width: 16,
    height: 16,
    viewBox: "0 0 16 16",
    "aria-hidden": true,
    className: `kestrin-format-icon shrink-0 opacity-70 dark:invert ${className}`,
    "data-format": format === "pdf" ? "pdf" : format === "markdown" ? "markdown" : "text",
  } as const;
  if (format === "pdf") {
    return (
      <svg {...common} fill="none" stroke="#000" strokeWidth="1.2">
        <path d="M9.5 1.5H4a1.5 1.5 0 0 0-1.5 1.5v10A1.5 1.5 0 0 0 4 14.5h8a1.5 1.5 0 0 0 1.5-1.5V5.5z" />
        <path d="M9.5 1.5v4h4" />
        <text x="8" y="12" fontSize="4.6" textAnchor="middle" fill="#000" stroke="none" fontFamily="sans-serif" fontWeight="700">
          PDF
        </text>
      </svg>
    );
  }
  if (format === "markdown") {
    return (
      <svg {...common} fill="none" stroke="#000" strokeWidth="1.2" strokeLinejoin="round">
        <rect x="0.8" y="3" width="14.4" height="10" rx="1.5" />
        <path d="M3.2 10.5v-5l2 2.3 2-2.3v5M11.2 5.5v5M9.5 8.8l1.7 1.7 1.7-1.7" />
      </svg>
    );
  }
  return (
    <svg {...common} fill="none" stroke="#000" strokeWidth="1.4" strokeLinecap="round">
      <rect x="1.5" y="1.5" width="13" height="13" rx="2" strokeWidth="1.1" />
      <path d="M4.8 4.8h6.4M8 4.8v6.6" />
    </svg>
  );
}
