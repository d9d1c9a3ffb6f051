// The bar across the top of the workspace. It only displays and asks: every
// value comes from the workspace view and every action is a callback into it.
import { useEffect, useState } from "react";
import { btn } from "../components/ConfirmDialog";
import {
  ArrowRightIcon,
  ChevronLeftIcon,
  ChevronRightIcon,
  ClockIcon,
  BilingualIcon,
  DocumentIcon,
  PagesIcon,
  PauseIcon,
  Spinner,
  TextIcon,
  WarningIcon,
} from "../components/icons";
import type { KestrinJobSummary, KestrinTranslationFile } from "../lib/types";
import type { PdfRunProgress } from "../store/app-store";
import { ElapsedTime, RunCountValue, useElapsed } from "./RunCounter";
import {
  blockingReason,
  committedPage,
  exportOffered,
  isComplete,
  pagesWord,
  phaseLabel,
  rangeFieldText,
  selectionBadge,
} from "./toolbar-logic";
import { WidthFollow } from "./WidthFollow";

// In this order in both selects.
const TOOLBAR_LANGUAGES = [
  { value: "zh-CN", label: "简体中文" },
  { value: "en", label: "英文" },
];

export interface WorkspaceToolbarProps {
  job: KestrinJobSummary;
  activeTranslationFile: KestrinTranslationFile | null;
  isTranslating: boolean;
  isPausingTranslation?: boolean;
  isTranslationBusyElsewhere?: boolean;
  // The job is shown from its first blocks until the whole job is in: the
  // actions that write from its segments wait.
  isJobLoading?: boolean;
  isRuntimeStarting: boolean;
  isRuntimeUnavailable?: boolean;
  // A line under the panel's message: the back end's own words, or where to look.
  runtimeUnavailableDetail?: string | null;
  runtimeUnavailableMessage?: string | null;
  isPdfEngineUnavailable?: boolean;
  pdfEngineUnavailableMessage?: string | null;
  isPdfEngineWarming?: boolean;
  // The layout pack is being installed: no PDF run until it ends.
  isPdfEngineInstalling?: boolean;
  translatedCount: number;
  totalCount: number;
  runStartedAtMs?: number | null;
  pdfProgress?: PdfRunProgress | null;
  sourceLang: string;
  targetLang: string;
  selectedBlockCount: number;
  pdfSelectedPageCount?: number;
  pdfSelectedPages?: readonly number[];
  pdfPageCount?: number;
  pdfCurrentPage?: number;
  pdfForceRetranslate?: boolean;
  onPdfForceRetranslateChange: (force: boolean) => void;
  onPdfNavigate: (page: number) => void;
  onPdfSelectRange: (text: string) => void;
  onSelectAllPages: () => void;
  onDeselectAllPages: () => void;
  onSourceLangChange: (lang: string) => void;
  onTargetLangChange: (lang: string) => void;
  onTranslate: (targetLang: string, sourceLang: string) => void;
  onCancelTranslation: () => void;
  onExport: (kind: "translation" | "bilingual") => void;
  // An export is being written (a PDF takes seconds).
  isExporting?: boolean;
  onRetranslateSelected: () => void;
  onClearSelection: () => void;
  onRetranslateAll: () => void;
  onOpenRuntimeSettings?: () => void;
  // The current file's source and translation in windows of their own.
  onOpenSourcePreview?: () => void;
  onOpenTranslationPreview?: () => void;
}

function Badge({ children, highlighted = false }: { children: React.ReactNode; highlighted?: boolean }) {
  return (
    <WidthFollow>
      <span
        className={`whitespace-nowrap rounded-full border border-border px-2 py-0.5 text-xs tabular-nums ${
          highlighted ? "bg-muted" : ""
        }`}
      >
        {children}
      </span>
    </WidthFollow>
  );
}

function InlineConfirm(props: {
  label: string;
  confirmText: string;
  cancelText?: string;
  destructive?: boolean;
  disabled?: boolean;
  tooltip?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <span className="inline-flex items-center gap-2 whitespace-nowrap text-sm" role="group" aria-label={props.label}>
      <span>{props.label}</span>
      <button
        type="button"
        disabled={props.disabled}
        title={props.tooltip ?? undefined}
        className={`h-7 rounded px-2 font-medium hover:bg-accent disabled:opacity-50 ${props.destructive ? "text-red-600" : ""}`}
        onClick={props.onConfirm}
      >
        {props.confirmText}
      </button>
      <button type="button" className="h-7 rounded px-2 hover:bg-accent" onClick={props.onCancel}>
        {props.cancelText ?? "取消"}
      </button>
    </span>
  );
}

function Chip({ icon, title, children }: { icon: React.ReactNode; title: string; children: React.ReactNode }) {
  return (
    <span className="inline-flex items-center gap-1 whitespace-nowrap text-xs tabular-nums" title={title}>
      {icon}
      {children}
    </span>
  );
}

function RunStatusPill(props: WorkspaceToolbarProps & { isPdf: boolean }) {
  const elapsed = useElapsed(props.isTranslating, props.runStartedAtMs);
  const progress = props.pdfProgress;
  const phase = props.isPdf
    ? props.isPausingTranslation
      ? "正在停止"
      : progress
        ? phaseLabel(progress.phase)
        : "准备翻译引擎"
    : "翻译中";
  return (
    <div
      className="flex h-8 items-center gap-2 rounded-full border border-border px-3 text-sm"
      style={{ maxWidth: "min(38rem, 64vw)" }}
      data-testid="run-status"
    >
      <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-blue-500 motion-reduce:animate-none" />
      <span className="min-w-0 truncate" data-testid="run-phase">
        {phase}
      </span>
      <span className="h-4 w-px bg-border" />
      {props.isPdf && progress?.completedPages != null && progress?.totalPages != null && (
        <Chip icon={<PagesIcon size={13} />} title="当前页">
          {progress.completedPages}/{progress.totalPages} 页
        </Chip>
      )}
      {props.isPdf ? (
        progress?.translatedChars != null && (
          <Chip icon={<TextIcon size={13} />} title="已翻译字数">
            <RunCountValue value={progress.translatedChars} />
          </Chip>
        )
      ) : (
        <Chip icon={<TextIcon size={13} />} title="段落进度">
          <span data-testid="run-count">
            {props.translatedCount}/{props.totalCount}
          </span>
        </Chip>
      )}
      <Chip icon={<ClockIcon size={13} />} title="已用时间">
        <ElapsedTime ms={elapsed} />
      </Chip>
    </div>
  );
}

function PageNavigator(props: WorkspaceToolbarProps) {
  const count = props.pdfPageCount ?? 0;
  const current = props.pdfCurrentPage ?? 1;
  const [text, setText] = useState(String(current));
  const [focused, setFocused] = useState(false);
  useEffect(() => {
    if (!focused) setText(String(current));
  }, [current, focused]);
  const commit = () => {
    const page = committedPage(text, count);
    if (page === null) {
      setText(String(current));
      return;
    }
    setText(String(page));
    props.onPdfNavigate(page);
  };
  return (
    <form
      className="flex items-center gap-1 text-sm"
      onSubmit={(event) => {
        event.preventDefault();
        commit();
      }}
    >
      <button
        type="button"
        title="上一页"
        aria-label="上一页"
        disabled={count <= 0 || current <= 1}
        className="flex h-7 w-7 items-center justify-center rounded hover:bg-accent disabled:opacity-40"
        onClick={() => props.onPdfNavigate(Math.max(1, current - 1))}
      >
        <ChevronLeftIcon />
      </button>
      <span>第</span>
      <input
        aria-label="当前 PDF 页码"
        inputMode="numeric"
        className="h-7 w-10 rounded border border-border bg-background text-center tabular-nums"
        value={text}
        onFocus={(event) => {
          setFocused(true);
          event.currentTarget.select();
        }}
        onBlur={() => {
          setFocused(false);
          if (text !== String(current)) commit();
        }}
        onChange={(event) => setText(event.target.value.replace(/\D/g, ""))}
      />
      <span className="whitespace-nowrap">/ {count > 0 ? count : "-"} 页</span>
      <button
        type="button"
        title="下一页"
        aria-label="下一页"
        disabled={count <= 0 || current >= count}
        className="flex h-7 w-7 items-center justify-center rounded hover:bg-accent disabled:opacity-40"
        onClick={() => props.onPdfNavigate(Math.min(count, current + 1))}
      >
        <ChevronRightIcon />
      </button>
    </form>
  );
}

function PdfLeftGroup(props: WorkspaceToolbarProps) {
  const [range, setRange] = useState("");
  useEffect(() => setRange(""), [props.job.id]);
  const count = props.pdfPageCount ?? 0;
  const selected = props.pdfSelectedPages ?? [];
  const selectedCount = props.pdfSelectedPageCount ?? selected.length;
  // The field follows a selection made elsewhere (the page map, "全选", the
  // run's next pages).
  const selectedKey = selected.join(",");
  useEffect(() => {
    setRange((text) => rangeFieldText(text, selected, count));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedKey, count]);
  const apply = () => {
    if (range.trim() !== "") props.onPdfSelectRange(range.trim());
  };
  return (
    <div className="flex min-w-0 flex-wrap items-center gap-2">
      <PageNavigator {...props} />
      <form
        className="flex items-center gap-1 text-sm"
        onSubmit={(event) => {
          event.preventDefault();
          apply();
        }}
      >
        <span className="whitespace-nowrap">翻译范围</span>
        <input
          aria-label="输入要翻译的 PDF 页面范围"
          placeholder="如 21-30"
          disabled={props.isTranslating}
          value={range}
          onChange={(event) => setRange(event.target.value)}
          className="h-7 w-20 rounded border border-border bg-background px-2 text-sm"
        />
        <button
          type="submit"
          title="应用页面范围"
          aria-label="应用页面范围"
          disabled={props.isTranslating || range.trim() === ""}
          className="flex h-7 w-7 items-center justify-center rounded hover:bg-accent disabled:opacity-40"
        >
          <ArrowRightIcon size={14} />
        </button>
      </form>
      <Badge highlighted={selectedCount > 0}>{selectionBadge(selected, count)}</Badge>
      <span className="h-4 w-px bg-border" />
      <button
        type="button"
        className={btn("ghost", "h-7 px-2")}
        disabled={props.isTranslating || (count > 0 && selectedCount >= count)}
        onClick={props.onSelectAllPages}
      >
        全选
      </button>
      <button
        type="button"
        className={btn("ghost", "h-7 px-2")}
        disabled={props.isTranslating || selectedCount === 0}
        onClick={props.onDeselectAllPages}
      >
        清空
      </button>
      <label className="flex items-center gap-1 whitespace-nowrap text-sm">
        <input
          type="checkbox"
          checked={props.pdfForceRetranslate ?? false}
          disabled={props.isTranslating}
          onChange={(event) => props.onPdfForceRetranslateChange(event.target.checked)}
        />
        强制重翻
      </label>
    </div>
  );
}

export function WorkspaceToolbar(props: WorkspaceToolbarProps) {
  const [pauseOpen, setPauseOpen] = useState(false);
  const [retranslateOpen, setRetranslateOpen] = useState(false);
  const isPdf = props.job.format === "pdf";
  const facts = {
    isPdf,
    translationFile: props.activeTranslationFile,
    sourceLang: props.sourceLang,
    targetLang: props.targetLang,
    selectedPageCount: props.pdfSelectedPageCount ?? props.pdfSelectedPages?.length ?? 0,
    busyElsewhere: props.isTranslationBusyElsewhere ?? false,
    jobLoading: props.isJobLoading ?? false,
    runtimeUnavailable: props.isRuntimeUnavailable ?? false,
    runtimeUnavailableMessage: props.runtimeUnavailableMessage,
    pdfEngineUnavailable: props.isPdfEngineUnavailable ?? false,
    pdfEngineUnavailableMessage: props.pdfEngineUnavailableMessage,
    pdfEngineWarming: props.isPdfEngineWarming ?? false,
  };
  const reason = blockingReason(facts);
  const blocked = reason !== null;
  const complete = isComplete(facts);
  const word = pagesWord(props.pdfSelectedPages ?? [], props.pdfPageCount ?? 0);

  let mainAction;
  if (isPdf && props.isPdfEngineInstalling) {
    mainAction = (
      <button type="button" disabled title={reason ?? undefined} className={btn("primary")} data-testid="translate">
        <Spinner size={12} />
        PDF 组件安装中…
      </button>
    );
  } else if (props.isRuntimeStarting) {
    mainAction = (
      <button type="button" disabled className={btn("primary")}>
        <Spinner size={12} />
        正在启动模型…
      </button>
    );
  } else if (props.selectedBlockCount > 0) {
    mainAction = (
      <button
        type="button"
        disabled={blocked}
        title={reason ?? undefined}
        className={btn("primary")}
        onClick={props.onRetranslateSelected}
      >
        重翻选中 {props.selectedBlockCount} 段
      </button>
    );
  } else if (complete && retranslateOpen) {
    mainAction = (
      <InlineConfirm
        label={isPdf ? `确认重翻${word}？` : "确认重翻全部？"}
        confirmText="确定"
        destructive
        disabled={blocked}
        tooltip={reason}
        onConfirm={() => {
          if (blocked) return;
          if (isPdf) props.onRetranslateSelected();
          else props.onRetranslateAll();
          setRetranslateOpen(false);
        }}
        onCancel={() => setRetranslateOpen(false)}
      />
    );
  } else if (complete) {
    mainAction = (
      <button
        type="button"
        disabled={blocked}
        title={reason ?? undefined}
        className={btn("primary")}
        onClick={() => setRetranslateOpen(true)}
      >
        {isPdf ? `重翻${word}` : "重翻全部"}
      </button>
    );
  } else {
    mainAction = (
      <button
        type="button"
        disabled={blocked}
        title={reason ?? undefined}
        className={btn("primary")}
        data-testid="translate"
        onClick={() => props.onTranslate(props.targetLang, props.sourceLang)}
      >
        {isPdf ? `翻译${word}` : "翻译"}
      </button>
    );
  }

  let stopControl;
  if (props.isPausingTranslation) {
    stopControl = (
      <button type="button" disabled className={btn("outline")}>
        <Spinner size={12} />
        正在停止
      </button>
    );
  } else if (pauseOpen) {
    stopControl = (
      <InlineConfirm
        label="确认暂停？"
        confirmText="暂停"
        cancelText="继续"
        destructive
        onConfirm={() => {
          props.onCancelTranslation();
          setPauseOpen(false);
        }}
        onCancel={() => setPauseOpen(false)}
      />
    );
  } else {
    stopControl = (
      <button type="button" className={btn("outline")} onClick={() => setPauseOpen(true)}>
        <PauseIcon size={14} />
        暂停
      </button>
    );
  }

  return (
    <div data-window-no-drag className="shrink-0 border-b border-border" data-testid="workspace-toolbar">
      <div className="flex min-h-12 flex-wrap items-center justify-between gap-x-2 gap-y-2 px-4 py-2">
        {isPdf ? (
          <PdfLeftGroup {...props} />
        ) : props.selectedBlockCount > 0 ? (
          <div className="flex items-center gap-2 text-sm">
            <span>已选段落</span>
            <Badge highlighted>{props.selectedBlockCount} 段</Badge>
            <button
              type="button"
              className={btn("ghost", "h-7 px-2")}
              disabled={props.isTranslating}
              onClick={props.onClearSelection}
            >
              清空
            </button>
          </div>
        ) : (
          <div className="flex items-center gap-2 text-sm">
            <span>整篇文档</span>
            <Badge>{props.totalCount} 段</Badge>
          </div>
        )}
        <div className="flex items-center gap-2">
          {props.isTranslating ? (
            <>
              <RunStatusPill {...props} isPdf={isPdf} />
              <WidthFollow>{stopControl}</WidthFollow>
            </>
          ) : (
            <>
              {(props.onOpenSourcePreview || props.onOpenTranslationPreview) && (
                <div className="flex items-center" role="group" aria-label="预览窗口">
                  {props.onOpenSourcePreview && (
                    <button
                      type="button"
                      className={btn("ghost", "w-8 !px-0")}
                      aria-label="原文预览"
                      title="原文预览：在新窗口中打开原文"
                      onClick={props.onOpenSourcePreview}
                    >
                      <DocumentIcon size={18} />
                    </button>
                  )}
                  {props.onOpenTranslationPreview && (
                    <button
                      type="button"
                      className={btn("ghost", "w-8 !px-0")}
                      aria-label="译文预览"
                      title="译文预览：在新窗口中打开译文，可导出译文或双语对照"
                      onClick={props.onOpenTranslationPreview}
                    >
                      <BilingualIcon size={18} />
                    </button>
                  )}
                </div>
              )}
              {exportOffered(facts) && (
                <button
                  type="button"
                  className={btn("outline")}
                  disabled={props.isJobLoading || props.isExporting}
                  onClick={() => props.onExport("translation")}
                >
                  {props.isExporting ? (
                    <>
                      <Spinner size={12} />
                      正在导出…
                    </>
                  ) : (
                    "导出译文"
                  )}
                </button>
              )}
              <select
                aria-label="原文语言"
                title="原文语言"
                className="h-8 rounded-md border border-border bg-background px-2 text-sm"
                value={props.sourceLang}
                disabled={props.isJobLoading}
                onChange={(event) => props.onSourceLangChange(event.target.value)}
              >
                {!TOOLBAR_LANGUAGES.some((o) => o.value === props.sourceLang) && (
                  <option value={props.sourceLang}>{props.sourceLang || "原文语言"}</option>
                )}
                {TOOLBAR_LANGUAGES.map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </select>
              <ArrowRightIcon size={14} className="text-muted-foreground" />
              <select
                aria-label="译文语言"
                className="h-8 rounded-md border border-border bg-background px-2 text-sm"
                value={props.targetLang}
                disabled={props.isJobLoading}
                onChange={(event) => props.onTargetLangChange(event.target.value)}
              >
                {!TOOLBAR_LANGUAGES.some((o) => o.value === props.targetLang) && (
                  <option value={props.targetLang}>{props.targetLang}</option>
                )}
                {TOOLBAR_LANGUAGES.map((option) => (
                  <option key={option.value} value={option.value}>
                    {option.label}
                  </option>
                ))}
              </select>
              <WidthFollow>{mainAction}</WidthFollow>
            </>
          )}
        </div>
      </div>
      {props.isRuntimeUnavailable && !props.isRuntimeStarting && (
        <div
          role="status"
          data-testid="runtime-panel"
          className="mx-4 mb-2 flex items-start gap-3 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200">
          <WarningIcon className="mt-0.5" />
          <div className="min-w-0 flex-1">
            <div className="font-semibold">本地模型需要处理后才能翻译</div>
            <div>{props.runtimeUnavailableMessage || "Kestrin 无法连接本地翻译服务，请到设置页修复本地运行时。"}</div>
            {props.runtimeUnavailableDetail && (
              <div className="mt-1 break-words text-xs opacity-80" data-testid="runtime-detail">
                {props.runtimeUnavailableDetail}
              </div>
            )}
          </div>
          {props.onOpenRuntimeSettings && (
            <button type="button" className={btn("outline", "h-7")} onClick={props.onOpenRuntimeSettings}>
              打开设置修复
            </button>
          )}
        </div>
      )}
    </div>
  );
}
