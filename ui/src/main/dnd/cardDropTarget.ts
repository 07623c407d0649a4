// The card a dragged card is over, and how far each card slides out of its way, kept apart from dnd-kit's `over`.
// A new `over` redraws every card that registers with dnd-kit; here a new target redraws only the cards whose
// slide changes: with the cards in one column, those between the old target and the new one.
import type { ClientRect, UniqueIdentifier } from "@dnd-kit/core";
import { verticalListSortingStrategy } from "@dnd-kit/sortable";
import { useCallback, useSyncExternalStore } from "react";
import { createDragStore } from "./dragStore";

// What the cards slide with while a card is dragged, and back with when its drag is called off.
export const CARD_SLIDE = "transform 200ms ease";

type Phase = "idle" | "sorting" | "cancelled";

interface Sort {
  active: string;
  // The card it is over, or none yet.
  over: string | null;
}

// The cards' order as the list shows it, and each card's index in it.
let order: readonly string[] = [];
let indexOf = new Map<string, number>();
// The cards' rects in that order, from the last rects the drag measured.
let rects: ClientRect[] = [];
let rectsFrom: ReadonlyMap<UniqueIdentifier, ClientRect> | null = null;
let rectsOrder: readonly string[] | null = null;

let phase: Phase = "idle";
const store = createDragStore<Sort | null>(null);

// Every card, for dnd-kit to measure again when one of them changes size during a drag: the cards below it move
// too. One array, kept up to date in place, as dnd-kit reads it only when a size changes.
export const everyCard: string[] = [];

// The list gives its order as it draws; a drag reads it.
export function setCardOrder(ids: readonly string[]): void {
  if (ids === order) return;
  order = ids;
  indexOf = new Map(ids.map((id, i) => [id, i]));
  everyCard.splice(0, everyCard.length, ...ids);
}

// A card drag begins: the cards take their slide transition with the drag's first drawing.
export function beginCardDrag(active: string): void {
  phase = "sorting";
  store.setNow({ active, over: null });
}

// Found while dnd-kit draws the move.
export function setCardDropTarget(over: string | null, measured: ReadonlyMap<UniqueIdentifier, ClientRect>): void {
  let sort = store.found();
  if (!sort || phase !== "sorting") return;
  if (measured !== rectsFrom || order !== rectsOrder) {
    rectsFrom = measured;
    rectsOrder = order;
    rects = [];
    order.forEach((id, i) => {
      const rect = measured.get(id);
      if (rect) rects[i] = rect;
    });
    // New rects move the cards even under the same target.
    sort = { ...sort };
  }
  if (over !== sort.over) sort = { active: sort.active, over };
  store.set(sort);
}

// The card the dragged one drops on, at the end of the drag. The cards stop sliding at once, in the drawing that
// puts them in their new order; called off, they slide back.
export function endCardDrag(cancelled: boolean): string | null {
  const sort = store.found();
  if (phase !== "idle" && sort !== null) phase = cancelled ? "cancelled" : "idle";
  store.setNow(null);
  return sort?.over ?? null;
}

// How far the card slides down (px) while a card is dragged; 0 when it stays.
function shiftOf(id: string): number {
  const sort = store.shown();
  if (!sort?.over) return 0;
  const index = indexOf.get(id);
  const activeIndex = indexOf.get(sort.active);
  const overIndex = indexOf.get(sort.over);
  if (index === undefined || activeIndex === undefined || overIndex === undefined) return 0;
  return verticalListSortingStrategy({ rects, activeNodeRect: rects[activeIndex] ?? null, activeIndex, overIndex, index })?.y ?? 0;
}

const transitionNow = () => (phase === "idle" ? "" : CARD_SLIDE);

// A card's slide and transition: the card draws again only when one of them changes for it.
export function useCardSlide(id: string): { shift: number; transition: string | undefined } {
  const shift = useSyncExternalStore(
    store.subscribe,
    useCallback(() => shiftOf(id), [id]),
  );
  const transition = useSyncExternalStore(store.subscribe, transitionNow);
  return { shift, transition: transition || undefined };
}
