import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useDraggable } from "@dnd-kit/core";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { control, resetStores, target } from "../../../tests/stores";
import { controlsStore } from "@/shared/stores";
import { ControlList } from "../controls/ControlList";
import { targetDragData } from "./dragData";
import { MainDragAndDrop } from "./MainDragAndDrop";

// Which card wrappers and which card bodies drew, by the id they register with dnd-kit.
const drawn = vi.hoisted(() => ({ wrappers: [] as string[], bodies: [] as string[] }));

vi.mock("@dnd-kit/core", async (original) => {
  const actual = await original<typeof import("@dnd-kit/core")>();
  return {
    ...actual,
    useDraggable: (args: Parameters<typeof actual.useDraggable>[0]) => {
      if (args.data?.type === "control") drawn.wrappers.push(String(args.id));
      return actual.useDraggable(args);
    },
    useDroppable: (args: Parameters<typeof actual.useDroppable>[0]) => {
      drawn.bodies.push(String(args.id));
      return actual.useDroppable(args);
    },
  };
});

// Cards stacked 200 px apart: a 30 px head, then the body; the row sits to the right of them.
function layOut(this: HTMLElement): DOMRect {
  const at = (x: number, y: number, width: number, height: number) => new DOMRect(x, y, width, height);
  if (this.dataset.testid === "row") return at(1000, 0, 200, 20);
  const card = this.closest<HTMLElement>("[data-control-id]");
  if (!card) return at(0, 0, 0, 0);
  const top = [...document.querySelectorAll("[data-control-id]")].indexOf(card) * 200;
  if (this.dataset.slot === "frame-panel") return at(0, top + 30, 300, 160);
  return this === card ? at(0, top, 300, 190) : at(0, top, 300, 30);
}

function Row() {
  const { setNodeRef, attributes, listeners } = useDraggable({ id: "target:clip:7", data: targetDragData("clip", 7, "loop") });
  return (
    <div ref={setNodeRef} data-testid="row" {...attributes} {...listeners}>
      loop
    </div>
  );
}

let host: FakeHost;
const body = (name: string) => screen.getByLabelText(name, { selector: "[data-slot=frame]" }).querySelector("[data-slot=frame-panel]")!;
const lit = () => [...document.querySelectorAll("[data-drop-highlight]")].map((e) => `${e.closest("[data-control-id]")!.getAttribute("data-control-id")} ${e.getAttribute("data-slot")}`);
const pointer = (type: "pointerMove" | "pointerUp", x: number, y: number) =>
  act(async () => void fireEvent[type](document, { clientX: x, clientY: y, isPrimary: true, button: 0 }));

beforeEach(() => {
  resetStores();
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(layOut);
  // a and b are open, c is open and has the row already, d stays closed.
  const controls = [control("a", "A"), control("b", "B"), control("c", "C", [target("clip", 7)]), control("d", "D")];
  host = installFakeHost({ controls: structuredClone(controls) });
  controlsStore.getState().setControls(controls);
  render(
    <MainDragAndDrop>
      <ControlList />
      <Row />
    </MainDragAndDrop>,
  );
  for (const name of ["A", "B", "C"]) fireEvent.click(within(screen.getByLabelText(name, { selector: "[data-slot=frame]" })).getByText(name));
});

describe("a composition row dragged over the cards", () => {
  it("redraws only the body it leaves and the body it enters, and drops on the last", async () => {
    fireEvent.pointerDown(screen.getByTestId("row"), { clientX: 1100, clientY: 10, isPrimary: true, button: 0 });
    await pointer("pointerMove", 1100, 30);
    await pointer("pointerMove", 100, 300);
    expect(lit()).toEqual(["b frame", "b frame-panel"]);
    expect(body("B").getAttribute("data-drop-highlight")).toBe("true");

    drawn.wrappers.length = 0;
    drawn.bodies.length = 0;
    await pointer("pointerMove", 100, 100);
    expect(lit()).toEqual(["a frame", "a frame-panel"]);
    expect(drawn.wrappers).toEqual([]);
    expect([...new Set(drawn.bodies)].sort()).toEqual(["control-targets:a", "control-targets:b"]);

    // Over a body that has the row already, and over a closed card: nothing lit.
    await pointer("pointerMove", 100, 500);
    expect(lit()).toEqual([]);
    await pointer("pointerMove", 100, 610);
    expect(lit()).toEqual([]);
    await pointer("pointerMove", 100, 100);
    await pointer("pointerUp", 100, 100);
    await settle(host);
    expect(lit()).toEqual([]);
    expect(host.invoked("add_target_to_control")).toEqual([
      { command: "add_target_to_control", args: { controlId: "a", target: { kind: "clip", resolume_id: 7 } } },
    ]);
  });
});
