import type { Active, ClientRect, DroppableContainer } from "@dnd-kit/core";
import { describe, expect, it } from "vitest";
import { collisionByDraggedType } from "./collision";

// A measured rect as dnd-kit keeps it: its coordinates follow the list's scroll, and each read is counted.
class ScrolledRect {
  reads = 0;
  constructor(
    private readonly at: { top: number; left: number; width: number; height: number },
    private readonly list: { scrollTop: number },
  ) {}
  private read(value: number) {
    this.reads++;
    return value;
  }
  get top() {
    return this.read(this.at.top - this.list.scrollTop);
  }
  get bottom() {
    return this.read(this.at.top + this.at.height - this.list.scrollTop);
  }
  get left() {
    return this.read(this.at.left);
  }
  get right() {
    return this.read(this.at.left + this.at.width);
  }
  get width() {
    return this.at.width;
  }
  get height() {
    return this.at.height;
  }
}

// Ten cards, each 40 px high with a 30 px body; the list scrolls by scrollTop.
function zones() {
  const list = { scrollTop: 0 };
  const containers: DroppableContainer[] = [];
  const rects = new Map<string, ScrolledRect>();
  for (let i = 0; i < 10; i++) {
    for (const [type, top, height] of [
      ["control", i * 70, 40],
      ["control-targets", i * 70 + 40, 30],
    ] as const) {
      const id = `${type}:${i}`;
      containers.push({ id, key: id, data: { current: { type } } } as unknown as DroppableContainer);
      rects.set(id, new ScrolledRect({ top, left: 0, width: 200, height }, list));
    }
  }
  return { list, containers, rects };
}

const active = (type: string) => ({ id: "dragged", data: { current: { type } } }) as unknown as Active;
const box = (top: number, height = 20): ClientRect => ({ top, left: 0, width: 200, height, bottom: top + height, right: 200 });

function over(z: ReturnType<typeof zones>, type: string, dragged: ClientRect, pointer: { x: number; y: number } | null) {
  const found = collisionByDraggedType({
    active: active(type),
    collisionRect: dragged,
    droppableRects: z.rects as unknown as Map<string, ClientRect>,
    droppableContainers: z.containers,
    pointerCoordinates: pointer,
  });
  return found[0]?.id ?? null;
}

describe("the zone a drag is over", () => {
  it.each([
    ["a card, over the third card's middle", "control", box(150), null, "control:2"],
    ["a card, past the end of the list", "control", box(2000), null, "control:9"],
    ["a row, its pointer over the fourth body", "target", box(500), { x: 10, y: 255 }, "control-targets:3"],
    ["a row, its pointer over a card's head: the body the row overlaps", "target", box(255), { x: 10, y: 215 }, "control-targets:3"],
    ["a row, far from every body", "target", box(5000), { x: 10, y: 5000 }, null],
  ])("for %s", (_case, type, dragged, pointer, expected) => {
    expect(over(zones(), type, dragged, pointer)).toBe(expected);
  });

  it("reads each rect once while nothing scrolls, and follows the list after a scroll", () => {
    const z = zones();
    expect(over(z, "control", box(150), null)).toBe("control:2");
    const reads = [...z.rects.values()].map((r) => r.reads);
    for (const y of [160, 220, 290]) over(z, "control", box(y), null);
    expect([...z.rects.values()].map((r) => r.reads)).toEqual(reads);

    z.list.scrollTop = 140;
    window.dispatchEvent(new Event("scroll"));
    expect(over(z, "control", box(150), null)).toBe("control:4");
    expect(over(z, "target", box(500), { x: 10, y: 115 })).toBe("control-targets:3");
  });

  it("takes new measurements and newly registered zones", () => {
    const z = zones();
    expect(over(z, "control", box(150), null)).toBe("control:2");
    const remeasured = new Map(z.rects);
    remeasured.set("control:7", new ScrolledRect({ top: 165, left: 0, width: 200, height: 20 }, z.list));
    expect(over({ ...z, rects: remeasured }, "control", box(165), null)).toBe("control:7");

    const added = { ...z, containers: [...z.containers, { id: "control:new", key: "n", data: { current: { type: "control" } } } as unknown as DroppableContainer] };
    added.rects = new Map(z.rects).set("control:new", new ScrolledRect({ top: 2000, left: 0, width: 200, height: 40 }, z.list));
    expect(over(added, "control", box(2000), null)).toBe("control:new");
  });
});
