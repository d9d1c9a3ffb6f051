// One side of the reader: the file's blocks as a virtual list, so a file of
// thousands of blocks renders only the rows in view (and 8 on either side).
import { memo, useMemo, type RefObject, type UIEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import type {
  KestrinBlock,
  KestrinDocument,
  KestrinSourceFile,
  Segment,
  TranslationSegment,
} from "../../lib/types";
import {
  blockStatus,
  blockTranslationText,
  displayText,
  fileBlocks,
  segmentsByBlock,
  translationsBySegmentId,
  type BlockStatus,
} from "./reader-logic";

export type Side = "source" | "translation";

const ESTIMATED_ROW_HEIGHT = 96;
const OVERSCAN = 8;
const MARKDOWN_PLUGINS = [remarkGfm];

export function TranslationSkeleton({ active }: { active: boolean }) {
  return (
    <div
      className="kestrin-markdown-translation-skeleton"
      data-active={active ? "true" : "false"}
      role="img"
      aria-label={active ? "当前段落翻译中" : "段落等待翻译"}
    >
      <span style={{ width: "84%" }} />
      <span style={{ width: "96%" }} />
      <span style={{ width: "58%" }} />
    </div>
  );
}

interface RowProps {
  block: KestrinBlock;
  side: Side;
  text: string;
  missing: boolean;
  markdown: boolean;
  status: BlockStatus;
  isTranslating: boolean;
  hovered: boolean;
  selected: boolean;
  selectable: boolean;
  onHover?: (blockId: string) => void;
  onLeave?: () => void;
  onToggle?: (blockId: string) => void;
}

const BlockRow = memo(function BlockRow(props: RowProps) {
  const { block, side, text, missing, markdown, status, isTranslating, hovered, selected, selectable } = props;
  const shown = missing ? "" : displayText(block, text, markdown);
  if (block.type === "metadata" && shown.trim() === "") return <div style={{ height: "0.75rem" }} />;
  let content;
  if (missing) {
    content = isTranslating ? (
      <TranslationSkeleton active={status === "translating"} />
    ) : (
      <p className="text-sm text-muted-foreground">等待翻译</p>
    );
  } else if (markdown) {
    content = (
      <div className="kestrin-markdown-preview">
        <Markdown remarkPlugins={MARKDOWN_PLUGINS}>{shown}</Markdown>
      </div>
    );
  } else {
    content = <p className="whitespace-pre-wrap break-words text-sm leading-7">{shown}</p>;
  }
  const classes = [
    "relative rounded-md px-3 py-2 transition-[background-color] duration-150",
    hovered || selected ? "bg-blue-500/[0.07]" : "",
    selected ? "outline outline-1 outline-blue-500/60" : "",
    missing ? "text-muted-foreground" : "",
    side === "source" && status === "translating" ? "kestrin-markdown-source-scanning" : "",
    selectable ? "cursor-pointer" : "",
  ].join(" ");
  const common = {
    className: classes,
    "data-block-id": block.id,
    "data-side": side,
    onMouseEnter: () => props.onHover?.(block.id),
    onMouseLeave: () => props.onLeave?.(),
  };
  if (!selectable) return <div {...common}>{content}</div>;
  return (
    <div
      {...common}
      role="button"
      tabIndex={0}
      title="点击选择重翻"
      aria-pressed={selected}
      onClick={() => props.onToggle?.(block.id)}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          props.onToggle?.(block.id);
        }
      }}
    >
      {content}
    </div>
  );
});

export interface BlockPaneProps {
  document: KestrinDocument;
  file: KestrinSourceFile;
  side: Side;
  sourceSegments: readonly Segment[];
  translationSegments: readonly TranslationSegment[];
  hoveredBlockId?: string | null;
  selectedBlockIds?: readonly string[];
  selectionEnabled?: boolean;
  isTranslating?: boolean;
  onBlockHover?: (blockId: string) => void;
  onBlockLeave?: () => void;
  onToggleBlockSelection?: (blockId: string) => void;
  onScroll?: (side: Side, event: UIEvent<HTMLDivElement>) => void;
  viewportRef: RefObject<HTMLDivElement>;
}

export function BlockPane(props: BlockPaneProps) {
  const { document, file, side, sourceSegments, translationSegments, viewportRef } = props;
  const blocks = useMemo(() => fileBlocks(document, file.id), [document, file.id]);
  const bySegment = useMemo(() => segmentsByBlock(sourceSegments), [sourceSegments]);
  const translations = useMemo(() => translationsBySegmentId(translationSegments), [translationSegments]);
  const selected = useMemo(() => new Set(props.selectedBlockIds ?? []), [props.selectedBlockIds]);
  const markdown = (file.format || document.format) === "markdown";
  const virtualizer = useVirtualizer({
    count: blocks.length,
    getScrollElement: () => viewportRef.current,
    estimateSize: () => ESTIMATED_ROW_HEIGHT,
    overscan: OVERSCAN,
    getItemKey: (index) => `${side}:${blocks[index].id}`,
  });
  const isTranslating = props.isTranslating ?? false;
  return (
    <div
      ref={viewportRef}
      className={`kestrin-block-pane h-full min-h-0 overflow-y-auto ${side === "source" ? "border-r border-border" : ""}`}
      data-testid={`block-pane-${side}`}
      onScroll={(event) => props.onScroll?.(side, event)}
    >
      {blocks.length === 0 ? (
        <div className="flex h-full items-center justify-center text-sm text-muted-foreground">当前文件没有可预览内容。</div>
      ) : (
        <div className="mx-auto w-full p-6" style={{ maxWidth: "calc(var(--kestrin-reader-max-width) + 3rem)" }}>
          <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((item) => {
              const block = blocks[item.index];
              const segments = bySegment.get(block.id);
              const text = side === "source" ? block.sourceText : blockTranslationText(block, segments, translations);
              const missing = side === "translation" && block.shouldTranslate && text.trim() === "";
              const status = blockStatus(isTranslating, segments, translations);
              const selectable =
                (props.selectionEnabled ?? false) && block.shouldTranslate && (segments?.length ?? 0) > 0;
              return (
                <div
                  key={item.key}
                  data-index={item.index}
                  ref={virtualizer.measureElement}
                  className="kestrin-block-row absolute left-0 top-0 w-full pb-1"
                  style={{ transform: `translateY(${item.start}px)` }}
                >
                  <BlockRow
                    block={block}
                    side={side}
                    text={text}
                    missing={missing}
                    markdown={markdown}
                    status={status}
                    isTranslating={isTranslating}
                    hovered={props.hoveredBlockId === block.id}
                    selected={selected.has(block.id)}
                    selectable={selectable}
                    onHover={props.onBlockHover}
                    onLeave={props.onBlockLeave}
                    onToggle={props.onToggleBlockSelection}
                  />
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
