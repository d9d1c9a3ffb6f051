// The lines under the toolbar: the notice of a finished export (hidden while
// an error shows) and the error of the last action.
import { btn } from "../components/ConfirmDialog";

export function WorkspaceBanners({
  notice,
  error,
  onDismissNotice,
}: {
  notice: string | null;
  error: string | null;
  onDismissNotice: () => void;
}) {
  return (
    <>
      {notice && !error && (
        <div
          role="status"
          data-testid="workspace-notice"
          className="flex shrink-0 items-center gap-2 border-b border-emerald-200 bg-emerald-50 px-4 py-2 text-sm text-emerald-800 dark:border-emerald-900 dark:bg-emerald-950 dark:text-emerald-200"
        >
          <span className="min-w-0 flex-1 break-all">{notice}</span>
          <button type="button" className={btn("ghost", "h-6 px-2")} onClick={onDismissNotice}>
            知道了
          </button>
        </div>
      )}
      {error && (
        <div role="alert" data-testid="workspace-error" className="shrink-0 border-b border-red-200 bg-red-50 px-4 py-2 text-sm text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300">
          {error}
        </div>
      )}
    </>
  );
}
