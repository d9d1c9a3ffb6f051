import { useAppStore } from "../store";

// The workspace frame; the import panel and the preview panes take this place.
export function WorkspaceView() {
  const document = useAppStore((s) => s.activeDocument);
  const segments = useAppStore((s) => s.previewSegments);
  return (
    <section className="p-6" data-testid="workspace">
      {document ? (
        <p className="text-sm text-muted-foreground">
          {document.filename} · {segments.length} 段
        </p>
      ) : (
        <p className="text-sm text-muted-foreground">暂无文档</p>
      )}
    </section>
  );
}
