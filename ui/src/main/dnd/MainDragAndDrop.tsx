// The main window's one drag-and-drop context: rows onto cards, cards among cards, with a floating preview.
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
  type PointerSensorProps,
} from "@dnd-kit/core";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { Frame, Item, ItemContent, ItemMedia, ItemTitle } from "@/shared/kit";
import { ClipThumb } from "../controls/ClipThumb";
import { ControlCardHeader } from "../controls/ControlCardHeader";
import { KindIcon } from "../controls/kindIcons";
import { collisionOfDrag } from "./collision";
import { previewOf, type DragData, type DragPreview } from "./dragData";
import { beginCardDrag, endCardDrag } from "./cardDropTarget";
import { handleDrop, moveControl } from "./drop";
import { takeRowDropTarget } from "./rowDropTarget";

// A press becomes a drag once the pointer has moved this far; the sensor starts only strictly beyond its distance.
const DRAG_START_PX = 5;

const silent = {
  onDragStart: () => undefined,
  onDragMove: () => undefined,
  onDragOver: () => undefined,
  onDragEnd: () => undefined,
  onDragCancel: () => undefined,
};
const accessibility = { announcements: silent, screenReaderInstructions: { draggable: "" } };

// Only the primary button starts a drag. A move is drawn within its own input event, so the frame that follows the
// pointer shows where the drag is now rather than where it was a frame before.
class PrimaryPointerSensor extends PointerSensor {
  constructor(props: PointerSensorProps) {
    super({ ...props, onMove: (coordinates) => flushSync(() => props.onMove(coordinates)) });
  }

  static activators = [
    {
      eventName: "onPointerDown" as const,
      handler: ({ nativeEvent }: { nativeEvent: PointerEvent }) => nativeEvent.isPrimary && nativeEvent.button === 0,
    },
  ];
}

export function DragPreviewView({ preview }: { preview: DragPreview }) {
  if (preview.type === "control") {
    return (
      <Frame spacing="sm" stacked dense className="bg-input/30 px-2 py-1 shadow-lg">
        <ControlCardHeader name={preview.name} />
      </Frame>
    );
  }
  return (
    <Item size="xs" variant="outline" className="w-[300px] flex-nowrap bg-muted/50 shadow-lg">
      <ItemMedia>
        {preview.kind === "clip" ? (
          <ClipThumb clipId={preview.resolumeId} hasThumbnail={preview.hasThumbnail} cacheKey={preview.thumbnailLastUpdate} />
        ) : (
          <KindIcon kind={preview.kind} />
        )}
      </ItemMedia>
      <ItemContent>
        <ItemTitle className="font-normal">{preview.name}</ItemTitle>
      </ItemContent>
    </Item>
  );
}

// The body's cursor shows "grabbing" during any drag and goes back to what it was at the end.
function useGrabbingCursor() {
  const saved = useRef<string | null>(null);
  const restore = useCallback(() => {
    if (saved.current === null) return;
    document.body.style.cursor = saved.current;
    saved.current = null;
  }, []);
  const grab = useCallback(() => {
    if (saved.current === null) saved.current = document.body.style.cursor;
    document.body.style.cursor = "grabbing";
  }, []);
  useEffect(() => restore, [restore]);
  return { grab, restore };
}

export function MainDragAndDrop({ children }: { children: ReactNode }) {
  const sensors = useSensors(useSensor(PrimaryPointerSensor, { activationConstraint: { distance: DRAG_START_PX - 1e-6 } }));
  const [preview, setPreview] = useState<DragPreview | null>(null);
  const cursor = useGrabbingCursor();

  const onDragStart = useCallback(
    ({ active }: DragStartEvent) => {
      takeRowDropTarget();
      if (active.data.current?.type === "control") beginCardDrag(String(active.id));
      setPreview(previewOf(active.data.current as DragData | undefined, String(active.id)));
      cursor.grab();
    },
    [cursor],
  );
  const onDragCancel = useCallback(() => {
    takeRowDropTarget();
    endCardDrag(true);
    setPreview(null);
    cursor.restore();
  }, [cursor]);
  const onDragEnd = useCallback(
    ({ active, over }: DragEndEvent) => {
      // Neither a row's body nor a card's card is dnd-kit's `over`: each is in a store of its own.
      const row = takeRowDropTarget();
      const card = endCardDrag(false);
      setPreview(null);
      cursor.restore();
      const data = active.data.current as DragData | undefined;
      if (data?.type === "control") {
        if (card !== null) moveControl(String(active.id), card);
        return;
      }
      handleDrop(
        { id: active.id, data },
        data?.type === "target" ? row : over && { id: over.id, data: over.data.current as DragData | undefined },
      );
    },
    [cursor],
  );

  return (
    <DndContext
      sensors={sensors}
      collisionDetection={collisionOfDrag}
      autoScroll={false}
      accessibility={accessibility}
      onDragStart={onDragStart}
      onDragCancel={onDragCancel}
      onDragEnd={onDragEnd}
    >
      {children}
      <DragOverlay dropAnimation={null} zIndex={60}>
        {preview && <DragPreviewView preview={preview} />}
      </DragOverlay>
    </DndContext>
  );
}
