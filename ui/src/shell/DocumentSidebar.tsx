import { useAppStore } from "../store";

// The frame of the document sidebar: the job list, newest first.
export function DocumentSidebar() {
  const jobs = useAppStore((s) => s.jobs);
  const activeJobId = useAppStore((s) => s.activeJobId);
  const setActiveJobId = useAppStore((s) => s.setActiveJobId);
  return (
    <nav className="flex h-full flex-col gap-1 overflow-y-auto p-2 text-sm" aria-label="文档">
      <div className="px-2 pb-1 pt-2 text-xs text-muted-foreground">文档</div>
      {jobs.map((job) => (
        <button
          key={job.id}
          type="button"
          data-active={job.id === activeJobId}
          className="truncate rounded-md px-2 py-1.5 text-left hover:bg-sidebar-accent data-[active=true]:bg-sidebar-accent data-[active=true]:font-semibold"
          onClick={() => setActiveJobId(job.id)}
        >
          {job.filename}
        </button>
      ))}
    </nav>
  );
}
