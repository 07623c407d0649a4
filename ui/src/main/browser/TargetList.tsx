// The composition browser: a searchable, virtual list of groups, layers and clips to drag onto cards.
import { useDraggable } from "@dnd-kit/core";
import { CSS } from "@dnd-kit/utilities";
import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { Command as CommandPrimitive } from "cmdk";
import { memo, useCallback, useMemo, useRef, type KeyboardEvent } from "react";
import { Card } from "@/shared/kit";
import { Command, CommandInput, CommandItem } from "@/shared/kit/command";
import { useTargetStore } from "@/shared/stores";
import { ClipThumb } from "../controls/ClipThumb";
import { KindIcon } from "../controls/kindIcons";
import { targetDragData, targetDragId } from "../dnd/dragData";
import { usePanelSearch } from "../usePanelSearch";
import { buildRows, filterRows, type BrowserRow } from "./rows";

const HEADING_HEIGHT = 28;
const ITEM_HEIGHT = 36;
const OVERSCAN = 8;
const SWALLOWED_KEYS = new Set(["ArrowUp", "ArrowDown", "Home", "End"]);

interface TargetListRowProps {
  kind: "layergroup" | "layer" | "clip";
  resolumeId: number;
  name: string;
  value: string;
  hasThumbnail?: boolean;
  thumbnailLastUpdate?: string | null;
}

export const TargetListRow = memo(function TargetListRow({ kind, resolumeId, name, value, hasThumbnail, thumbnailLastUpdate }: TargetListRowProps) {
  const data = useMemo(
    () => targetDragData(kind, resolumeId, name, hasThumbnail, thumbnailLastUpdate),
    [kind, resolumeId, name, hasThumbnail, thumbnailLastUpdate],
  );
  const { setNodeRef, attributes, listeners, transform, isDragging } = useDraggable({ id: targetDragId(kind, resolumeId), data });
  return (
    <CommandItem
      ref={setNodeRef}
      value={value}
      {...attributes}
      {...listeners}
      aria-roledescription={undefined}
      role="option"
      className="h-9 hover:bg-muted"
      style={{ transform: CSS.Translate.toString(transform), opacity: isDragging ? 0.4 : undefined }}
    >
      {kind === "clip" ? (
        <ClipThumb clipId={resolumeId} hasThumbnail={!!hasThumbnail} cacheKey={thumbnailLastUpdate} />
      ) : (
        <KindIcon kind={kind} />
      )}
      <span className="min-w-0 truncate">{name}</span>
    </CommandItem>
  );
});

function Heading({ label }: { label: string }) {
  return <div className="px-2 py-1.5 text-xs font-medium text-muted-foreground">{label}</div>;
}

const RowView = memo(function RowView({ row }: { row: BrowserRow }) {
  if (row.type === "heading") return <Heading label={row.label} />;
  return (
    <TargetListRow
      kind={row.kind}
      resolumeId={row.resolumeId}
      name={row.name}
      value={row.value}
      hasThumbnail={row.hasThumbnail}
      thumbnailLastUpdate={row.thumbnailLastUpdate}
    />
  );
});

function VirtualRows({ rows, virtualizer }: { rows: BrowserRow[]; virtualizer: Virtualizer<HTMLDivElement, Element> }) {
  return (
    <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((virtual) => (
        <div
          key={virtual.key}
          data-index={virtual.index}
          ref={virtualizer.measureElement}
          className="absolute top-0 left-0 w-full"
          style={{ transform: `translateY(${virtual.start}px)` }}
        >
          <RowView row={rows[virtual.index]!} />
        </div>
      ))}
    </div>
  );
}

export function TargetList() {
  const tree = useTargetStore((state) => state.compositionTree);
  const [search, setSearch] = usePanelSearch("showTargetList");
  const rows = useMemo(() => buildRows(tree), [tree]);
  // Filtering and drawing the rows in view take a few milliseconds: a key shows its result in the same frame.
  const shown = useMemo(() => filterRows(rows, search), [rows, search]);
  const scroller = useRef<HTMLDivElement | null>(null);
  // The virtualizer lays out every row again whenever these change: they change with the rows, not with a scroll.
  const estimateSize = useCallback((index: number) => (shown[index]!.type === "heading" ? HEADING_HEIGHT : ITEM_HEIGHT), [shown]);
  const getItemKey = useCallback((index: number) => shown[index]!.key, [shown]);
  // A new row takes its known height; the resize observer corrects it after the browser's own layout. Reading
  // the height as the row arrives would force a layout of the page in the middle of every key's render.
  const measureElement = useCallback(
    (element: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLDivElement, Element>) => {
      const box = entry?.borderBoxSize?.[0];
      return box ? Math.round(box.blockSize) : estimateSize(instance.indexFromElement(element));
    },
    [estimateSize],
  );
  // The virtualizer is a mutable instance; it goes only to VirtualRows, which is not memoised and redraws with it.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    overscan: OVERSCAN,
    measureElement,
  });

  const swallowNavigation = useCallback((event: KeyboardEvent) => {
    if (!SWALLOWED_KEYS.has(event.key)) return;
    event.preventDefault();
    event.stopPropagation();
  }, []);

  return (
    <Card aria-label="Composition" className="w-[300px] shrink-0 gap-0 overflow-hidden py-0">
      <Command shouldFilter={false} disablePointerSelection vimBindings={false} onKeyDown={swallowNavigation} className="rounded-none bg-transparent">
        <CommandInput value={search} onValueChange={setSearch} aria-label="Search composition" />
        {/* cmdk measures its list's content on every change of height and writes it to the list's style a frame
            later, which restyles every row; nothing reads it, so the content box keeps no height of its own and
            the virtual rows, which carry theirs, overflow it into the scrolling list. */}
        <CommandPrimitive.List
          ref={scroller}
          data-slot="command-list"
          className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto outline-none [scrollbar-width:thin] [&>[cmdk-list-sizer]]:h-0"
        >
          {shown.length === 0 ? (
            tree && <div className="py-6 text-center text-xs text-muted-foreground">No matches</div>
          ) : (
            <VirtualRows rows={shown} virtualizer={virtualizer} />
          )}
        </CommandPrimitive.List>
      </Command>
    </Card>
  );
}
