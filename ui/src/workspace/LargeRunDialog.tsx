// The question a large page request asks before it runs: all of its pages, or
// the first few to see the result sooner.
import { btn, ConfirmDialog } from "../components/ConfirmDialog";
import { defaultSelection } from "../lib/pages";
import type { PendingLargeRequest } from "./view-logic";

export function LargeRunDialog({
  pending,
  onClose,
  onAccept,
}: {
  pending: PendingLargeRequest | null;
  onClose: () => void;
  // Runs the request over these of its pages.
  onAccept: (pages: number[], firstPagesOnly: boolean) => void;
}) {
  const suggested = pending ? defaultSelection(pending.pageCount).length : 0;
  return (
    <ConfirmDialog
      open={pending !== null}
      title={`翻译 ${pending?.remaining ?? 0} 页？`}
      onClose={onClose}
      actions={
        <>
          <button type="button" className={btn("ghost")} onClick={onClose}>
            取消
          </button>
          <button
            type="button"
            className={btn("outline")}
            onClick={() => onAccept(defaultSelection(pending?.pageCount ?? 0), true)}
          >
            先翻译前 {suggested} 页
          </button>
          <button type="button" className={btn("primary")} onClick={() => onAccept(pending?.pages ?? [], false)}>
            继续翻译 {pending?.remaining ?? 0} 页
          </button>
        </>
      }
    >
      这个 PDF 共 {pending?.pageCount ?? 0} 页。本次会占用较长时间和磁盘空间， 运行时会降低译文实时预览。建议先翻译前{" "}
      {suggested} 页确认效果。
    </ConfirmDialog>
  );
}
