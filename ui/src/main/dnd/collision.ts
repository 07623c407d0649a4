// Which zone a drag is over: rows look for card bodies, cards for cards.
import {
  closestCenter,
  pointerWithin,
  rectIntersection,
  type ClientRect,
  type Collision,
  type CollisionDetection,
  type DroppableContainer,
  type UniqueIdentifier,
} from "@dnd-kit/core";
import type { DragData, TargetDragData } from "./dragData";
import { setCardDropTarget } from "./cardDropTarget";
import { setRowDropTarget } from "./rowDropTarget";

type RectMap = Map<UniqueIdentifier, ClientRect>;

// dnd-kit's rects read every scroll container above them on each coordinate read, thousands of reads a pointer
// move over five hundred cards. The zones' rects are copied into plain numbers, and copied again after a scroll
// anywhere or when dnd-kit measures anew (it then makes new rect objects).
let scrolls = 0;
let listening = false;

function watchScrolls() {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener("scroll", () => void scrolls++, { capture: true, passive: true });
}

interface Zones {
  all: DroppableContainer[];
  measured: RectMap;
  scrolls: number;
  zones: DroppableContainer[];
  rects: RectMap;
  // The rect each copy was taken from.
  sources: RectMap;
}

const zonesByType = new Map<string, Zones>();

function zonesOfType(type: string, all: DroppableContainer[], measured: RectMap): Zones {
  watchScrolls();
  const last = zonesByType.get(type);
  if (last && last.all === all && last.measured === measured && last.scrolls === scrolls) return last;
  const reusable = last?.scrolls === scrolls ? last : undefined;
  const zones = all.filter((zone) => zone.data.current?.type === type);
  const rects: RectMap = new Map();
  const sources: RectMap = new Map();
  for (const zone of zones) {
    const rect = measured.get(zone.id);
    if (!rect) continue;
    let copy = reusable?.sources.get(zone.id) === rect ? reusable.rects.get(zone.id) : undefined;
    if (!copy) {
      const { top, left, width, height, bottom, right } = rect;
      copy = { top, left, width, height, bottom, right };
    }
    rects.set(zone.id, copy);
    sources.set(zone.id, rect);
  }
  const next = { all, measured, scrolls, zones, rects, sources };
  zonesByType.set(type, next);
  return next;
}

export const collisionByDraggedType: CollisionDetection = (args) => {
  const type = args.active.data.current?.type;
  if (type === "target") {
    const { zones, rects } = zonesOfType("control-targets", args.droppableContainers, args.droppableRects);
    const narrowed = { ...args, droppableContainers: zones, droppableRects: rects };
    const within = pointerWithin(narrowed);
    return within.length > 0 ? within : rectIntersection(narrowed);
  }
  if (type === "control") {
    const { zones, rects } = zonesOfType("control", args.droppableContainers, args.droppableRects);
    return closestCenter({ ...args, droppableContainers: zones, droppableRects: rects });
  }
  return closestCenter(args);
};

const NONE: Collision[] = [];

// What dnd-kit hears: a row's body and a card's card go to stores of their own and dnd-kit hears of none, so its
// `over` stays put through the drag. The same empty array each time also leaves dnd-kit's context as it was.
export const collisionOfDrag: CollisionDetection = (args) => {
  const type = args.active.data.current?.type;
  const found = collisionByDraggedType(args);
  if (type === "control") {
    // The rects the cards were just found from, copied once per measuring.
    const { rects } = zonesOfType("control", args.droppableContainers, args.droppableRects);
    setCardDropTarget(found[0] ? String(found[0].id) : null, rects);
    return NONE;
  }
  if (type !== "target") return found;
  const zone = found[0];
  const container = zone?.data?.droppableContainer as DroppableContainer | undefined;
  const row = args.active.data.current as TargetDragData;
  setRowDropTarget(zone ? { id: zone.id, data: container?.data.current as DragData | undefined, row } : null);
  return NONE;
};
