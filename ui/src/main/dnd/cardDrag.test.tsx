import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { control, resetStores } from "../../../tests/stores";
import { controlsStore } from "@/shared/stores";
import { ControlList } from "../controls/ControlList";
import { MainDragAndDrop } from "./MainDragAndDrop";

// Which card wrappers drew, by the id they register with dnd-kit.
const drawn = vi.hoisted(() => [] as string[]);

vi.mock("@dnd-kit/core", async (original) => {
  const actual = await original<typeof import("@dnd-kit/core")>();
  return {
    ...actual,
    useDraggable: (args: Parameters<typeof actual.useDraggable>[0]) => {
      if (args.data?.type === "control") drawn.push(String(args.id));
      return actual.useDraggable(args);
    },
  };
});

// Closed cards 90 px tall, 10 px apart; the drag's preview lies where A's head is.
function layOut(this: HTMLElement): DOMRect {
  const card = this.closest<HTMLElement>("[data-control-id]");
  if (!card) return new DOMRect(0, 0, 300, 30);
  const top = [...document.querySelectorAll("[data-control-id]")].indexOf(card) * 100;
  return this === card ? new DOMRect(0, top, 300, 90) : new DOMRect(0, top, 300, 30);
}

let host: FakeHost;
const wrapper = (id: string) => document.querySelector<HTMLElement>(`[data-control-id="${id}"]`)!;
// A move by nothing and a transition of no time look as none at all.
const look = (id: string) => {
  const { transform, transition, opacity } = wrapper(id).style;
  return [transform === "translate3d(0px, 0px, 0)" ? "" : transform, transition === "transform 0ms linear" ? "" : transition, opacity].join(" | ");
};
const order = () => [...document.querySelectorAll("[data-control-id]")].map((e) => e.getAttribute("data-control-id"));
const pointer = (type: "pointerMove" | "pointerUp", y: number) =>
  act(async () => void fireEvent[type](document, { clientX: 100, clientY: y, isPrimary: true, button: 0 }));
// The pointer's y that puts the preview's centre on a card's centre.
const overCard = (index: number) => 100 * index + 45;

beforeEach(() => {
  resetStores();
  drawn.length = 0;
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(layOut);
  const controls = ["a", "b", "c", "d", "e"].map((id) => control(id, id.toUpperCase()));
  host = installFakeHost({ controls: structuredClone(controls) });
  controlsStore.getState().setControls(controls);
  render(
    <MainDragAndDrop>
      <ControlList />
    </MainDragAndDrop>,
  );
});

async function dragA() {
  fireEvent.pointerDown(screen.getByText("A"), { clientX: 100, clientY: 15, isPrimary: true, button: 0 });
  await pointer("pointerMove", 25);
}

describe("a card dragged over the cards", () => {
  it("slides the cards it passes and redraws only those whose slide changes", async () => {
    await dragA();
    await pointer("pointerMove", overCard(1));
    expect(look("a")).toBe("translate3d(0px, 100px, 0) | transform 200ms ease | 0.5");
    expect(look("b")).toBe("translate3d(0px, -100px, 0) | transform 200ms ease | ");
    expect(look("c")).toBe(" | transform 200ms ease | ");

    drawn.length = 0;
    await pointer("pointerMove", overCard(3));
    expect(["b", "c", "d"].map(look)).toEqual(Array(3).fill("translate3d(0px, -100px, 0) | transform 200ms ease | "));
    expect(look("a")).toBe("translate3d(0px, 300px, 0) | transform 200ms ease | 0.5");
    expect(look("e")).toBe(" | transform 200ms ease | ");
    // The dragged card draws on every move; of the others only the two that start to slide.
    expect([...new Set(drawn)].sort()).toEqual(["a", "c", "d"]);
    await pointer("pointerUp", overCard(3));
  });

  it.each([
    { ending: "dropped on another card", to: 3, end: "up", order: ["b", "c", "d", "a", "e"], moved: [{ controlId: "a", newIndex: 3 }], transition: "" },
    { ending: "dropped on itself", to: 0, end: "up", order: ["a", "b", "c", "d", "e"], moved: [], transition: "" },
    { ending: "called off with Escape", to: 3, end: "escape", order: ["a", "b", "c", "d", "e"], moved: [], transition: "transform 200ms ease" },
  ])("stops every slide when $ending, and moves the card through the host only onto another", async ({ to, end, order: after, moved, transition }) => {
    await dragA();
    await pointer("pointerMove", overCard(to));
    if (end === "up") await pointer("pointerUp", overCard(to));
    else await act(async () => void fireEvent.keyDown(document, { key: "Escape", code: "Escape" }));
    // Cards called off slide back to their places; dropped ones are in their new places already.
    expect(order()).toEqual(after);
    for (const id of after) expect(look(id)).toBe(` | ${transition} | `);
    await settle(host);
    expect(order()).toEqual(after);
    expect(host.invoked("reorder_control").map((call) => call.args)).toEqual(moved);
  });
});
